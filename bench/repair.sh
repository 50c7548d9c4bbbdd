#!/bin/sh
# Repairs damaged photos (PHOTO_MP megapixels of colour noise each, about 1.5 MB per
# megapixel, cut at 90%), two damaged PDFs of about PDF_MIB, one picture and pages of 2 MiB pictures
# (cross-reference table removed, the trailer kept, offsets shifted, garbage after the end), a
# damaged MP3 of about MP3_MIB and a damaged AVI of about AVI_MIB with `vl-bench repair`, against
# the peers over the same files: `jpegtran -copy all` (which rewrites a JPEG whole), `qpdf`
# (which rebuilds a broken PDF as it writes it) and `mutool clean` where mupdf-tools is
# installed (each PDF peer's copy flushed with sync, as ours is), `mp3val -f` (which rebuilds
# an MP3 stream; it is given its own copy of the damaged file before its run) followed by
# `sync` of its copy and a full decode of it with ffmpeg (the check ours makes of its copy, no
# error allowed) and, for the AVI,
# `ffmpeg -c copy` (a remux, which writes a new index) followed by ffprobe's decode of its output
# (the check ours makes of its copy), with the remux alone as a reference point (printed, not
# held to the goal: it checks nothing). The inputs are made in this run: the photos by
# ImageMagick, the PDFs by a small writer below, the MP3s (128 kbit/s, ID3v2 tag)
# and the AVI (MJPEG and PCM) from clips made by ffmpeg and repeated to their size. There are
# three MP3s: one without a VBR header (`-write_xing 0`), one as ffmpeg writes it by default,
# with an Info header and LAME tag in its first frame (its frame and byte counts set for the
# whole repeated stream, as an encoder would have written them), each with 1,000 bytes of
# garbage over its middle and its last frame cut; and a 2 s recording joined to itself again
# and again, each copy whole with its own tag and Info header, as files joined end to end
# leave it (thousands of short runs of frames between tags). The AVI has no index and a
# wrong RIFF size, as an interrupted recording leaves it. Both sides run through
# bench/lib/paired.sh: the whole process, wall clock, in turn, medians of PAIRED_RUNS (at least
# 3), every side pinned to the same cores (PAIRED_CORES, default 0-5). Each side's output passes the same judge or the side failed: a JPEG that djpeg decodes
# (warnings allowed), a PDF that `qpdf --check` passes (a peer that exits with an error or
# writes no such file is reported failed, never timed), an MP3 in which mp3val finds no fault,
# an AVI that ffprobe reads to its end without an error. Every output is judged after its
# run, outside its time (the judge reads the whole file and would be added to both
# sides alike), and an output that fails fails the goal; our side's time includes its own check
# of the repaired copy; what each side kept (MP3 frames, AVI packets) is printed.
# Prints one line per file and peer, the peak resident memory of one more run of each PDF side
# (with /usr/bin/time), then the ratio: the largest ours / peer, against each file's fastest
# peer that worked (goal: at most 1.5).
#   Usage: bench/repair.sh [PHOTO_MP] [PDF_MIB] [MP3_MIB] [AVI_MIB]   (defaults "12 40", 50, 100
#   and 100: PHOTO_MP is one size or several, separated by spaces or commas; a size of 0 leaves
#   that case out; VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
photo_mps=$(echo "${1:-12 40}" | tr ',' ' ')
pdf_mib=${2:-50}
mp3_mib=${3:-100}
avi_mib=${4:-100}
# Not under /dev/shm: the repair refuses to write into system folders, /dev among them.
base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/vl-repair.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$root/bench/lib/paired.sh"
paired_missing convert jpegtran djpeg qpdf python3 taskset
cores=${PAIRED_CORES:-0-5}
pin() { taskset -c "$cores" "$@"; }
[ "$mp3_mib" = 0 ] || paired_missing ffmpeg mp3val
[ "$avi_mib" = 0 ] || paired_missing ffmpeg ffprobe
cd "$work"
mkdir out

# Photos of colour noise (three channels: a grey canvas would make a one-channel JPEG) at high
# quality, 6:5, each cut at 90%.
for photo_mp in $photo_mps; do
  [ "$photo_mp" != 0 ] || continue
  photo_w=$(awk -v m="$photo_mp" 'BEGIN { printf "%d", sqrt(m * 1e6 * 6 / 5) }')
  photo_h=$(awk -v m="$photo_mp" -v w="$photo_w" 'BEGIN { printf "%d", m * 1e6 / w }')
  convert -size "${photo_w}x${photo_h}" -seed 5 xc:gray50 -type TrueColor +noise Random -quality 90 "photo$photo_mp.jpg"
  python3 -c 'import sys; p = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(p[: len(p) * 9 // 10])' \
    "photo$photo_mp.jpg" "damaged_${photo_mp}mp.jpg"
  rm "photo$photo_mp.jpg"
done
# PDFs of pictures of noise (Flate at level 1 does not shrink them), with a classic
# cross-reference table: one page with one picture of PDF_MIB, and pages of 2 MiB pictures.
[ "$pdf_mib" = 0 ] || python3 - "$pdf_mib" <<'PY'
import os, sys, zlib
def document(name, pictures):
    w = 1400
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None, b"<< /Producer (bench) >>"]
    kids = []
    for mib in pictures:
        h = max(1, mib * 1048576 // (w * 3))
        image = zlib.compress(os.urandom(w * h * 3), 1)
        content = b"q 595 0 0 842 0 0 cm /Im0 Do Q"
        page = len(objects) + 1
        kids.append(b"%d 0 R" % page)
        objects += [
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
            b"/Resources << /XObject << /Im0 %d 0 R >> >> >>" % (page + 1, page + 2),
            b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
            b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 "
            b"/Filter /FlateDecode /Length %d >>\nstream\n" % (w, h, len(image)) + image + b"\nendstream",
        ]
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(kids), len(kids))
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info 3 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    # The damage: the table removed (the trailer kept), offsets shifted, garbage after the end.
    doc = bytes(out)
    doc = doc[: doc.rfind(b"\nxref") + 1] + doc[doc.rfind(b"trailer"):]
    at = doc.find(b"1 0 obj")
    doc = doc[:at] + b"\n" * 37 + doc[at:] + os.urandom(4096)
    open(name, "wb").write(doc)
mib = int(sys.argv[1])
document("damaged.pdf", [mib])
document("damaged_pages.pdf", [2] * max(1, mib // 2))
PY

# djpeg exits 2 when it only warned: a photo cut off keeps its lost rows lost on both sides.
judge_jpeg() { [ -s "$1" ] || return 1; djpeg -fast "$1" > /dev/null || [ $? -eq 2 ]; }
judge_pdf() { [ -s "$1" ] && qpdf --check "$1" > /dev/null; }
clear_out() { rm -rf out; mkdir out; cat "$file" > /dev/null; }
PAIRED_PREPARE=clear_out
# The photo cases: each side writes its output to its own folder; before each run the output
# of that side's last run is judged, then removed.
judge_last_photo() {
  case $1 in
    ours) last="photo-ours/${file%.*}.repaired.${file##*.}" ;;
    *) last=photo-peer/peer.jpg ;;
  esac
  if [ -e "photo-$1/.ran" ]; then
    if [ "$1" = ours ] && ! grep -q '"outcome":"\(Repaired\|Recovered\|PartiallyRecovered\)"' photo-ours/vl.json; then
      paired_fail "$file: ours reported no repair"
    fi
    judge_jpeg "$last" || paired_fail "$file: the output of $1 does not decode"
  fi
  rm -rf "photo-$1"
  mkdir "photo-$1"
  cat "$file" > /dev/null
}
ours_photo() {
  pin "$bench" repair "$file" --to photo-ours > photo-ours/vl.json && : > photo-ours/.ran
}
jpegtran_peer() {
  # jpegtran exits 2 when it only warned (the cut-off scan); its output is judged either way.
  { pin jpegtran -copy all -outfile photo-peer/peer.jpg "$file" || [ $? -eq 2 ]; } && : > photo-peer/.ran
}
# The PDF case: both sides write into out/. Before each run the last output of each side is
# judged, outside the timed runs, then out/ is cleared; an output that fails the judge fails its
# side, whose next run then fails at once (so it is reported failed, never timed), and a last
# output that fails is listed as a failure.
pdf_output() { if [ "$1" = ours ]; then echo "out/${file%.pdf}.repaired.pdf"; else echo out/peer.pdf; fi; }
judge_last_pdf() {  # side: fails when that side's last output fails the judge
  [ -e "pdf-$1.last" ] || return 0
  rm -f "pdf-$1.last"
  judge_pdf "$(pdf_output "$1")" && return 0
  : > "pdf-$1.failed"
  echo "$file: the output of $1 fails qpdf --check" >&2
  return 1
}
pdf_prepare() {
  judge_last_pdf ours || true
  judge_last_pdf peer || true
  clear_out
}
pdf_case() {  # label peer_fn peer_label
  rm -f pdf-ours.last pdf-peer.last pdf-ours.failed pdf-peer.failed
  PAIRED_PREPARE=pdf_prepare
  paired "$1" ours_pdf "$2" "$3"
  judge_last_pdf ours || true
  judge_last_pdf peer || true
  # A side whose failing output came after its last run is still reported as working.
  [ ! -e pdf-ours.failed ] || [ "$paired_ours_ok" = false ] || paired_fail "$file: an output of ours fails qpdf --check"
  [ ! -e pdf-peer.failed ] || [ "$paired_peer_ok" = false ] || paired_fail "$file: an output of $3 fails qpdf --check"
  PAIRED_PREPARE=clear_out
}
ours_pdf() {
  [ ! -e pdf-ours.failed ] || return 1
  pin "$bench" repair "$file" --to out > vl.json || return 1
  grep -q '"outcome":"\(Repaired\|Recovered\|PartiallyRecovered\)"' vl.json && : > pdf-ours.last
}
# Ours makes its copy durable before it names it: each peer's copy is flushed too (sync FILE).
qpdf_peer() {
  [ ! -e pdf-peer.failed ] || return 1
  # qpdf exits 3 when it succeeded with warnings (the reconstructed table).
  { pin qpdf "$file" out/peer.pdf || [ $? -eq 3 ]; } && pin sync out/peer.pdf && : > pdf-peer.last
}
mutool_peer() {
  [ ! -e pdf-peer.failed ] || return 1
  pin mutool clean "$file" out/peer.pdf && pin sync out/peer.pdf && : > pdf-peer.last
}
for photo_mp in $photo_mps; do
  [ "$photo_mp" != 0 ] || continue
  file=damaged_${photo_mp}mp.jpg kind=jpeg PAIRED_GROUP=jpeg_$photo_mp PAIRED_PREPARE=judge_last_photo
  paired "$file ($(stat -c %s "$file") bytes)" ours_photo jpegtran_peer "jpegtran -copy all"
  judge_last_photo ours
  judge_last_photo peer
done
PAIRED_PREPARE=clear_out
for file in damaged.pdf damaged_pages.pdf; do
  [ "$pdf_mib" != 0 ] || break
  kind=pdf PAIRED_GROUP=pdf_${file%.pdf}
  pdf_case "$file ($(stat -c %s "$file") bytes) vs qpdf" qpdf_peer "qpdf"
  # mutool (mupdf-tools) is a peer where it is installed; the goal is held against the faster
  # of the PDF peers that worked.
  if command -v mutool > /dev/null; then
    pdf_case "$file ($(stat -c %s "$file") bytes) vs mutool clean" mutool_peer "mutool clean"
  else
    echo "{\"case\":\"$file vs mutool clean\",\"peer\":\"mutool clean\",\"missing\":true}"
  fi
  # Peak resident memory of one more run of each PDF side, outside the timed runs.
  peak_mib() {
    /usr/bin/time -f %M -o rss.txt "$@" > /dev/null 2>&1 || { echo null; return 0; }
    awk '{ printf "%.1f", $1 / 1024 }' rss.txt
  }
  if [ -x /usr/bin/time ]; then
    clear_out
    ours_mib=$(peak_mib "$bench" repair "$file" --to out)
    clear_out
    qpdf_mib=$(peak_mib sh -c 'qpdf "$1" out/peer.pdf || [ $? -eq 3 ]' sh "$file")
    mutool_mib=null
    if command -v mutool > /dev/null; then
      clear_out
      mutool_mib=$(peak_mib mutool clean "$file" out/peer.pdf)
    fi
    echo "{\"case\":\"$file peak resident memory\",\"ours_mib\":$ours_mib,\"qpdf_mib\":$qpdf_mib,\"mutool_clean_mib\":$mutool_mib}"
  fi
done
# The media files, each repeated from an ffmpeg-made clip to its size.
ff="ffmpeg -hide_banner -loglevel error -y"
if [ "$mp3_mib" != 0 ]; then
  $ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=60 -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 \
    -id3v2_version 3 -metadata title=Bench -metadata artist=Vellarn clip.mp3
  $ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=60 -ac 2 -c:a libmp3lame -b:a 128k \
    -id3v2_version 3 -metadata title=Bench -metadata artist=Vellarn clip_header.mp3
  $ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 -c:a libmp3lame -b:a 128k \
    -id3v2_version 3 -metadata title=Bench -metadata artist=Vellarn clip_short.mp3
fi
if [ "$avi_mib" != 0 ]; then
  $ff -f lavfi -i testsrc=size=320x240:rate=25:duration=10 -f lavfi -i sine=frequency=440:sample_rate=22050:duration=10 \
    -c:v mjpeg -q:v 5 -c:a pcm_s16le -ac 1 clip.avi
fi
python3 - "$mp3_mib" <<'PY'
import sys
mp3_size = int(sys.argv[1]) << 20
if mp3_size:
    # The tag once, the stream again and again, garbage over 1,000 bytes in the middle, the
    # last frame cut.
    m = open("clip.mp3", "rb").read()
    tag = 10 + ((m[6] << 21) | (m[7] << 14) | (m[8] << 7) | m[9])
    body = m[tag:]
    copies = max(1, mp3_size // len(body))
    with open("damaged.mp3", "wb") as f:
        f.write(m[:tag])
        for k in range(copies):
            f.write(body if k != copies // 2 else body[:len(body) // 2] + b"\x5a" * 1000 + body[len(body) // 2 + 1000:])
        f.truncate(f.tell() - 200)
    # The same with the Info frame first: the frames after it repeated, damaged the same way.
    m = open("clip_header.mp3", "rb").read()
    tag = 10 + ((m[6] << 21) | (m[7] << 14) | (m[8] << 7) | m[9])
    info = m.find(b"Info", tag, tag + 64)
    assert info > 0 and m[info + 7] & 3 == 3, "no Info header with frame and byte counts"
    frames = int.from_bytes(m[info + 8:info + 12], "big")
    # The Info frame's length from its header (MPEG-1 Layer III), and the first frame after it.
    kbps = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320][m[tag + 2] >> 4]
    rate = [44100, 48000, 32000][(m[tag + 2] >> 2) & 3]
    first = tag + 144000 * kbps // rate + ((m[tag + 2] >> 1) & 1)
    assert m[first] == 0xFF and m[tag + 1] & 0xFE == 0xFA, "not an MPEG-1 Layer III Info frame"
    body = m[first:]
    copies = max(1, mp3_size // len(body))
    head = bytearray(m[tag:first])
    head[info - tag + 8:info - tag + 12] = (frames * copies).to_bytes(4, "big")
    head[info - tag + 12:info - tag + 16] = (len(head) + len(body) * copies).to_bytes(4, "big")
    # The LAME tag after the Xing fields, as the encoder closes it: the length and CRC-16 of
    # the whole stream, then the CRC-16 of the frame up to there.
    flags = int.from_bytes(m[info + 4:info + 8], "big")
    lame = info - tag + 8 + 4 * bool(flags & 1) + 4 * bool(flags & 2) + 100 * bool(flags & 4) + 4 * bool(flags & 8)
    table = []
    for v in range(256):
        for _ in range(8):
            v = (v >> 1) ^ 0xA001 if v & 1 else v >> 1
        table.append(v)
    def crc16(data, crc=0):
        for byte in data:
            crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF]
        return crc
    def apply(columns, crc):  # a map of CRC registers, linear over GF(2)
        out = 0
        for i in range(16):
            if crc >> i & 1:
                out ^= columns[i]
        return out
    # The CRC of the body repeated: each copy carries the CRC before it over its length in zeros.
    step = [(1 << i >> 8) ^ table[(1 << i) & 0xFF] for i in range(16)]
    over_body, n = [1 << i for i in range(16)], len(body)
    while n:
        if n & 1:
            over_body = [apply(step, c) for c in over_body]
        step = [apply(step, c) for c in step]
        n >>= 1
    music, body_crc = 0, crc16(body)
    for _ in range(copies):
        music = apply(over_body, music) ^ body_crc
    head[lame + 28:lame + 32] = (len(head) + len(body) * copies).to_bytes(4, "big")
    head[lame + 32:lame + 34] = music.to_bytes(2, "big")
    head[lame + 34:lame + 36] = crc16(head[:lame + 34]).to_bytes(2, "big")
    with open("damaged_header.mp3", "wb") as f:
        f.write(m[:tag] + head)
        for k in range(copies):
            f.write(body if k != copies // 2 else body[:len(body) // 2] + b"\x5a" * 1000 + body[len(body) // 2 + 1000:])
        f.truncate(f.tell() - 200)
    # Short recordings joined end to end, each whole with its own tag and Info header.
    m = open("clip_short.mp3", "rb").read()
    with open("joined.mp3", "wb") as f:
        f.write(m * max(1, mp3_size // len(m)))
PY
# The AVI: no index and a RIFF size of 0.
[ "$avi_mib" = 0 ] || python3 "$root/bench/lib/indexless_avi.py" clip.avi damaged.avi $((avi_mib << 20))

# The MP3 and AVI judges, run on the last output of each side before the next run (which
# clears them) and after the last one, outside the timed runs. An output that fails its judge
# fails the goal.
judge_mp3() {  # mp3val reads the stream and reports no fault
  [ -s "$1" ] && mp3val "$1" > judge.txt 2>&1 || return 1
  ! grep -v 'No supported tags' judge.txt | grep -q 'WARNING\|ERROR\|PROBLEM'
}
kept_mp3() { sed -n 's/.*: \([0-9]*\) MPEG frames.*/\1 frames/p' judge.txt | head -1; }
judge_avi() {  # ffprobe reads every packet without an error
  [ -s "$1" ] && ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 "$1" > judge.txt 2> judge.err &&
    [ ! -s judge.err ] && grep -q '^video,[1-9]' judge.txt
}
kept_avi() { tr '\n' ' ' < judge.txt | sed 's/ *$//'; }
media_output() {  # side: the file that side's run writes
  if [ "$1" = ours ]; then echo "out/${file%.*}.repaired.$kind"; else echo "out/peer.$kind"; fi
}
judge_last() {  # side
  [ -e "$1.last" ] || return 0
  rm -f "$1.last"
  if "judge_$kind" "$(media_output "$1")"; then
    eval "kept_$1=\"\$(kept_$kind)\""
  else
    paired_fail "$file: the output of $1 fails its judge"
  fi
}
media_prepare() {
  judge_last ours
  judge_last peer
  rm -rf out; mkdir out; cat "$file" > /dev/null
  # mp3val mends the file it is given: it gets its own copy, made outside its time.
  if [ "$1" = peer ] && [ "$kind" = mp3 ]; then cp "$file" out/peer.mp3; fi
  return 0
}
ours_media() {
  pin "$bench" repair "$file" --to out > vl.json || return 1
  grep -q '"outcome":"\(Repaired\|Recovered\|PartiallyRecovered\)"' vl.json && : > ours.last
}
# mp3val mends the stream; then its copy is flushed and decoded whole, as ours checks its own.
mp3val_peer() {
  pin mp3val out/peer.mp3 -f -nb -si > /dev/null && pin sync out/peer.mp3 &&
    pin ffmpeg -hide_banner -v error -i out/peer.mp3 -f null - 2> peer_check.err && [ ! -s peer_check.err ] && : > peer.last
}
remux_peer() { pin ffmpeg -hide_banner -loglevel error -y -i "$file" -c copy out/peer.avi && : > peer.last; }
# The remux, then the decode check ours makes of its copy (every keyframe and audio frame
# decoded and counted): the same work, done by the tools a user would chain for it. It worked
# only when the check printed no error.
checked_remux_peer() {
  pin ffmpeg -hide_banner -loglevel error -y -i "$file" -c copy out/peer.avi && pin sync out/peer.avi &&
    pin ffprobe -v error -skip_frame nokey -count_frames -show_entries stream=codec_type,nb_read_frames -of csv=p=0 \
      out/peer.avi > peer_check.txt 2> peer_check.err && [ ! -s peer_check.err ] && : > peer.last
}
media_case() {  # label peer_fn peer_label
  kept_ours=; kept_peer=
  PAIRED_PREPARE=media_prepare PAIRED_GROUP=${group:-$kind}
  paired "$file ($(stat -c %s "$file") bytes)$1" ours_media "$2" "$3"
  judge_last ours
  judge_last peer
  echo "{\"case\":\"$file, what each side kept\",\"ours\":\"$kept_ours\",\"peer\":\"$kept_peer\",\"load\":\"$(cut -d' ' -f1-3 /proc/loadavg)\"}"
}
if [ "$mp3_mib" != 0 ]; then
  file=damaged.mp3 kind=mp3 group=mp3
  media_case " (no VBR header)" mp3val_peer "mp3val -f + sync + ffmpeg decode"
  file=damaged_header.mp3 kind=mp3 group=mp3_header
  media_case " (Info header, ffmpeg's default)" mp3val_peer "mp3val -f + sync + ffmpeg decode"
  file=joined.mp3 kind=mp3 group=mp3_joined
  media_case " (2 s recordings joined, each with its tag)" mp3val_peer "mp3val -f + sync + ffmpeg decode"
  group=
fi
if [ "$avi_mib" != 0 ]; then
  file=damaged.avi kind=avi
  media_case " vs ffmpeg -c copy + decode check" checked_remux_peer "ffmpeg -c copy, then ffprobe's decode"
  PAIRED_REFERENCE=1 group=avi_remux
  media_case " vs ffmpeg -c copy" remux_peer "ffmpeg -c copy"
  PAIRED_REFERENCE= group=
fi
paired_summary 1.5 "each repair at most 1.5x the fastest peer whose output passes the same judge"
