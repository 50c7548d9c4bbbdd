#!/bin/sh
# Evidence report: `export_report_v2` of a finished recover job of FILES files, asked of a
# running `vellarn --serve` over HTTP (one curl per run: the report and its hash list, every
# saved file hashed again, the report and its hash list written into the saved folder and
# flushed), against `sha256sum` of the same saved files (as find | xargs hands them over) into a
# hash list that is then flushed with `sync`. The files are made on an ext4 image with
# mke2fs -d (kept on another file system than the saved files, VL_BENCH_IMAGE_DIR, default
# /dev/shm: the destination check refuses the source's own volume), scanned and recovered
# once through the same server before the timing. Both
# sides through bench/lib/paired.sh: the whole request or pipeline, wall clock, in turn,
# medians of PAIRED_RUNS (at least 3), each from the warm page cache, the server and the peer
# pinned to the same cores (PAIRED_CORES, default 0-5). The report is written at the top of
# the saved folder, where its hash list lists every saved file: ours must hash and list every
# file (none left out as outside the report's folder); sha256sum must exit cleanly with one
# line per file.
#
#   bench/evidence_report.sh [VELLARN] [FILES]   (defaults: build/bin/vellarn, 100000)
#
# Prints the paired line, then the ratio (ours / sha256sum; goal at most 1.0).
set -eu
vellarn=$(realpath -m "${1:-build/bin/vellarn}")
files=${2:-100000}
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-evidence-bench.XXXXXX")
images=$(mktemp -d "${VL_BENCH_IMAGE_DIR:-/dev/shm}/vl-evidence-image.XXXXXX")
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/serve.sh"
server=
cleanup() {
  serve_stop
  rm -rf "$work" "$images"
}
trap cleanup EXIT INT TERM
. "$root/bench/lib/paired.sh"
paired_missing mke2fs sha256sum curl python3 xargs taskset
cores=${PAIRED_CORES:-0-5}
[ -x "$vellarn" ] || { echo "missing $vellarn" >&2; exit 2; }

# Files of 1 to 16 KiB of random bytes in 200 folders.
random_files_ext4 "$work/tree" "$images/ext4.img" "$files" 1024 16384 67 4096 $((files * 24 + 262144))

mkdir -p "$work/saved"
serve_start "$vellarn" "$work" "$cores"
PAIRED_OURS_PID=$server  # ours' CPU is the server's as well as its client's

# The scan and the recovery, once, through the same server; prints the recover job's id.
recover_id=$(PYTHONPATH="$root/bench/lib" python3 - "$work/serve.json" "$images/ext4.img" "$work/saved" <<'PY'
import sys
from serve_client import Serve
recover, status = Serve(sys.argv[1]).scan_and_recover(sys.argv[2], sys.argv[3])
print(recover, status["result_counts"]["written"] if status.get("result_counts") else 0)
PY
)
saved=${recover_id#* }
recover_id=${recover_id% *}
[ "$saved" -ge "$files" ] || { echo "the recovery saved $saved of $files files" >&2; exit 1; }
port=$(serve_field "$work" port)
token=$(serve_field "$work" token)

# What the recovery saved at the top of its folder: anything else there is a report of a run
# before, removed before the next run.
ls -A "$work/saved" | sort > "$work/saved.list"
prepare() {
  rm -f "$work/peer.sums"
  ls -A "$work/saved" | sort | comm -13 "$work/saved.list" - | while IFS= read -r extra; do
    rm -rf "$work/saved/$extra"
  done
  sync
  find "$work/saved" -type f -exec cat {} + > /dev/null
}
ours() {
  printf '{"req":{"jobId":"%s","format":"json","destPath":"%s","maskPaths":false}}' \
    "$recover_id" "$work/saved/report.json" > "$work/req.json"
  taskset -c "$cores" curl -sf -X POST -H "X-Vellarn-Token: $token" -H "Content-Type: application/json" \
    --data-binary "@$work/req.json" "http://127.0.0.1:$port/invoke/export_report_v2" > "$work/ours.json" &&
    grep -q "\"filesHashed\":${saved}[,}]" "$work/ours.json" && grep -q '"filesNotListed":0[,}]' "$work/ours.json"
}
peer() {
  (cd "$work/saved" && taskset -c "$cores" sh -c 'find . -type f -print0 | xargs -0 sha256sum') > "$work/peer.sums" &&
    taskset -c "$cores" sync "$work/peer.sums" && [ "$(wc -l < "$work/peer.sums")" -ge "$saved" ]
}
PAIRED_PREPARE=prepare
paired "evidence report, $saved files" ours peer "sha256sum + sync"
paired_summary 1.0 "the evidence report at most 1.0x sha256sum over the same files"
