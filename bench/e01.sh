#!/bin/sh
# Reads an E01 image with `vl-bench read` (decompression, the check of the MD5 and SHA-1 the
# acquisition stored, and vl-bench's own SHA-256) against `ewfverify -d sha256` (decompression,
# MD5 check and SHA-256) on the same image, made in this run by ewfacquire from a raw disk of
# random, text, empty and half-random 4 MiB stripes, with both digests stored (-d sha1).
# Both sides start from a warm page cache.
#
#   bench/e01.sh [SIZE_MIB] [RUNS]     (defaults 1024, 3; VL_BENCH overrides the binary)
#
# Prints one JSON line per run, then a closing line with the medians, the speed-up
# (ewfverify's seconds / ours: above 1 is faster) and whether the SHA-256 agrees.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
size_mib=${1:-1024}
runs=${2:-3}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
command -v ewfacquire >/dev/null || { echo "ewfacquire is not installed (ewf-tools)" >&2; exit 2; }
command -v ewfverify >/dev/null || { echo "ewfverify is not installed (ewf-tools)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-e01-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

raw=$work/raw.img
. "$root/bench/striped_disk.sh"
make_striped_disk "$raw" "$size_mib"
ewfacquire -u -q -t "$work/disk" -d sha1 -c deflate:fast -S 1500MiB "$raw" >/dev/null 2>&1
rm -f "$raw"
cat "$work"/disk.E* >/dev/null

now() { date +%s.%N; }
field() { python3 -c "import json,sys; print(json.loads(sys.stdin.read().splitlines()[-1])['$1'])"; }
cpu() { awk '/User time|System time/ { s += $NF } END { print s }' "$1"; }
ours=""; peer=""; ours_cpu=""; peer_cpu=""; sha_ok=true
for i in $(seq "$runs"); do
  t0=$(now)
  out=$(/usr/bin/time -v -o "$work/time.txt" "$bench" read "$work/disk.E01")
  t1=$(now)
  o_cpu=$(cpu "$work/time.txt")
  sha=$(echo "$out" | field sha256)
  [ "$sha" = "$raw_sha" ] || sha_ok=false
  t2=$(now)
  /usr/bin/time -v -o "$work/time.txt" ewfverify -q -d sha256 "$work/disk.E01" >"$work/verify.txt" 2>&1 || sha_ok=false
  t3=$(now)
  p_cpu=$(cpu "$work/time.txt")
  grep -qi "sha256.*$raw_sha" "$work/verify.txt" || sha_ok=false
  o=$(awk "BEGIN { print $t1 - $t0 }"); p=$(awk "BEGIN { print $t3 - $t2 }")
  ours="$ours $o"; peer="$peer $p"; ours_cpu="$ours_cpu $o_cpu"; peer_cpu="$peer_cpu $p_cpu"
  printf '{"run":%s,"vl_seconds":%s,"vl_cpu_seconds":%s,"ewfverify_seconds":%s,"ewfverify_cpu_seconds":%s}\n' "$i" "$o" "$o_cpu" "$p" "$p_cpu"
done
median() { echo "$@" | tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
o=$(median $ours); p=$(median $peer)
printf '{"size_mib":%s,"vl_seconds":%s,"vl_cpu_seconds":%s,"ewfverify_seconds":%s,"ewfverify_cpu_seconds":%s,"speedup":%s,"sha256_ok":%s,"load":"%s"}\n' \
  "$size_mib" "$o" "$(median $ours_cpu)" "$p" "$(median $peer_cpu)" "$(awk "BEGIN { print $p / $o }")" "$sha_ok" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
