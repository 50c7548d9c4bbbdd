"""Makes the AVI an interrupted recording leaves, for the bench scripts: the header list of a
clip, then its movie list's chunks again and again up to about SIZE bytes, with no index and a
RIFF size of 0.

Usage: python3 bench/lib/indexless_avi.py CLIP OUT SIZE
"""
import struct
import sys


def main(clip, out, size):
    a = open(clip, "rb").read()
    pos, hdrl, movi = 12, None, None
    while pos + 8 <= len(a):
        code, n = a[pos:pos + 4], struct.unpack("<I", a[pos + 4:pos + 8])[0]
        if code == b"LIST" and a[pos + 8:pos + 12] == b"hdrl": hdrl = a[pos:pos + 8 + n + (n & 1)]
        if code == b"LIST" and a[pos + 8:pos + 12] == b"movi": movi = a[pos + 12:pos + 8 + n]
        pos += 8 + n + (n & 1)
    assert hdrl and movi
    copies = max(1, (size - len(hdrl)) // len(movi))
    with open(out, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 0) + b"AVI " + hdrl)
        f.write(b"LIST" + struct.pack("<I", 4 + copies * len(movi)) + b"movi")
        for _ in range(copies): f.write(movi)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
