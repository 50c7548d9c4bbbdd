#!/bin/sh
# Validates a mixed set of recovered files (about SIZE_MIB in all, made in this run by real
# tools and copied to reach the size) with `vl-bench validate`, one kind at a time, and runs
# the oracle tool of each kind over the same files. Both sides run on one core, one file
# after the other. Throughput is given per core, from the CPU time (user + system) each side
# used, so that a loaded machine does not skew the comparison. Prints one JSON line per kind:
#   {"kind","files","mib","vl_cpu_seconds","vl_mb_s","oracle","oracle_cpu_seconds","oracle_mb_s","agree"}
# where agree counts the files on which both say sound, then a closing
# {"mib","vl_mb_s","oracle_mb_s","seconds"} line over all kinds.
# Usage: bench/validate.sh [SIZE_MIB]   (default 1024; VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
size_mib=${1:-1024}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
for tool in ffmpeg ffprobe lame gzip xz zip unzip sqlite3 tar convert gs jpeginfo pngcheck qpdf /usr/bin/time; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
work=$(mktemp -d "$base/vl-validate.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
start_all=$(now)
q="-hide_banner -loglevel error -y"

# One sample per kind, a few MiB each.
mkdir -p seed
# Text that compresses about as well as documents do: base64 of random bytes.
head -c 25165824 /dev/urandom | base64 > seed/text.txt
gzip -1 -c seed/text.txt > seed/sample.gz
head -c 8388608 seed/text.txt | xz -0 -c > seed/sample.xz
(cd seed && zip -q -1 sample.zip text.txt)
sqlite3 seed/sample.sqlite "create table t(a integer, b text);
  with recursive n(i) as (select 1 union all select i + 1 from n where i < 200000)
  insert into t select i, 'row number ' || i from n;"
ffmpeg $q -f lavfi -i sine=frequency=440:duration=60 -ac 2 seed/sample.wav
lame --quiet -b 192 seed/sample.wav seed/sample.mp3
ffmpeg $q -f lavfi -i testsrc=size=640x360:rate=25:duration=20 -f lavfi -i sine=duration=20 -c:v mpeg4 -q:v 3 \
  -c:a aac -shortest seed/sample.mp4
ffmpeg $q -i seed/sample.mp4 -c copy -f mpegts seed/sample.ts
tar --format=ustar -cf seed/sample.tar -C seed sample.wav sample.mp3
convert -size 1600x1200 plasma:fractal -depth 8 -compress none seed/sample.tiff
convert seed/sample.tiff -quality 90 seed/sample.jpg
convert seed/sample.tiff seed/sample.png
# A document of text pages: 40 pages of the base64 text (no characters PostScript strings need
# to escape) in a monospace font, through ghostscript's PDF writer.
head -c 400000 seed/text.txt | fold -w 90 | awk 'BEGIN { print "%!PS\n/Courier findfont 9 scalefont setfont"; y = 780 }
  { printf "40 %d moveto (%s) show\n", y, $0; y -= 11; if (y < 40) { print "showpage"; y = 780 } }
  END { print "showpage" }' > seed/pages.ps
gs -q -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o seed/sample.pdf seed/pages.ps
rm seed/pages.ps
rm seed/text.txt

# Copies of the seeds until the set reaches the size; every kind gets about the same share.
kinds="gz xz zip sqlite wav mp3 mp4 ts tar tiff jpg png pdf"
share=$((size_mib * 1048576 / 13))
for k in $kinds; do
  mkdir -p "set/$k"
  seed=seed/sample.$k
  one=$(stat -c %s "$seed")
  n=$(( (share + one - 1) / one ))
  i=0
  while [ $i -lt $n ]; do cp "$seed" "set/$k/f$i.$k"; i=$((i + 1)); done
done

oracle_of() {
  case $1 in
    gz) echo "gzip -t" ;;
    xz) echo "xz -t" ;;
    zip) echo "unzip -tqq" ;;
    sqlite) echo "sqlite-integrity" ;;
    tar) echo "tar -tf" ;;
    tiff) echo "identify" ;;
    jpg) echo "jpeginfo -c" ;;
    png) echo "pngcheck -q" ;;
    pdf) echo "qpdf --check" ;;
    *) echo "ffprobe-packets" ;;
  esac
}
# The oracle runner, also as text for the timed child shell.
oracle_functions() {
  cat <<'EOS'
run_oracle() {
  case $1 in
    sqlite-integrity) [ "$(sqlite3 "$2" 'PRAGMA integrity_check')" = ok ] ;;
    ffprobe-packets) [ -z "$(ffprobe -v error -show_packets -of compact "$2" 2>&1 >/dev/null)" ] ;;
    identify) identify -regard-warnings "$2" >/dev/null 2>&1 ;;
    *) $1 "$2" >/dev/null 2>&1 ;;
  esac
}
EOS
}
total_bytes=0
total_vl=0
total_oracle=0
for k in $kinds; do
  bytes=$(du -sb "set/$k" | cut -f1)
  files=$(ls "set/$k" | wc -l)
  cat set/$k/* >/dev/null  # both sides start from the page cache
  /usr/bin/time -f "%U %S" -o vl.cpu "$bench" validate set/$k/* > vl.out
  vl_s=$(awk '{ print $1 + $2 }' vl.cpu)
  grep '"status":"Validated"' vl.out | sed 's/.*"file":"\([^"]*\)".*/\1/' | sort > vl.ok
  oracle=$(oracle_of "$k")
  : > oracle.ok
  export oracle
  /usr/bin/time -f "%U %S" -o oracle.cpu sh -c "$(oracle_functions)
    for f in set/$k/*; do
      if run_oracle \"\$oracle\" \"\$f\"; then echo \"\$f\" >> oracle.ok; fi
    done"
  oracle_s=$(awk '{ print $1 + $2 }' oracle.cpu)
  agree=$(sort oracle.ok | comm -12 vl.ok - | wc -l)
  awk -v k="$k" -v f="$files" -v b="$bytes" -v v="$vl_s" -v o="$oracle" -v os="$oracle_s" -v a="$agree" 'BEGIN {
    mb = b / 1000000
    printf "{\"kind\":\"%s\",\"files\":%d,\"mib\":%.1f,\"vl_cpu_seconds\":%.3f,\"vl_mb_s\":%.1f,\"oracle\":\"%s\",\"oracle_cpu_seconds\":%.3f,\"oracle_mb_s\":%.1f,\"agree\":%d}\n",
      k, f, b / 1048576, v, (v > 0 ? mb / v : 0), o, os, (os > 0 ? mb / os : 0), a }'
  total_bytes=$((total_bytes + bytes))
  total_vl=$(awk -v a="$total_vl" -v b="$vl_s" 'BEGIN { print a + b }')
  total_oracle=$(awk -v a="$total_oracle" -v b="$oracle_s" 'BEGIN { print a + b }')
done
awk -v b="$total_bytes" -v v="$total_vl" -v o="$total_oracle" -v s="$(elapsed "$start_all" "$(now)")" 'BEGIN {
  mb = b / 1000000
  printf "{\"mib\":%.1f,\"vl_mb_s\":%.1f,\"oracle_mb_s\":%.1f,\"seconds\":%s}\n", b / 1048576, (v > 0 ? mb / v : 0), (o > 0 ? mb / o : 0), s }'
