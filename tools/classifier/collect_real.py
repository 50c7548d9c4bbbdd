#!/usr/bin/python3
"""Collects real files of each label from the Debian packages installed on this machine.

Usage: collect_real.py OUT_DIR [--jobs N] [--labels L1,L2]
  --labels  collect only these labels (their folders are made anew)

Writes OUT_DIR/<split>/<label>/<package>__<n>. Every sample is a file a package installed,
or a real tool's conversion of one (LibreOffice headless for the office formats from the
packages' own documents and tables, ImageMagick for image formats from the packages'
pictures, ffmpeg for sound formats from their recordings, the archivers over their
documentation). A sample belongs to the package of the file it comes from, and each
package lies in one split only, chosen by a hash of its name:

  train  what the model learns from
  calib  sets the softmax temperature (kept out of the training)
  test   held out, only for measuring

"other" holds what has none of the labels: executables and libraries, fonts, message
catalogues, compiled terminfo and time zones, GObject typelibs, random bytes.
Deterministic for a given machine's files (fixed seeds, sorted walks).
"""

import argparse
import concurrent.futures
import glob
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_data  # noqa: E402  (the Debian text finders)

# Samples per label and split at most, and per package and label at most.
CAPS = {"train": 220, "calib": 50, "test": 90}
PER_PACKAGE = 12
MAX_SIZE = 16 << 20


def split_of(package):
    h = hashlib.sha256(("vl-split/" + package).encode()).digest()[0]
    if h < 64:
        return "test"
    if h < 102:
        return "calib"
    return "train"


def package_map():
    owner = {}
    for path in sorted(glob.glob("/var/lib/dpkg/info/*.list")):
        pkg = os.path.basename(path)[:-5].split(":")[0]
        try:
            for line in open(path, encoding="utf-8", errors="replace"):
                line = line.rstrip("\n")
                if line and line not in owner:
                    owner[line] = pkg
        except OSError:
            continue
    return owner


OWNER = None


def owner_of(path):
    global OWNER
    if OWNER is None:
        OWNER = package_map()
    pkg = OWNER.get(path)
    if pkg is None:
        real = os.path.realpath(path)
        pkg = OWNER.get(real)
    return pkg


def run(args, timeout=120, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout, **kw)


def head(path, n=64):
    try:
        with open(path, "rb") as f:
            return f.read(n)
    except OSError:
        return b""


ROOTS = ["/usr/share", "/usr/lib", "/usr/bin", "/usr/sbin", "/etc", "/usr/include", "/usr/src"]


def files_by(suffixes=None, magic=None, roots=ROOTS, min_size=200, max_size=MAX_SIZE, predicate=None):
    """(package, path) of owned files with one of the suffixes (any when None) whose first bytes
    start with one of the magic prefixes (any when None)."""
    out = []
    seen = set()
    for root in roots:
        for path, size in make_data.walk(root):
            if path in seen or size < min_size or size > max_size:
                continue
            low = path.lower()
            if suffixes and not any(low.endswith(s) for s in suffixes):
                continue
            seen.add(path)
            out.append((path, magic, predicate))
    found = []
    for path, mg, pred in out:
        if mg and not any(head(path).startswith(m) for m in mg):
            continue
        if pred and not pred(path):
            continue
        pkg = owner_of(path)
        if pkg:
            found.append((pkg, path))
    return found


def spread(pairs, seed, per_package=PER_PACKAGE, caps=CAPS):
    """At most per_package files of each package, at most the cap of each split; by split."""
    rng = random.Random(seed)
    by_pkg = {}
    for pkg, path in pairs:
        by_pkg.setdefault(pkg, []).append(path)
    out = {s: [] for s in caps}
    for pkg in sorted(by_pkg):
        paths = sorted(by_pkg[pkg])
        rng.shuffle(paths)
        for p in paths[:per_package]:
            out[split_of(pkg)].append((pkg, p))
    for s in out:
        rng.shuffle(out[s])
        # Round robin over packages so that one package does not fill a split.
        seen, first, rest = {}, [], []
        for pkg, p in out[s]:
            seen[pkg] = seen.get(pkg, 0) + 1
            (first if seen[pkg] <= 3 else rest).append((pkg, p))
        out[s] = (first + rest)[:caps[s]]
    return out


class Writer:
    def __init__(self, out, wanted=None):
        self.out = out
        self.wanted = wanted
        self.count = {}
        self.digests = set()

    def put(self, split, label, pkg, data):
        if self.wanted is not None and label not in self.wanted:
            return False
        if not data or len(data) < 16:
            return False
        d = hashlib.sha256(data[:65536] + data[-65536:]).digest()
        if d in self.digests:
            return False
        key = (split, label)
        n = self.count.get(key, 0)
        if n >= CAPS[split]:
            return False
        self.digests.add(d)
        self.count[key] = n + 1
        path = os.path.join(self.out, split, label, f"{pkg}__{n:04d}")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return True


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------- conversions

def convert_one(task):
    """task: (kind, src, dst, args); returns dst when made."""
    kind, src, dst, args = task
    try:
        if kind == "im":
            run(["convert", src + "[0]"] + args + [dst], timeout=60)
        elif kind == "ff":
            run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-i", src, "-t", "20"] + args + [dst], timeout=120)
        elif kind == "cmd":
            run(args, timeout=120)
        return dst if os.path.exists(dst) and os.path.getsize(dst) > 0 else None
    except Exception:
        return None


def soffice_batch(task):
    """task: (profile, outdir, target, infilter, files); converts the files in one run."""
    profile, outdir, target, infilter, files = task
    os.makedirs(outdir, exist_ok=True)
    args = ["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--norestore"]
    if infilter:
        args.append(f"--infilter={infilter}")
    args += ["--convert-to", target, "--outdir", outdir] + files
    try:
        run(args, timeout=900)
    except Exception:
        pass
    return outdir


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--labels", default="")
    args = ap.parse_args()
    out = args.out
    wanted = set(args.labels.split(",")) if args.labels else None
    if wanted:
        for split in CAPS:
            for label in wanted:
                shutil.rmtree(os.path.join(out, split, label), ignore_errors=True)
    w = Writer(out, wanted)

    def want(*labels):
        return wanted is None or any(label in wanted for label in labels)
    work = tempfile.mkdtemp(prefix="vl-real-")
    pool = concurrent.futures.ProcessPoolExecutor(args.jobs)

    def take_files(label, pairs, seed, per_package=PER_PACKAGE):
        for split, items in spread(pairs, seed, per_package).items():
            for pkg, path in items:
                try:
                    w.put(split, label, pkg, read(path))
                except OSError:
                    pass

    # ---- files as installed
    print("finding files", file=sys.stderr)
    jpg = files_by([".jpg", ".jpeg"], [b"\xff\xd8\xff"])
    png = files_by([".png"], [b"\x89PNG"])
    big_png = [(k, p) for k, p in png if os.path.getsize(p) > 6000]
    gif = files_by([".gif"], [b"GIF8"])
    pdf = files_by([".pdf"], [b"%PDF"])
    wav = files_by([".wav"], [b"RIFF"])
    ogg = files_by([".ogg", ".oga"], [b"OggS"])
    take_files("jpeg", jpg, 1)
    take_files("png", png, 2, per_package=6)
    take_files("gif", gif, 3)
    take_files("bmp", files_by([".bmp"], [b"BM"]), 4)
    take_files("ico", files_by([".ico"], [b"\0\0\1\0"]), 5)
    take_files("tiff", files_by([".tif", ".tiff"], [b"II*\0", b"MM\0*"]), 6)
    take_files("pdf", pdf, 7, per_package=20)
    take_files("postscript", files_by([".ps", ".eps"], [b"%!PS"]), 8)
    take_files("wav", wav, 9)
    take_files("ogg", ogg, 10)
    take_files("flac", files_by([".flac"], [b"fLaC"]), 11)
    take_files("mp3", files_by([".mp3"], [b"ID3", b"\xff\xfb", b"\xff\xf3"]), 12)
    take_files("zip", files_by([".zip", ".jar", ".whl", ".egg"], [b"PK\3\4"]), 13, per_package=3)
    take_files("gzip", files_by([".gz"], [b"\x1f\x8b"], min_size=600), 14, per_package=2)
    take_files("bzip2", files_by([".bz2"], [b"BZh"]), 15)
    take_files("xz", files_by([".xz"], [b"\xfd7zXZ"]), 16)
    if want("sqlite"):
        take_files("sqlite", files_by(None, [b"SQLite format 3\0"], roots=["/usr/share", "/usr/lib", "/var/lib"],
                                      min_size=2048), 17)
    for ext, label in ((".odt", "odt"), (".ods", "ods"), (".odp", "odp"), (".docx", "docx"), (".xlsx", "xlsx"),
                       (".pptx", "pptx"), (".rtf", "rtf"), (".epub", "epub"), (".doc", "doc"), (".xls", "xls"),
                       (".ppt", "ppt")):
        magic = {".rtf": [b"{\\rtf"], ".doc": [b"\xd0\xcf\x11\xe0"], ".xls": [b"\xd0\xcf\x11\xe0"],
                 ".ppt": [b"\xd0\xcf\x11\xe0"]}.get(ext, [b"PK\3\4"])
        take_files(label, files_by([ext], magic), 18)

    # Text and code: Debian's own files, as make_data finds them, by package here.
    for label, finder in sorted(make_data.DEBIAN_SOURCES.items()):
        if not want(label):
            continue
        pairs = []
        for path, is_gz in finder():
            if is_gz or not path.usable():
                continue
            pkg = owner_of(path)
            if pkg:
                pairs.append((pkg, str(path)))
        take_files(label, pairs, 19, per_package=6)

    # None of the labels.
    def is_elf(p):
        return head(p, 4) == b"\x7fELF"
    other = []
    if want("other"):
        other += files_by(None, [b"\x7fELF"], roots=["/usr/bin", "/usr/sbin", "/usr/lib/x86_64-linux-gnu"], min_size=4096)
        other += files_by([".ttf", ".otf", ".pfb", ".ttc", ".woff", ".woff2"], None, roots=["/usr/share/fonts",
                                                                                          "/usr/share"])
        other += files_by([".mo"], [b"\xde\x12\x04\x95", b"\x95\x04\x12\xde"], roots=["/usr/share/locale"])
        other += files_by(None, [b"TZif"], roots=["/usr/share/zoneinfo"], min_size=100)
        other += files_by([".typelib"], None, roots=["/usr/lib/x86_64-linux-gnu/girepository-1.0"])
        other += files_by(None, [b"\x1a\x01", b"\x1e\x02"], roots=["/usr/share/terminfo", "/lib/terminfo"], min_size=100)
        other += files_by([".gresource", ".sf2", ".cat", ".bin"], None, roots=["/usr/share", "/usr/lib"], min_size=1024)
    take_files("other", other, 20, per_package=4)
    rng = random.Random(21)
    for split in CAPS if want("other") else ():
        for i in range(CAPS[split] // 6):
            w.put(split, "other", "random", bytes(rng.getrandbits(8) for _ in range(rng.choice([512, 4096, 30000,
                                                                                                  70000]))))

    # ---- conversions of real files by real tools
    tasks = []

    def plan(label, kind, sources, seed, ext, variants, per_package=4):
        # sources: (pkg, path); variants: lists of tool arguments, one drawn per sample.
        if not want(label):
            return
        rng = random.Random(seed)
        for split, items in spread(sources, seed, per_package).items():
            for i, (pkg, path) in enumerate(items):
                argv = rng.choice(variants)
                dst = os.path.join(work, "conv", label, split, f"{pkg}__{i:04d}{ext}")
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                if kind == "cmd":
                    tasks.append((label, split, pkg, ("cmd", path, dst, [a.replace("{src}", path).replace(
                        "{dst}", dst) for a in argv])))
                else:
                    tasks.append((label, split, pkg, (kind, path, dst, argv)))

    photos = jpg + big_png
    plan("jpeg", "im", big_png, 31, ".jpg", [["-quality", "80"], ["-quality", "92"], ["-quality", "70",
                                             "-interlace", "Plane"], ["-resize", "50%", "-quality", "85"]])
    plan("png", "im", jpg, 32, ".png", [["-resize", "50%"], []])
    plan("gif", "im", photos, 33, ".gif", [["-resize", "40%"], ["-colors", "64"]])
    plan("bmp", "im", photos, 34, ".bmp", [["-resize", "30%"], ["-resize", "30%", "-type", "TrueColor", "BMP3:"],
                                           ["-resize", "25%", "-colors", "256"]])
    plan("webp", "im", photos, 35, ".webp", [["-quality", "80"], ["-define", "webp:lossless=true"],
                                             ["-resize", "50%", "-quality", "60"]])
    # Uncompressed 16-bit pictures are mostly samples with no structure of their own: many of
    # them, from photographs and icons alike.
    # Cameras and editors leave an XMP packet, padded with spaces, at a TIFF's end.
    xmp = os.path.join(work, "packet.xmp")
    with open(xmp, "w") as f:
        f.write('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>\n<x:xmpmeta xmlns:x="adobe:ns:meta/">'
                '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" '
                'xmlns:tiff="http://ns.adobe.com/tiff/1.0/"><tiff:Orientation>1</tiff:Orientation>'
                '</rdf:Description></rdf:RDF></x:xmpmeta>\n' + (" " * 99 + "\n") * 24 + '<?xpacket end="w"?>')
    plan("tiff", "im", photos + png, 36, ".tif", [["-depth", "16"], ["-depth", "16", "-resize", "200%"],
                                                  ["-colorspace", "Gray", "-depth", "16"],
                                                  ["-colorspace", "Gray", "-depth", "16", "-resize", "50%"],
                                                  ["-profile", xmp, "-depth", "16"],
                                                  ["-profile", xmp, "-depth", "8", "-compress", "lzw"],["-depth", "16"], ["-depth", "16", "-compress", "lzw"],
                                            ["-depth", "16", "-compress", "zip"], ["-depth", "8"],
                                            ["-depth", "8", "-compress", "lzw"], ["-depth", "16", "-endian", "MSB"]],
         per_package=16)
    plan("psd", "im", photos, 37, ".psd", [[], ["-resize", "50%"], ["-depth", "16"]])
    plan("ico", "im", png, 38, ".ico", [["-resize", "32x32"], ["-resize", "48x48"], ["-define",
                                        "icon:auto-resize=64,48,32,16"], ["-resize", "256x256"]])
    sounds = wav + ogg
    plan("mp3", "ff", sounds, 41, ".mp3", [["-c:a", "libmp3lame", "-b:a", "128k"], ["-c:a", "libmp3lame", "-q:a", "4"],
                                           ["-c:a", "libmp3lame", "-b:a", "64k", "-ac", "1"]])
    plan("flac", "ff", sounds, 42, ".flac", [["-c:a", "flac"], ["-c:a", "flac", "-compression_level", "8"]])
    plan("wav", "ff", ogg, 43, ".wav", [["-c:a", "pcm_s16le"], ["-c:a", "pcm_s24le"]])
    plan("ogg", "ff", wav, 44, ".ogg", [["-c:a", "libvorbis"], ["-c:a", "libopus"]])
    plan("aac", "ff", sounds, 45, ".aac", [["-c:a", "aac", "-b:a", "128k"]])
    plan("m4a", "ff", sounds, 46, ".m4a", [["-c:a", "aac", "-b:a", "96k"]])
    plan("aiff", "ff", sounds, 47, ".aiff", [["-c:a", "pcm_s16be"]])
    # Archives over a package's documentation folder.
    docdirs = []
    for d in sorted(glob.glob("/usr/share/doc/*")) if want("zip", "tar", "7z", "iso", "cab") else ():
        if os.path.isdir(d) and not os.path.islink(d):
            pkg = os.path.basename(d)
            if sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(d) for f in fs
                   if os.path.isfile(os.path.join(r, f))) > 3000:
                docdirs.append((pkg, d))
    plan("zip", "cmd", docdirs, 51, ".zip", [["zip", "-qr", "-y", "{dst}", "{src}"], ["zip", "-qr9", "{dst}", "{src}"]])
    plan("tar", "cmd", docdirs, 52, ".tar", [["tar", "-cf", "{dst}", "{src}"],
                                             ["tar", "--format=gnu", "-cf", "{dst}", "{src}"]])
    plan("7z", "cmd", docdirs, 53, ".7z", [["7z", "a", "-bd", "{dst}", "{src}"], ["7z", "a", "-bd", "-mx=9", "{dst}",
                                                                                 "{src}"]])
    plan("iso", "cmd", docdirs, 54, ".iso", [["genisoimage", "-quiet", "-R", "-J", "-o", "{dst}", "{src}"]],
         per_package=1)
    plan("cab", "cmd", docdirs, 55, ".cab", [["sh", "-c", "cd {src} && find . -maxdepth 1 -type f -print0 | "
                                                          "xargs -0 gcab -c -z {dst}"]], per_package=1)
    bigtext = [] if not want("bzip2", "xz", "gzip") else [(k, p) for k, p in files_by(None, None, roots=["/usr/share/doc", "/usr/share/common-licenses",
                                                               "/usr/include"], min_size=3000)
               if not p.endswith((".gz", ".xz", ".bz2"))]
    plan("bzip2", "cmd", bigtext, 56, ".bz2", [["sh", "-c", "bzip2 -c {src} > {dst}"],
                                               ["sh", "-c", "bzip2 -1 -c {src} > {dst}"]], per_package=2)
    plan("xz", "cmd", bigtext, 57, ".xz", [["sh", "-c", "xz -c {src} > {dst}"],
                                           ["sh", "-c", "xz -1 -c {src} > {dst}"]], per_package=2)
    plan("gzip", "cmd", bigtext, 58, ".gz", [["sh", "-c", "gzip -9 -c {src} > {dst}"]], per_package=2)
    htmls = [] if not want("epub", "doc", "docx", "odt") else files_by([".html", ".htm"], None, roots=["/usr/share/doc"], min_size=2000, max_size=400000)
    plan("epub", "cmd", htmls, 59, ".epub", [["pandoc", "-f", "html", "-t", "epub", "-o", "{dst}", "{src}"]])
    print(f"{len(tasks)} conversions", file=sys.stderr)
    for (label, split, pkg, _), dst in zip(tasks, pool.map(convert_one, [t[3] for t in tasks], chunksize=4)):
        if dst:
            try:
                w.put(split, label, pkg, read(dst))
            except OSError:
                pass

    # ---- office documents by LibreOffice from the packages' own documents and tables
    texts = []
    for d in sorted(glob.glob("/usr/share/doc/*")):
        pkg = os.path.basename(d)
        for name in ("copyright", "README", "NEWS", "AUTHORS", "README.Debian", "TODO"):
            p = os.path.join(d, name)
            if os.path.isfile(p) and not os.path.islink(p) and 800 < os.path.getsize(p) < 300000 and \
                    make_data.is_utf8_text(p) and owner_of(p):
                texts.append((owner_of(p), p))
    # Tables: the packages' own CSV files, and each package's list of files with sizes and sums.
    tables = []
    tdir = os.path.join(work, "tables")
    os.makedirs(tdir, exist_ok=True)
    for pkg, p in files_by([".csv"], None, min_size=300, max_size=2 << 20, predicate=make_data.is_utf8_text):
        tables.append((pkg, p))
    for sums in sorted(glob.glob("/var/lib/dpkg/info/*.md5sums")):
        pkg = os.path.basename(sums)[:-8].split(":")[0]
        rows = []
        for line in open(sums, encoding="utf-8", errors="replace"):
            parts = line.rstrip("\n").split("  ", 1)
            if len(parts) == 2:
                path = "/" + parts[1]
                size = os.path.getsize(path) if os.path.isfile(path) else 0
                rows.append(f'"{parts[1]}",{size},{parts[0]}')
            if len(rows) >= 400:
                break
        if len(rows) >= 5:
            p = os.path.join(tdir, pkg + ".csv")
            with open(p, "w") as f:
                f.write("path,size,md5\n" + "\n".join(rows) + "\n")
            tables.append((pkg, p))

    jobs = []  # (label, profile dir, outdir, target, infilter, [(split, pkg, src copy)])
    profiles = [os.path.join(work, f"profile{i}") for i in range(args.jobs)]

    def office(label, sources, seed, target, infilter, ext_in):
        if not want(label):
            return
        rng = random.Random(seed)
        picked = []
        for split, items in spread(sources, seed, per_package=1).items():
            for i, (pkg, path) in enumerate(items):
                picked.append((split, pkg, path, i))
        rng.shuffle(picked)
        indir = os.path.join(work, "office-in", label)
        os.makedirs(indir, exist_ok=True)
        names = []
        for split, pkg, path, i in picked:
            name = f"{split}__{pkg}__{i:04d}{ext_in}"
            shutil.copyfile(path, os.path.join(indir, name))
            names.append(os.path.join(indir, name))
        chunk = max(1, (len(names) + 1) // 2)
        for k in range(0, len(names), chunk):
            jobs.append((label, os.path.join(work, "office-out", label, str(k)), target, infilter, names[k:k + chunk]))

    office("doc", texts, 61, "doc:MS Word 97", None, ".txt")
    office("docx", texts, 62, "docx:MS Word 2007 XML", None, ".txt")
    office("odt", texts, 63, "odt", None, ".txt")
    office("rtf", texts, 64, "rtf", None, ".txt")
    office("pdf", texts, 65, "pdf:writer_pdf_Export", None, ".txt")
    office("doc", htmls, 66, "doc:MS Word 97", "HTML (StarWriter)", ".html")
    office("docx", htmls, 67, "docx:MS Word 2007 XML", "HTML (StarWriter)", ".html")
    office("odt", htmls, 68, "odt", "HTML (StarWriter)", ".html")
    office("xls", tables, 71, "xls:MS Excel 97", "CSV:44,34,76", ".csv")
    office("xlsx", tables, 72, "xlsx:Calc MS Excel 2007 XML", "CSV:44,34,76", ".csv")
    office("ods", tables, 73, "ods", "CSV:44,34,76", ".csv")
    print(f"{len(jobs)} office runs", file=sys.stderr)

    def harvest(results):
        for (label, outdir, *_rest) in results:
            for name in sorted(os.listdir(outdir)) if os.path.isdir(outdir) else []:
                split, pkg, _ = name.split("__", 2)
                try:
                    w.put(split, label, pkg, read(os.path.join(outdir, name)))
                except OSError:
                    pass

    def run_office(batch):
        done = []
        with concurrent.futures.ThreadPoolExecutor(len(profiles)) as tp:
            futures = []
            for i, (label, outdir, target, infilter, files) in enumerate(batch):
                futures.append(tp.submit(soffice_batch, (profiles[i % len(profiles)] + f"-{i}", outdir, target,
                                                         infilter, files)))
            for f, job in zip(futures, batch):
                f.result()
                done.append(job)
        return done

    if jobs:
        harvest(run_office(jobs))
    # Presentations: the documents' PDFs (made above) imported into Impress, and its templates.
    pdf_made = []
    for outdir in sorted(glob.glob(os.path.join(work, "office-out", "pdf", "*"))):
        for name in sorted(os.listdir(outdir)):
            split, pkg, _ = name.split("__", 2)
            pdf_made.append((split, pkg, os.path.join(outdir, name)))
    jobs = []
    for label, target, seed in (("ppt", "ppt:MS PowerPoint 97", 81), ("pptx", "pptx:Impress MS PowerPoint 2007 XML", 82),
                                ("odp", "odp", 83)):
        if not want(label):
            continue
        rng = random.Random(seed)
        chosen = list(pdf_made)
        rng.shuffle(chosen)
        indir = os.path.join(work, "impress-in", label)
        os.makedirs(indir, exist_ok=True)
        names = []
        for split, pkg, path in chosen[:300]:
            name = f"{split}__{pkg}__{len(names):04d}.pdf"
            shutil.copyfile(path, os.path.join(indir, name))
            names.append(os.path.join(indir, name))
        chunk = max(1, (len(names) + 1) // 2)
        for k in range(0, len(names), chunk):
            jobs.append((label, os.path.join(work, "office-out", label, str(k)), target, "impress_pdf_import",
                         names[k:k + chunk]))
    templates = [(owner_of(p) or "libreoffice-common", p) for p in
                 sorted(glob.glob("/usr/lib/libreoffice/share/template/**/*.otp", recursive=True))]
    for label, target in (("ppt", "ppt:MS PowerPoint 97"), ("pptx", "pptx:Impress MS PowerPoint 2007 XML"),
                          ("odp", "odp")):
        if not want(label):
            continue
        indir = os.path.join(work, "tpl-in", label)
        os.makedirs(indir, exist_ok=True)
        names = []
        for i, (pkg, p) in enumerate(templates):
            name = f"{split_of(pkg)}__{pkg}__t{i:03d}.otp"
            shutil.copyfile(p, os.path.join(indir, name))
            names.append(os.path.join(indir, name))
        if names:
            jobs.append((label, os.path.join(work, "office-out", label, "t"), target, None, names))
    print(f"{len(jobs)} impress runs", file=sys.stderr)
    if jobs:
        harvest(run_office(jobs))
    pool.shutdown()
    shutil.rmtree(work, ignore_errors=True)
    for (split, label), n in sorted(w.count.items()):
        print(f"{split} {label} {n}")


if __name__ == "__main__":
    main()
