#!/usr/bin/python3
"""Builds the content classifier's labelled samples on this machine.

Every sample is either made by a real tool (ImageMagick, ffmpeg, Ghostscript, pandoc,
zip, 7z, gzip, bzip2, xz, tar, gcab, genisoimage, qemu-img, sqlite3, openpyxl, odfpy,
Python's email package) or taken from Debian's own files (documentation, headers, scripts,
data files). Two splits are made with different seeds, settings and contents:

  train  what the model learns from
  test   held out: other sizes, qualities, codecs and files, only for measuring

Usage: make_data.py OUT_DIR [--per-label N] [--jobs N]
Writes OUT_DIR/<split>/<label>/<n>.<ext>. Deterministic for a given machine's files.
"""

import argparse
import concurrent.futures
import email.message
import gzip
import hashlib
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile

SPLITS = {"train": 1, "test": 2}


def run(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def file_split(path):
    # Debian's files go to one split only, by a hash of their path (about one in four is held out).
    h = hashlib.sha256(path.encode()).digest()[0]
    return "test" if h < 64 else "train"


# ---------------------------------------------------------------- Debian's own files

_WALKS = {}


def walk(root):
    # Every regular file under root with its size, walked once per process.
    if root not in _WALKS:
        found = []
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(dirnames)
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                try:
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    found.append((path, os.path.getsize(path)))
                except OSError:
                    continue
        _WALKS[root] = found
    return _WALKS[root]


def find_files(roots, suffixes=None, predicate=None, min_size=300, max_size=8 << 20):
    out = []
    seen = set()
    for root in roots:
        for path, size in walk(root):
            if path in seen or size < min_size or size > max_size:
                continue
            if suffixes and not any(path.endswith(s) for s in suffixes):
                continue
            seen.add(path)
            out.append(Candidate(path, predicate))
    return out


class Candidate(str):
    # A path whose check (reading the file) runs only when the sample is drawn.
    def __new__(cls, path, predicate):
        obj = str.__new__(cls, path)
        obj.predicate = predicate
        return obj

    def usable(self):
        return self.predicate is None or self.predicate(str(self))


def starts_with(prefixes):
    def check(path):
        try:
            with open(path, "rb") as f:
                head = f.read(64)
        except OSError:
            return False
        return any(head.startswith(p) for p in prefixes)
    return check


def is_utf8_text(path):
    try:
        with open(path, "rb") as f:
            data = f.read(65536)
        data.decode("utf-8")
        return b"\0" not in data
    except (OSError, UnicodeDecodeError):
        return False


def both(*preds):
    return lambda p: all(q(p) for q in preds)


def shell_script(path):
    return starts_with([b"#!/bin/sh", b"#!/bin/bash", b"#! /bin/sh", b"#!/usr/bin/env bash", b"#!/usr/bin/env sh",
                        b"#! /bin/bash"])(path)


def gz_text(path):
    try:
        with gzip.open(path) as f:
            data = f.read(1 << 20)
        data.decode("utf-8")
        return len(data) > 300
    except Exception:
        return False


DEBIAN_SOURCES = {
    "txt": lambda: [(p, False) for p in find_files(["/usr/share/doc"], predicate=lambda p: os.path.basename(p) in (
        "copyright", "README", "AUTHORS", "THANKS", "NEWS", "TODO", "README.Debian", "CREDITS") and is_utf8_text(p))]
        + [(p, True) for p in find_files(["/usr/share/doc"], suffixes=["changelog.Debian.gz", "changelog.gz"],
                                         predicate=gz_text)],
    "csv": lambda: [(p, False) for p in find_files(["/usr/share", "/usr/lib/python3"], suffixes=[".csv"],
                                                   predicate=is_utf8_text)],
    "xml": lambda: [(p, False) for p in find_files(["/usr/share/mime", "/usr/share/xml", "/etc", "/usr/share/dbus-1",
                                                    "/usr/share/polkit-1", "/usr/share/fontconfig", "/usr/share/gtk-doc",
                                                    "/usr/share/metainfo", "/usr/share/glib-2.0", "/usr/share/doc"],
                                                   suffixes=[".xml", ".conf", ".policy", ".xsd", ".gir"],
                                                   predicate=both(starts_with([b"<?xml", b"<!DOCTYPE", b"<fontconfig",
                                                                               b"<!--", b"<schema"]), is_utf8_text))],
    "json": lambda: [(p, False) for p in find_files(["/usr/share", "/usr/lib"], suffixes=[".json"],
                                                    predicate=both(starts_with([b"{", b"[", b"\n{", b" "]),
                                                                   is_utf8_text))],
    "html": lambda: [(p, False) for p in find_files(["/usr/share/doc", "/usr/share"], suffixes=[".html", ".htm"],
                                                    predicate=is_utf8_text)],
    "yaml": lambda: [(p, False) for p in find_files(["/usr/share", "/usr/lib", "/etc"], suffixes=[".yaml", ".yml"],
                                                    predicate=is_utf8_text)],
    "markdown": lambda: [(p, False) for p in find_files(["/usr/share/doc", "/usr/lib", "/usr/share"], suffixes=[".md"],
                                                        predicate=is_utf8_text)],
    "ini": lambda: [(p, False) for p in find_files(["/usr/share", "/etc", "/usr/lib"], suffixes=[".ini"],
                                                   predicate=is_utf8_text)]
        + [(p, False) for p in find_files(["/lib/systemd/system"], suffixes=[".service", ".socket", ".timer"],
                                          predicate=is_utf8_text, min_size=400)],
    "c": lambda: [(p, False) for p in find_files(["/usr/share", "/usr/lib", "/usr/src"], suffixes=[".c"],
                                                 predicate=is_utf8_text)]
        + [(p, False) for p in find_files(["/usr/include"], suffixes=[".h"], predicate=is_utf8_text, min_size=2000)
           if "/c++/" not in p],
    "cpp": lambda: [(p, False) for p in find_files(["/usr/include", "/usr/share", "/usr/lib", "/usr/src"],
                                                   suffixes=[".cc", ".cpp", ".hpp", ".cxx"], predicate=is_utf8_text)],
    "css": lambda: [(p, False) for p in find_files(["/usr/share", "/usr/lib"], suffixes=[".css"],
                                                   predicate=is_utf8_text)],
    "sql": lambda: [(p, False) for p in find_files(["/usr/share", "/usr/lib"], suffixes=[".sql"],
                                                   predicate=is_utf8_text)],
    "shell": lambda: [(p, False) for p in find_files(["/usr/bin", "/usr/sbin", "/etc/init.d", "/usr/share", "/usr/lib"],
                                                     predicate=both(shell_script, is_utf8_text))],
    "python": lambda: [(p, False) for p in find_files(["/usr/lib/python3", "/usr/share"], suffixes=[".py"],
                                                      predicate=is_utf8_text, min_size=1000)],
    "javascript": lambda: [(p, False) for p in find_files(["/usr/share/javascript", "/usr/share/nodejs",
                                                           "/usr/lib/node_modules"], suffixes=[".js"],
                                                          predicate=is_utf8_text, min_size=1000)],
    "postscript": lambda: [(p, False) for p in find_files(["/usr/share"], suffixes=[".ps", ".eps"],
                                                          predicate=starts_with([b"%!PS"]))],
}


_FOUND = {}


def debian_samples(label, split, count, seed):
    if label not in _FOUND:
        _FOUND[label] = DEBIAN_SOURCES[label]()
    files = [(p, gz) for (p, gz) in _FOUND[label] if file_split(p) == split]
    rng = random.Random(seed)
    rng.shuffle(files)
    out = []
    seen = set()
    for path, is_gz in files:
        if len(out) >= count:
            break
        if not path.usable():
            continue
        try:
            data = gzip.open(path).read() if is_gz else open(path, "rb").read()
        except Exception:
            continue
        digest = hashlib.sha256(data[:65536]).digest()
        if digest in seen:
            continue
        seen.add(digest)
        out.append(data)
    return out


# ---------------------------------------------------------------- made by tools

WORDS = None


def words():
    global WORDS
    if WORDS is None:
        text = b""
        for path in sorted(p for p in find_files(["/usr/share/doc"], suffixes=["/copyright"]))[:200]:
            text += open(path, "rb").read()
        WORDS = sorted(set(w for w in text.decode("utf-8", "replace").split() if w.isalpha() and 2 < len(w) < 12))
    return WORDS


def sentence(rng, n):
    w = words()
    return " ".join(rng.choice(w) for _ in range(n))


def markdown_doc(rng):
    parts = []
    for s in range(rng.randint(2, 6)):
        parts.append("# " + sentence(rng, rng.randint(1, 4)).title())
        for _ in range(rng.randint(1, 4)):
            parts.append(sentence(rng, rng.randint(20, 80)) + ".")
        if rng.random() < 0.5:
            parts.append("\n".join("- " + sentence(rng, rng.randint(2, 8)) for _ in range(rng.randint(2, 6))))
    return "\n\n".join(parts) + "\n"


def image_source(rng, split):
    if split == "train":
        w, h = rng.choice([(64, 64), (120, 90), (200, 150), (320, 240), (256, 256), (400, 300)])
        src = rng.choice(["plasma:", "gradient:red-blue", "gradient:white-black", "plasma:fractal", "rose:", "logo:"])
    else:
        w, h = rng.choice([(96, 128), (150, 150), (500, 200), (333, 222), (48, 48), (640, 360)])
        src = rng.choice(["plasma:green-yellow", "gradient:orange-purple", "xc:gray", "pattern:checkerboard",
                          "wizard:", "netscape:", "granite:"])
    args = ["-seed", str(rng.randint(1, 10 ** 6)), "-size", f"{w}x{h}", src, "-resize", f"{w}x{h}!"]
    if src.startswith("xc:") or rng.random() < 0.3:
        args += ["+noise", rng.choice(["Gaussian", "Impulse", "Uniform"])]
    return args


def make_image(label, rng, split, tmp):
    ext = {"jpeg": "jpg", "png": "png", "gif": "gif", "bmp": "bmp", "webp": "webp", "tiff": "tif", "psd": "psd",
           "ico": "ico"}[label]
    out = os.path.join(tmp, "out." + ext)
    args = ["convert"] + image_source(rng, split)
    if label == "jpeg":
        args += ["-quality", str(rng.randint(40, 95) if split == "train" else rng.choice([30, 97, 100]))]
        if rng.random() < 0.3:
            args += ["-interlace", "Plane"]
    elif label == "webp":
        args += ["-quality", str(rng.randint(30, 95))]
        if split == "test" and rng.random() < 0.4:
            args += ["-define", "webp:lossless=true"]
    elif label == "tiff":
        args += ["-compress", rng.choice(["None", "LZW", "Zip"] if split == "train" else ["JPEG", "None", "LZW"])]
    elif label == "gif":
        args += ["-colors", str(rng.choice([16, 64, 256]))]
    elif label == "ico":
        args += ["-resize", rng.choice(["16x16", "32x32", "48x48", "64x64"] if split == "train" else ["24x24", "128x128"])]
    elif label == "bmp" and rng.random() < 0.3:
        args += ["-type", "Palette"]
    args.append(out)
    run(args)
    return open(out, "rb").read()


def ps_program(rng, pages):
    lines = ["%!PS"]
    for _ in range(pages):
        lines.append(f"/Helvetica findfont {rng.randint(8, 16)} scalefont setfont")
        y = 760
        while y > 60:
            lines.append(f"{rng.randint(40, 80)} {y} moveto ({sentence(rng, rng.randint(4, 12))}) show")
            y -= rng.randint(14, 30)
        for _ in range(rng.randint(0, 4)):
            lines.append(f"{rng.random():.2f} {rng.random():.2f} {rng.random():.2f} setrgbcolor "
                         f"{rng.randint(50, 400)} {rng.randint(50, 600)} {rng.randint(20, 200)} {rng.randint(20, 200)} "
                         "rectfill 0 setgray")
        lines.append("showpage")
    return "\n".join(lines) + "\n"


def make_gs(label, rng, split, tmp):
    src = os.path.join(tmp, "in.ps")
    open(src, "w").write(ps_program(rng, rng.randint(1, 4)))
    out = os.path.join(tmp, "out")
    device = "pdfwrite" if label == "pdf" else "ps2write"
    args = ["gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", f"-sDEVICE={device}", f"-sOutputFile={out}"]
    if label == "pdf" and split == "test":
        args.append(rng.choice(["-dCompatibilityLevel=1.4", "-dPDFSETTINGS=/screen", "-dCompatibilityLevel=1.7"]))
    run(args + [src])
    return open(out, "rb").read()


def make_pandoc(label, rng, split, tmp):
    src = os.path.join(tmp, "in.md")
    open(src, "w").write(markdown_doc(rng))
    ext = {"docx": "docx", "odt": "odt", "epub": "epub", "rtf": "rtf", "pptx": "pptx"}[label]
    out = os.path.join(tmp, "out." + ext)
    args = ["pandoc", src, "-o", out]
    if label == "rtf":
        args.append("-s")
    if label == "epub":
        args += ["--metadata", f"title={sentence(rng, 3)}"]
    run(args)
    return open(out, "rb").read()


def make_xlsx(rng, split, tmp):
    import openpyxl
    wb = openpyxl.Workbook()
    for s in range(rng.randint(1, 3)):
        ws = wb.active if s == 0 else wb.create_sheet(sentence(rng, 1)[:20])
        for r in range(rng.randint(5, 80)):
            ws.append([rng.choice([rng.randint(0, 10 ** 6), round(rng.random() * 1000, 3), sentence(rng, 2)])
                       for _ in range(rng.randint(2, 8))])
    out = os.path.join(tmp, "out.xlsx")
    wb.save(out)
    return open(out, "rb").read()


def make_odf(label, rng, split, tmp):
    from odf.opendocument import OpenDocumentSpreadsheet, OpenDocumentPresentation
    from odf.table import Table, TableRow, TableCell
    from odf.text import P
    from odf.draw import Page, Frame, TextBox
    from odf.style import MasterPage, PageLayout
    if label == "ods":
        doc = OpenDocumentSpreadsheet()
        table = Table(name=sentence(rng, 1))
        for r in range(rng.randint(5, 60)):
            row = TableRow()
            for c in range(rng.randint(2, 6)):
                cell = TableCell()
                cell.addElement(P(text=sentence(rng, rng.randint(1, 3))))
                row.addElement(cell)
            table.addElement(row)
        doc.spreadsheet.addElement(table)
    else:
        doc = OpenDocumentPresentation()
        layout = PageLayout(name="PL")
        doc.automaticstyles.addElement(layout)
        master = MasterPage(name="Default", pagelayoutname=layout)
        doc.masterstyles.addElement(master)
        for _ in range(rng.randint(1, 6)):
            page = Page(masterpagename=master)
            frame = Frame(width="20cm", height="10cm", x="2cm", y="2cm")
            box = TextBox()
            for _ in range(rng.randint(1, 5)):
                box.addElement(P(text=sentence(rng, rng.randint(3, 12))))
            frame.addElement(box)
            page.addElement(frame)
            doc.presentation.addElement(page)
    out = os.path.join(tmp, "out." + label)
    doc.save(out)
    return open(out, "rb").read()


def payload_files(rng, tmp, count):
    # A few of Debian's text files and some binary bytes to put into archives.
    pool = DEBIAN_POOL()
    paths = []
    for i in range(count):
        dst = os.path.join(tmp, "payload", f"{sentence(rng, 1)}_{i}" + rng.choice([".txt", ".dat", ".md", ""]))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if rng.random() < 0.7:
            data = open(rng.choice(pool), "rb").read()[:rng.randint(2000, 200000)]
        else:
            data = rng.randbytes(rng.randint(500, 50000))
        open(dst, "wb").write(data)
        paths.append(dst)
    return paths


_POOL = None


def DEBIAN_POOL():
    global _POOL
    if _POOL is None:
        _POOL = [str(p) for p in sorted(find_files(["/usr/share/doc", "/usr/include"],
                                                   suffixes=["copyright", ".h", "README"], min_size=2000))[:3000]]
    return _POOL


def make_archive(label, rng, split, tmp):
    files = payload_files(rng, tmp, rng.randint(1, 6))
    single = files[0]
    out = os.path.join(tmp, "out")
    level = str(rng.randint(1, 9))
    if label == "zip":
        run(["zip", "-q", "-j", f"-{rng.choice(['0', '1', '6', '9'])}", out + ".zip"] + files)
        out += ".zip"
    elif label == "7z":
        run(["7z", "a", "-bd", f"-mx={rng.choice([1, 5, 9])}", out + ".7z"] + files)
        out += ".7z"
    elif label == "gzip":
        run(["sh", "-c", f'gzip -{level} -c "$1" > "$2"', "sh", single, out])
    elif label == "bzip2":
        run(["sh", "-c", f'bzip2 -{level} -c "$1" > "$2"', "sh", single, out])
    elif label == "xz":
        run(["sh", "-c", f'xz -{rng.randint(0, 6)} -c "$1" > "$2"', "sh", single, out])
    elif label == "tar":
        run(["tar", "-cf", out, "-C", os.path.join(tmp, "payload"), "."] +
            (["--format=gnu"] if rng.random() < 0.5 else ["--format=pax"]))
    elif label == "cab":
        args = ["gcab", "-c", "-n", out] + files
        if rng.random() < 0.5:
            args.insert(2, "-z")
        run(args)
    elif label == "iso":
        run(["genisoimage", "-quiet", "-o", out, "-V", sentence(rng, 1)[:16].upper()] +
            (["-R", "-J"] if rng.random() < 0.6 else []) + [os.path.join(tmp, "payload")])
    return open(out, "rb").read()


def make_disk(label, rng, split, tmp):
    raw = os.path.join(tmp, "raw.img")
    size = rng.choice([1, 2, 4]) << 20
    buf = bytearray(size)
    for f in payload_files(rng, tmp, rng.randint(0, 3)):
        data = open(f, "rb").read()
        at = rng.randrange(0, size - len(data)) // 512 * 512 if len(data) < size else 0
        buf[at:at + len(data)] = data[:size - at]
    open(raw, "wb").write(buf)
    out = os.path.join(tmp, "out")
    fmt = {"vhd": "vpc", "vhdx": "vhdx", "vmdk": "vmdk"}[label]
    opts = []
    if label == "vmdk" and split == "test":
        opts = ["-o", "subformat=streamOptimized"]
    if label == "vhd" and rng.random() < 0.3:
        opts = ["-o", "subformat=fixed"]
    run(["qemu-img", "convert", "-O", fmt] + opts + [raw, out])
    return open(out, "rb").read()


MEDIA = {
    # label: (train choices, test choices), each (extension, extra ffmpeg arguments, has video)
    "mp4": ([("mp4", ["-c:v", "libx264", "-c:a", "aac"], True),
             ("mp4", ["-c:v", "mpeg4", "-q:v", "5", "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart"], True)],
            [("mp4", ["-c:v", "mpeg4", "-c:a", "aac", "-movflags", "+faststart"], True)]),
    "quicktime": ([("mov", ["-c:v", "mjpeg", "-c:a", "pcm_s16le"], True), ("mov", ["-c:v", "libx264", "-c:a", "aac"], True)],
                  [("mov", ["-c:v", "mpeg4", "-c:a", "aac"], True)]),
    "avi": ([("avi", ["-c:v", "mpeg4", "-c:a", "libmp3lame"], True)],
            [("avi", ["-c:v", "mjpeg", "-c:a", "pcm_s16le"], True)]),
    "mkv": ([("mkv", ["-c:v", "libx264", "-c:a", "libvorbis"], True)],
            [("mkv", ["-c:v", "mpeg4", "-c:a", "flac"], True)]),
    "webm": ([("webm", ["-c:v", "libvpx", "-c:a", "libvorbis"], True)],
             [("webm", ["-c:v", "libvpx", "-c:a", "libopus", "-ar", "48000"], True)]),
    "flv": ([("flv", ["-c:v", "flv", "-c:a", "libmp3lame", "-ar", "44100"], True)],
            [("flv", ["-c:v", "libx264", "-c:a", "aac"], True)]),
    "mpegts": ([("ts", ["-c:v", "libx264", "-c:a", "aac", "-f", "mpegts"], True)],
               [("ts", ["-c:v", "mpeg4", "-c:a", "mp2", "-f", "mpegts"], True)]),
    "asf": ([("wmv", ["-c:v", "wmv2", "-c:a", "wmav2", "-f", "asf"], True)],
            [("wma", ["-c:a", "wmav2", "-f", "asf"], False)]),
    "3gp": ([("3gp", ["-c:v", "libx264", "-c:a", "aac", "-ac", "1", "-ar", "16000", "-f", "3gp"], True),
             ("3gp", ["-c:v", "mpeg4", "-q:v", "6", "-c:a", "aac", "-ac", "1", "-ar", "11025", "-f", "3gp"], True)],
            [("3gp", ["-c:v", "mpeg4", "-c:a", "aac", "-ac", "1", "-ar", "8000", "-f", "3gp"], True)]),
    "mp3": ([("mp3", ["-c:a", "libmp3lame"], False)], [("mp3", ["-c:a", "libmp3lame", "-q:a", "7"], False)]),
    "wav": ([("wav", ["-c:a", "pcm_s16le"], False)], [("wav", ["-c:a", "pcm_u8"], False)]),
    "flac": ([("flac", ["-c:a", "flac"], False)], [("flac", ["-c:a", "flac", "-compression_level", "12"], False)]),
    "ogg": ([("ogg", ["-c:a", "libvorbis"], False), ("ogg", ["-c:a", "libopus", "-b:a", "48k"], False)], [("ogg", ["-c:a", "libopus", "-ar", "48000"], False)]),
    "aac": ([("aac", ["-c:a", "aac", "-f", "adts"], False)], [("aac", ["-c:a", "aac", "-b:a", "64k", "-f", "adts"], False)]),
    "aiff": ([("aiff", ["-c:a", "pcm_s16be", "-f", "aiff"], False)], [("aiff", ["-f", "aiff"], False)]),
    "m4a": ([("m4a", ["-c:a", "aac", "-f", "ipod"], False)], [("m4a", ["-c:a", "aac", "-b:a", "96k", "-f", "ipod"], False)]),
}


def make_media(label, rng, split, tmp):
    ext, extra, video = rng.choice(MEDIA[label][0 if split == "train" else 1])
    dur = rng.choice([1, 2, 3]) if split == "train" else rng.choice([1.5, 4])
    freq = rng.randint(200, 2000)
    audio = rng.choice([f"sine=frequency={freq}:duration={dur}", f"anoisesrc=d={dur}:c=pink:a=0.{rng.randint(1, 9)}"])
    args = ["ffmpeg", "-nostdin", "-y", "-loglevel", "error"]
    if video:
        size = rng.choice(["160x120", "320x240"] if split == "train" else ["176x144", "352x288"])
        src = rng.choice(["testsrc", "mandelbrot", "smptebars"] if split == "train" else ["testsrc2", "rgbtestsrc",
                                                                                         "cellauto"])
        vsrc = f"{src}=size={size}:rate={rng.choice([10, 15, 25])}" if src != "cellauto" else \
            f"cellauto=size={size}:rate=10:rule={rng.randint(1, 255)}"
        args += ["-f", "lavfi", "-i", vsrc]
    args += ["-f", "lavfi", "-i", audio, "-t", str(dur)]
    if rng.random() < 0.5:
        args += ["-metadata", f"title={sentence(rng, 3)}"]
    out = os.path.join(tmp, "out." + ext)
    run(args + extra + [out])
    return open(out, "rb").read()


def make_sqlite(rng, split, tmp):
    out = os.path.join(tmp, "out.db")
    stmts = [f"PRAGMA page_size={rng.choice([1024, 4096] if split == 'train' else [2048, 8192])};"]
    for t in range(rng.randint(1, 4)):
        stmts.append(f"CREATE TABLE t{t}(id INTEGER PRIMARY KEY, name TEXT, value REAL, note TEXT);")
        for r in range(rng.randint(5, 200)):
            stmts.append(f"INSERT INTO t{t}(name,value,note) VALUES('{sentence(rng, 1)}',{rng.random() * 100:.3f},"
                         f"'{sentence(rng, rng.randint(1, 10))}');")
    subprocess.run(["sqlite3", out], input="\n".join(stmts).encode(), check=True, stdout=subprocess.DEVNULL)
    return open(out, "rb").read()


def make_sqlite_text(label, rng, split, tmp):
    # SQL dumps and CSV exports written by sqlite3 itself.
    db = os.path.join(tmp, "out.db")
    open(db, "wb").write(make_sqlite(rng, split, tmp))
    cmd = ".dump" if label == "sql" else "SELECT * FROM t0;"
    args = ["sqlite3"] + (["-csv", "-header"] if label == "csv" else []) + [db, cmd]
    return subprocess.run(args, check=True, capture_output=True).stdout


def make_eml(rng, split, tmp):
    msg = email.message.EmailMessage()
    msg["From"] = f"{sentence(rng, 1)} <{sentence(rng, 1).lower()}@example.org>"
    msg["To"] = f"{sentence(rng, 1).lower()}@example.net"
    msg["Subject"] = sentence(rng, rng.randint(2, 6))
    msg["Date"] = f"Mon, {rng.randint(1, 28)} Jan 20{rng.randint(10, 25)} 10:{rng.randint(10, 59)}:00 +0000"
    msg["Message-ID"] = f"<{rng.randint(1, 10 ** 9)}@example.org>"
    msg.set_content("\n\n".join(sentence(rng, rng.randint(10, 60)) for _ in range(rng.randint(1, 5))))
    if rng.random() < 0.5:
        msg.add_alternative("<html><body><p>" + sentence(rng, 40) + "</p></body></html>", subtype="html")
    if rng.random() < 0.4:
        msg.add_attachment(rng.randbytes(rng.randint(500, 20000)), maintype="application", subtype="octet-stream",
                           filename="data.bin")
    return bytes(msg)


def make_markup(label, rng, split, tmp):
    # html from pandoc, as a second source next to Debian's documentation.
    src = os.path.join(tmp, "in.md")
    open(src, "w").write(markdown_doc(rng))
    return subprocess.run(["pandoc", "-s", "--metadata", "title=" + sentence(rng, 2), src, "-t", "html"],
                          check=True, capture_output=True).stdout


GENERATED = {}
for _l in ("jpeg", "png", "gif", "bmp", "webp", "tiff", "psd", "ico"):
    GENERATED[_l] = make_image
for _l in ("pdf",):
    GENERATED[_l] = make_gs
for _l in ("docx", "odt", "epub", "rtf", "pptx"):
    GENERATED[_l] = make_pandoc
GENERATED["xlsx"] = lambda label, rng, split, tmp: make_xlsx(rng, split, tmp)
GENERATED["ods"] = make_odf
GENERATED["odp"] = make_odf
for _l in ("zip", "7z", "gzip", "bzip2", "xz", "tar", "cab", "iso"):
    GENERATED[_l] = make_archive
for _l in ("vhd", "vhdx", "vmdk"):
    GENERATED[_l] = make_disk
for _l in MEDIA:
    GENERATED[_l] = make_media
GENERATED["sqlite"] = lambda label, rng, split, tmp: make_sqlite(rng, split, tmp)
GENERATED["eml"] = lambda label, rng, split, tmp: make_eml(rng, split, tmp)

# Labels that take part of their samples from a generator and part from Debian's files.
MIXED = {"postscript": make_gs, "csv": make_sqlite_text, "sql": make_sqlite_text, "html": make_markup}


def one_generated(task):
    label, split, index, out_dir = task
    fn = GENERATED.get(label) or MIXED.get(label)
    seed = int.from_bytes(hashlib.sha256(f"{label}/{split}/{index}".encode()).digest()[:8], "little")
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as tmp:
        try:
            data = fn(label, rng, split, tmp)
        except Exception as e:  # a tool refused one setting: the sample is skipped
            return f"{label}/{split}/{index}: {e}"
    path = os.path.join(out_dir, split, label, f"g{index:04d}")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(data)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--per-label", type=int, default=60)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--labels", default="")
    args = ap.parse_args()
    wanted = set(args.labels.split(",")) if args.labels else None
    counts = {"train": args.per_label, "test": max(10, args.per_label // 3)}
    tasks = []
    for label in sorted(set(GENERATED) | set(MIXED) | set(DEBIAN_SOURCES)):
        if wanted and label not in wanted:
            continue
        for split, n in counts.items():
            debian = []
            if label in DEBIAN_SOURCES:
                share = n if label not in MIXED else n // 2
                debian = debian_samples(label, split, share, SPLITS[split])
                for i, data in enumerate(debian):
                    path = os.path.join(args.out, split, label, f"d{i:04d}")
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    open(path, "wb").write(data)
            fn = GENERATED.get(label) or MIXED.get(label)
            if fn:
                for i in range(n - len(debian)):
                    tasks.append((label, split, i, args.out))
    words()
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        for err in pool.map(one_generated, tasks, chunksize=4):
            if err:
                print("skipped", err, file=sys.stderr)


if __name__ == "__main__":
    main()
