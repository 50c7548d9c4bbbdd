#!/usr/bin/env bash
# The native carver against PhotoRec run through its adapter, on the image of
# bench/carve.sh (1 GiB of random data holding a few hundred real files at known offsets),
# both through `vl-bench scan --engines ...` in the same run. Prints the time and the
# recall (placed files recovered byte-exact) of each side by side.
#
# Usage: bench/adapters.sh [WORKDIR]   (default build/bench-carve, shared with carve.sh)
# Needs: build/bin/vl-bench, python3, photorec (testdisk) and what carve.sh needs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(realpath -m "${1:-$root/build/bench-carve}")"
bench="$root/build/bin/vl-bench"
[ -x "$bench" ] || { echo '{"error":"build vl-bench first (build/bin/vl-bench)"}'; exit 1; }
command -v photorec > /dev/null || { echo '{"error":"photorec is not installed"}'; exit 1; }
# carve.sh makes the image and its manifest once.
[ -f "$work/manifest.json" ] || "$root/bench/carve.sh" "$work" > /dev/null

image="$work/image.dd"
staging="$work/adapter-staging"
rm -rf "$staging"
mkdir -p "$staging"

run() {  # engines, output
  local start
  start=$(date +%s.%N)
  "$bench" scan "$image" --engines "$1" --staging "$staging" > "$2"
  python3 -c "print($(date +%s.%N) - $start)"
}
carve_seconds=$(run native.carve "$work/adapter-carve.jsonl")
photorec_seconds=$(run adapter.photorec "$work/adapter-photorec.jsonl")

python3 - "$image" "$work/manifest.json" "$work/adapter-carve.jsonl" "$work/adapter-photorec.jsonl" \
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
    "carve_seconds": round(float(carve_s), 3), "photorec_adapter_seconds": round(float(pr_s), 3),
    "carve_recall": round(len(carve) / len(entries), 4), "photorec_adapter_recall": round(len(pr) / len(entries), 4),
    "carve_candidates": sum(1 for _ in candidates(carve_path)),
    "photorec_adapter_candidates": sum(1 for _ in candidates(pr_path)),
    "photorec_only": sorted(pr - carve), "carve_only": sorted(carve - pr),
}))
PY
