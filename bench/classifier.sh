#!/usr/bin/env bash
# The content classifier on held-out samples (made with other settings and contents than
# its training data): top-1 accuracy, confident wrong answers, time per 64 KiB input and
# the confusion table; with build/classifier-real (tools/classifier/collect_real.py) also on
# real files of held-out packages. Makes the samples on first use (a few minutes; cached in build/).
# Usage: bench/classifier.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
data=$build/classifier-data
if [ ! -d "$data/test" ]; then
  /usr/bin/python3 tools/classifier/make_data.py "$data" --per-label 60 --jobs "${VL_JOBS:-3}"
fi
# Real files of packages the model never learnt from, when collect_real.py has made them.
real=$build/classifier-real/test
/usr/bin/python3 tools/classifier/evaluate.py "$build/bin/vl-bench" "$data/test" $( [ -d "$real" ] && echo "$real" )
