#!/usr/bin/env python3
"""Writes the golden JSON files the writer tests compare against, using python3's json
module (and jq -S for one document) as the independent reference.

Run from this folder: python3 make_golden.py
"""
import json
import subprocess

# A generic document with keys given out of order; the references sort them.
generic = {
    "zeta": {"b": 1, "a": [1, 2, {"y": None, "x": True}], "A": {}},
    "bytesTotal": 10,
    "bytesCopied": 7,
    "imagePath": "C:/images/disk.img",
    "ab": "prefix",
    "a": "",
    "B": False,
    "\u00e9t\u00e9": "non-ASCII key",
    "escapes": "\"\\\t\u0001\u007f\u00e9/\b\f\n\r\u001f",
    "emoji": "\U0001F600 \u4e2d\u6587",
    "numbers": [0, 1, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615],
    "empty_list": [],
    "empty_object": {},
    "nested": [[[]], [{}], [[1, [2, [3]]]]],
    "flags": [True, False, None],
}

# jq keeps numbers as doubles and escapes U+007F, so its document leaves those out.
generic_jq = {k: v for k, v in generic.items() if k not in ("escapes", "numbers")}
generic_jq["escapes"] = "\"\\\t\u0001\u00e9/\b\f\n\r\u001f"
generic_jq["numbers"] = [0, 1, -1, 4294967295, -4294967296, 9007199254740991]


def write(name, text):
    with open(name, "w", encoding="utf-8", newline="") as f:
        f.write(text)


write("generic_input.json", json.dumps(generic, ensure_ascii=False, indent=1))
write("generic_compact.json",
      json.dumps(generic, ensure_ascii=False, separators=(",", ":"), sort_keys=True))
write("generic_pretty.json", json.dumps(generic, ensure_ascii=False, indent=2, sort_keys=True))
write("generic_jq_input.json", json.dumps(generic_jq, ensure_ascii=False))
jq = subprocess.run(["jq", "-S", "."], input=json.dumps(generic_jq, ensure_ascii=False).encode(),
                    capture_output=True, check=True).stdout.decode("utf-8")
write("generic_jq.json", jq.rstrip("\n"))

# A session in the field order of its records, written compact.
full_candidate = {
    "candidate_id": "ntfs:5:42",
    "source_target_id": "image:0123456789abcdef",
    "original_path": "/Users/K\u00f6nig/Pictures/\"quoted\"\\name.jpg",
    "original_name": "name.jpg",
    "detected_type": "jpeg",
    "size_estimate": 18446744073709551615,
    "source_extents": [
        {"source_offset": 1048576, "length": 4096, "sparse": False},
        {"source_offset": 0, "length": 8192, "sparse": True},
    ],
    "inline_data": [0, 255, 10],
    "staged_path": "/tmp/staging/f\u00e9.jpg",
    "discovery_method": "FilesystemMetadata",
    "engine_id": "native.ntfs",
    "confidence": "High",
    "confidence_reasons": ["lfn_checksum_matched", "lost_partition_found:NTFS"],
    "integrity_status": "PartiallyValid",
    "preview_available": True,
    "warnings": ["from_lost_partition", "read_errors:3"],
    "is_deleted": False,
    "modified": -86400,
    "created": 1700000000,
    "partition_offset": 1048576,
    "sources": [
        {"engine_id": "native.ntfs", "method": "FilesystemMetadata", "native_ref": "ntfs:5:42"},
        {"engine_id": "native.carve", "method": "SignatureCarving", "native_ref": "carve:99"},
    ],
    "head_hash": "ab12",
    "suggested_name": "Holiday\ttab.jpg",
}
bare_candidate = {
    "candidate_id": "carve:7",
    "source_target_id": "",
    "original_path": None,
    "original_name": None,
    "detected_type": "unknown",
    "size_estimate": None,
    "source_extents": [],
    "discovery_method": "SignatureCarving",
    "engine_id": "native.carve",
    "confidence": "Unknown",
    "confidence_reasons": [],
    "integrity_status": "NotChecked",
    "preview_available": False,
    "warnings": [],
    "is_deleted": True,
    "modified": None,
    "created": None,
    "partition_offset": 0,
    "sources": [],
}
summary = {
    "engine_id": "native.meta",
    "candidates_found": 2,
    "bytes_scanned": 1073741824,
    "read_errors": 0,
    "elapsed_ms": 1234,
    "cancelled": False,
    "warnings": ["max_candidates_reached"],
    "unstable_device": False,
}
session = {
    "version": 1,
    "source_path": "raid://set-1",
    "source_len": 2199023255552,
    "source_head_sha": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    "saved_at": -5,
    "summaries": [summary, dict(summary, engine_id="native.carve", cancelled=True, warnings=[])],
    "candidates": [full_candidate, bare_candidate],
    "virtual_source": {
        "members": ["/dev/sdb", None, "/images/disk3.img"],
        "level": "raid5",
        "stripeSize": 65536,
        "layout": "left-symmetric",
        "copies": 2,
        "offsets": [0, 512],
        "memberSize": 1000204886016,
        "label": "NAS",
    },
}
write("session.json", json.dumps(session, ensure_ascii=False, separators=(",", ":")))
empty_session = {k: session[k] for k in ("version", "source_path", "source_len", "source_head_sha", "saved_at")}
empty_session.update(summaries=[], candidates=[])
write("session_empty.json", json.dumps(empty_session, ensure_ascii=False, separators=(",", ":")))
