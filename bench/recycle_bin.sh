#!/bin/sh
# Recycle Bin listing: `recycle_bin` asked of a running `vellarn --serve` over HTTP (one
# request per run: request, listing, JSON answer, the connection closed by the server after
# it) against `rifiuti-vista` of the same user folder, with ENTRIES deleted items ($I records
# of format 2 beside their $R data files). Both sides through bench/lib/paired.sh: the whole
# request or process, wall clock, in turn, medians of PAIRED_RUNS (at least 3), each from the
# warm page cache, the server (with its client) and rifiuti-vista pinned to the same cores
# (PAIRED_CORES, default 0-5). Each side's answer is checked, after its run and outside its
# time (counting the entries of a 15 MB one-line answer takes grep longer than it takes
# rifiuti-vista's lines): ours must answer HTTP 200 with "ok" and list every entry,
# rifiuti-vista must exit cleanly and list every entry. A run whose answer fails its check
# fails the goal.
#
# Our side's client is bash writing the request to /dev/tcp and cat reading the answer: the
# page holds its connection and never pays a client's start, and curl's start alone (it loads
# far more libraries than rifiuti-vista does) is 11-14 ms, a third of the small listing. The
# client's start is still in our time; a reference line, not held against the goal, shows each
# process started alone, paired the same way.
#
#   bench/recycle_bin.sh [VELLARN] [ENTRIES...]   (defaults: build/bin/vellarn, 3125 12500 50000)
#
# Prints the paired line per size, then the ratio (ours / rifiuti-vista; goal at most 0.5).
set -eu
vellarn=$(realpath -m "${1:-build/bin/vellarn}")
[ $# -gt 0 ] && shift
sizes=${*:-3125 12500 50000}
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-recycle-bench.XXXXXX")
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/serve.sh"
server=
cleanup() {
  serve_stop
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
. "$root/bench/lib/paired.sh"
paired_missing rifiuti-vista bash python3 taskset
cores=${PAIRED_CORES:-0-5}
[ -x "$vellarn" ] || { echo "missing $vellarn" >&2; exit 2; }

# The server, with a data folder of its own; its first line names the address and token.
serve_start "$vellarn" "$work" "$cores"
PAIRED_OURS_PID=$server  # ours' CPU is the server's as well as its client's
port=$(serve_field "$work" port)
token=$(serve_field "$work" token)

# Our client: one request on a connection of its own, the answer (head and body) on standard
# output. The server's address and token come from its first line; nothing else is read.
cat > "$work/ask.sh" <<'SH'
exec 3<> "/dev/tcp/127.0.0.1/$1"
body=$(cat "$3")
printf 'POST /invoke/recycle_bin HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nX-Vellarn-Token: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
  "$1" "$2" "${#body}" "$body" >&3
cat <&3
SH

# The start-up of each side's process alone, for reference.
client_start() { taskset -c "$cores" bash -c 'cat < /dev/null' > /dev/null; }
peer_start() { taskset -c "$cores" rifiuti-vista --version > /dev/null; }
PAIRED_REFERENCE=1
paired "process start-up alone (bash and cat)" client_start peer_start "rifiuti-vista --version"
unset PAIRED_REFERENCE

for entries in $sizes; do
  volume="$work/vol$entries"
  user="$volume/\$Recycle.Bin/S-1-5-21-1004336348-1177238915-682003330-1001"
  mkdir -p "$user"
  python3 - "$user" "$entries" <<'PY'
import os, struct, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    key = f"{i:06X}"
    path = f"C:\\Users\\Demo\\Documents\\Folder{i % 97}\\report {i}.docx\0".encode("utf-16-le")
    record = struct.pack("<QQQI", 2, 1000 + i, 132_000_000_000_000_000 + i * 10_000_000, len(path) // 2) + path
    with open(os.path.join(folder, f"$I{key}.docx"), "wb") as f:
        f.write(record)
    with open(os.path.join(folder, f"$R{key}.docx"), "wb") as f:
        f.write(b"x" * 16)
PY
  printf '{"req":{"volumeRoot":"%s"}}' "$volume" > "$work/req$entries.json"

  # Ours must list every entry and answer ok; rifiuti-vista every entry.
  ours_checked() {
    head -n 1 "$work/ours.json" | grep -q '^HTTP/1.1 200 ' &&
      [ "$(grep -o '"info_path"' "$work/ours.json" | wc -l)" -eq "$entries" ] && grep -q '^{"ok":' "$work/ours.json"
  }
  peer_checked() {
    [ "$(grep -c 'report ' "$work/peer.txt")" -eq "$entries" ]
  }
  # Before each run: the answer of that side's last run checked, then removed.
  check_last() {
    if [ -e "$work/$1.last" ]; then
      if [ "$1" = ours ] && ! ours_checked; then paired_fail "recycle bin, $entries entries: ours listed wrongly"; fi
      if [ "$1" = peer ] && ! peer_checked; then paired_fail "recycle bin, $entries entries: rifiuti-vista listed wrongly"; fi
    fi
    rm -f "$work/$1.last" "$work/$1.json" "$work/$1.txt"
  }
  prepare() {
    check_last "$1"
    find "$user" -type f -exec cat {} + > /dev/null
  }
  ours() {
    taskset -c "$cores" bash "$work/ask.sh" "$port" "$token" "$work/req$entries.json" > "$work/ours.json" &&
      : > "$work/ours.last"
  }
  peer() {
    taskset -c "$cores" rifiuti-vista "$user" > "$work/peer.txt" 2>/dev/null && : > "$work/peer.last"
  }
  PAIRED_PREPARE=prepare
  paired "recycle bin, $entries entries" ours peer rifiuti-vista
  check_last ours
  check_last peer
done
paired_summary 0.5 "every listing at most 0.5x rifiuti-vista"
