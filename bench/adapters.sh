#!/usr/bin/env bash
# The native carver against PhotoRec run through its adapter, on the image of
# bench/carve.sh (1 GiB of random data holding a few hundred real files at known offsets),
# both through `vl-bench scan --engines ...` in the same run, through bench/lib/paired.sh: the
# whole process, wall clock, in turn, medians of PAIRED_RUNS (at least 3), both pinned to the
# same cores (PAIRED_CORES, default 0-5), from the warm page cache with the staging folder
# emptied outside the time. Prints the recall (placed files recovered byte-exact, from each
# side's last run) of each side, the paired line, then the ratio (native / adapter; at most 1.0).
#
# Usage: bench/adapters.sh [WORKDIR] [SIZE_MIB]   (default build/bench-carve, shared with
#        carve.sh, and 1024: the image and manifest carve.sh makes for that size)
# Needs: build/bin/vl-bench, python3, photorec (testdisk) and what carve.sh needs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(realpath -m "${1:-$root/build/bench-carve}")"
bench="$root/build/bin/vl-bench"
[ -x "$bench" ] || { echo '{"error":"build vl-bench first (build/bin/vl-bench)"}'; exit 1; }
command -v photorec > /dev/null || { echo '{"error":"photorec is not installed"}'; exit 1; }
size_mib="${2:-1024}"
# carve.sh makes the image and its manifest once per size.
manifest="$work/manifest-$size_mib.json"
[ -f "$manifest" ] || "$root/bench/carve.sh" "$work" "$size_mib" > /dev/null

image="$work/image-$size_mib.dd"
staging="$work/adapter-staging"
. "$root/bench/lib/paired.sh"
paired_missing taskset python3
cores=${PAIRED_CORES:-0-5}
prepare() { rm -rf "$staging"; mkdir -p "$staging"; sync; cat "$image" > /dev/null; }
carve() {
  taskset -c "$cores" "$bench" scan "$image" --engines native.carve --staging "$staging" > "$work/adapter-carve.jsonl" &&
    grep -q '"candidate_id"' "$work/adapter-carve.jsonl"
}
photorec_adapter() {
  taskset -c "$cores" "$bench" scan "$image" --engines adapter.photorec --staging "$staging" > "$work/adapter-photorec.jsonl" &&
    grep -q '"candidate_id"' "$work/adapter-photorec.jsonl"
}
PAIRED_PREPARE=prepare
paired "scan $(basename "$image"): native.carve vs adapter.photorec" carve photorec_adapter "adapter.photorec" > "$work/adapter-paired.txt"
carve_seconds=$paired_ours
photorec_seconds=$paired_peer

python3 - "$image" "$manifest" "$work/adapter-carve.jsonl" "$work/adapter-photorec.jsonl" \
  "$carve_seconds" "$photorec_seconds" <<'PY'
import hashlib, json, os, sys
image, manifest, carve_path, pr_path, carve_s, pr_s = sys.argv[1:7]
entries = json.load(open(manifest))
by_hash = {e["sha256"]: e["name"] for e in entries}
mib = os.path.getsize(image) / (1 << 20)

def candidates(path):
    for line in open(path):
        j = json.loads(line)
        if "candidate_id" in j:
            yield j

def recovered(path):
    found = set()
    with open(image, "rb") as img:
        for c in candidates(path):
            if (c.get("size_estimate") or 0) > (64 << 20):
                continue
            h = hashlib.sha256()
            if c.get("staged_path"):
                h.update(open(c["staged_path"], "rb").read())
            else:
                for e in c["source_extents"]:
                    img.seek(e["source_offset"])
                    h.update(img.read(e["length"]))
            if h.hexdigest() in by_hash:
                found.add(by_hash[h.hexdigest()])
    return found

carve, pr = recovered(carve_path), recovered(pr_path)
print(json.dumps({
    "image_mib": round(mib, 1), "placed_files": len(entries),
    "carve_seconds": None if carve_s == "null" else round(float(carve_s), 3), "photorec_adapter_seconds": None if pr_s == "null" else round(float(pr_s), 3),
    "carve_recall": round(len(carve) / len(entries), 4), "photorec_adapter_recall": round(len(pr) / len(entries), 4),
    "carve_candidates": sum(1 for _ in candidates(carve_path)),
    "photorec_adapter_candidates": sum(1 for _ in candidates(pr_path)),
    "photorec_only": sorted(pr - carve), "carve_only": sorted(carve - pr),
}))
PY
cat "$work/adapter-paired.txt"
paired_summary 1.0 "the native carver at most the time of the PhotoRec adapter on the same image"
