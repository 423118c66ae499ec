#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the connection fuzzer into corpus/connection/.

First byte: 'R' sends the rest in place of the phone hello; anything else
('A' here) sends the rest after a correct magic, nonce and proof, so it begins
with the device name's text field. Seeds are named seed-*; inputs the fuzzer
found worth keeping sit beside them under their own names.
"""
import hashlib
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "connection")


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack(">I", len(b)) + b


def check(*entries):
    out = b"\x01" + struct.pack(">I", len(entries))
    for path, size, mtime in entries:
        out += text(path) + struct.pack(">qq", size, mtime)
    return out


def put(path, content, mtime=1700000000000, chunk=3):
    out = b"\x02" + text(path) + struct.pack(">qq", len(content), mtime)
    for i in range(0, len(content), chunk):
        part = content[i:i + chunk]
        out += struct.pack(">i", len(part)) + part
    return out + struct.pack(">i", 0) + hashlib.sha256(content).digest()


END = b"\x03"
A = b"A" + text("Pixel")
SEEDS = {
    "end": A + END,
    "check": A + check(("Docs/a.txt", 5, 1700000000000), ("a.txt", 1, 0), ("Docs/../x", 1, 0)) + END,
    "put": A + put("Docs/a.txt", b"hello") + END,
    "put-twice-changed": A + put("Docs/a.txt", b"hello") + put("Docs/a.txt", b"world") + END,
    "put-then-check": A + put("Docs/b.txt", b"bee") + check(("Docs/b.txt", 3, 1700000000000)) + END,
    "put-aborted": A + b"\x02" + text("Docs/c.txt") + struct.pack(">qq", 9, 0) + struct.pack(">i", 2) + b"ab"
                   + struct.pack(">i", -1) + END,
    "put-bad-digest": A + b"\x02" + text("Docs/d.txt") + struct.pack(">qqi", 1, 0, 1) + b"d" + struct.pack(">i", 0)
                      + b"\0" * 32 + END,
    "put-chunk-too-large": A + b"\x02" + text("Docs/e.txt") + struct.pack(">qqi", 1, 0, 1048577),
    "put-invalid-path": A + b"\x02" + text("/abs") + struct.pack(">qq", 1, 0) + END,
    "check-batch-too-large": A + b"\x01" + struct.pack(">I", 5001),
    "check-path-4gib": A + b"\x01" + struct.pack(">II", 1, 0xFFFFFFFF),
    "unknown-command": A + b"\x07",
    "name-cleaned": b"A" + text(" ../My/Phone\x01 ") + END,
    "name-only-dots": b"A" + text(". \u00a0..") + END,
    "name-257-bytes": b"A" + text("n" * 257),
    "name-4gib": b"A" + struct.pack(">I", 0xFFFFFFFF),
    "name-bad-utf8": b"A" + text(b"\xff\xc3\x28\xed\xa0\x80") + END,
    "raw-wrong-magic": b"R" + b"XRISK001",
    "raw-partial-hello": b"R" + b"DRISK001" + b"n" * 20,
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, "seed-" + name), "wb") as f:
        f.write(data)
print(len(SEEDS), "seeds written to", HERE)
