#!/bin/sh
# Fake-capacity check of a 64 GiB sparse image that wraps around at 32 GiB (its first MiB of
# random bytes repeated there, the rest holes), and of the same image without the copy.
# Goal: each check well under 10 s.
#
#   bench/capacity.sh [VL_BENCH]     (default: build/bin/vl-bench)
set -eu
bench=${1:-build/bin/vl-bench}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/vl-capacity-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

head -c 1048576 /dev/urandom > "$work/head.bin"
truncate -s 64G "$work/wrap.img" "$work/honest.img"
dd if="$work/head.bin" of="$work/wrap.img" conv=notrunc status=none
dd if="$work/head.bin" of="$work/wrap.img" bs=1M seek=32768 conv=notrunc status=none
dd if="$work/head.bin" of="$work/honest.img" conv=notrunc status=none

for image in wrap honest; do
  "$bench" capacity "$work/$image.img" | python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.stdin]
report, closing = lines[0], lines[-1]
print(json.dumps({"name": sys.argv[1], "verdict": report["verdict"], "suspected_real_bytes": report["suspected_real_bytes"],
                  "samples_read": closing["samples_read"], "seconds": closing["seconds"]}))' "$image"
done
