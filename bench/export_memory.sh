#!/bin/sh
# Memory of the report exports of one large job: a finished recover job of FILES small files
# (an ext4 image made with mke2fs -d, scanned and recovered once by a running `vellarn --serve`),
# then each export asked of the same server in turn: the evidence report (JSON, HTML, and JSON
# with masked paths) written at the top of the saved folder, and the recovery report as CSV,
# JSON and HTML. Before each export the server's peak resident size is reset (clear_refs 5), so
# the peak read after it (VmHWM) is that export's own; the resident size before it is the job's
# (the candidates and the results the export reads).
#
#   bench/export_memory.sh [VELLARN] [FILES] [KEEP]   (defaults: build/bin/vellarn, 100000)
#
# With KEEP (a folder), the exported files are copied there (one folder per export), to compare
# the outputs of two builds on the same job: the image and the saved folder then lie at fixed
# paths (/dev/shm/vl-export-image.fixed, ${TMPDIR:-/tmp}/vl-export-mem.fixed), so that the
# reports of two runs name the same paths. Prints one JSON line per export (MB before, at peak,
# and the peak above before; bytes of the file written), then one line with the largest peak
# above the job's own memory per file.
set -eu
vellarn=$(realpath -m "${1:-build/bin/vellarn}")
files=${2:-100000}
keep=${3:-}
if [ -n "$keep" ]; then
  work=${TMPDIR:-/tmp}/vl-export-mem.fixed
  images=/dev/shm/vl-export-image.fixed
  rm -rf "$work" "$images"
  mkdir -p "$work" "$images" "$keep"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/vl-export-mem.XXXXXX")
  images=$(mktemp -d "${VL_BENCH_IMAGE_DIR:-/dev/shm}/vl-export-image.XXXXXX")
fi
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/serve.sh"
server=
cleanup() {
  serve_stop
  rm -rf "$work" "$images"
}
trap cleanup EXIT INT TERM
command -v mke2fs >/dev/null && command -v python3 >/dev/null || { echo "needs mke2fs and python3" >&2; exit 2; }
[ -x "$vellarn" ] || { echo "missing $vellarn" >&2; exit 2; }

# Files of 64 to 1024 bytes of random bytes in 200 folders (what the exports hold per file does
# not depend on the size).
random_files_ext4 "$work/tree" "$images/ext4.img" "$files" 64 1024 71 1024 $((files * 3 + 65536))

mkdir -p "$work/saved"
serve_start "$vellarn" "$work"

PYTHONPATH="$root/bench/lib" python3 - "$work/serve.json" "$images/ext4.img" "$work/saved" "$server" "$files" "$keep" <<'PY'
import json, os, shutil, sys, time
from serve_client import Serve
image, dest, pid, files, keep = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
serve = Serve(sys.argv[1])
call = serve.call
def kb(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0
recover, _ = serve.scan_and_recover(image, dest)
saved = sorted(os.listdir(dest))
exports = [("evidence json", "export_report_v2", "json", False), ("evidence html", "export_report_v2", "html", False),
           ("evidence json masked", "export_report_v2", "json", True), ("csv", "export_report", "csv", False),
           ("json", "export_report", "json", False), ("html", "export_report", "html", False)]
worst = 0
for name, command, fmt, masked in exports:
    time.sleep(0.5)
    before = kb("VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    t0 = time.time()
    answer = call(command, {"jobId": recover, "format": fmt, "destPath": os.path.join(dest, f"report.{fmt}"),
                            "maskPaths": masked})
    seconds = time.time() - t0
    peak = kb("VmHWM")
    made = [n for n in sorted(os.listdir(dest)) if n not in saved]
    size = sum(os.path.getsize(os.path.join(dest, n)) for n in made)
    if keep:
        folder = os.path.join(keep, name.replace(" ", "-"))
        os.makedirs(folder, exist_ok=True)
        for n in made:
            shutil.copy(os.path.join(dest, n), folder)
    for n in made:
        os.remove(os.path.join(dest, n))
    worst = max(worst, peak - before)
    print(json.dumps({"export": name, "files": files, "rss_before_mb": round(before / 1024, 1),
                      "peak_mb": round(peak / 1024, 1), "peak_above_mb": round((peak - before) / 1024, 1),
                      "bytes_written": size, "seconds": round(seconds, 2)}))
print(json.dumps({"files": files, "largest_peak_above_mb": round(worst / 1024, 1),
                  "bytes_per_file": round(worst * 1024 / files, 1)}))
PY
