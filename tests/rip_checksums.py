#!/usr/bin/env python3
"""The checksums rippers log, computed apart from mediaconv: for its tests.

    rip_checksums.py PCM [first] [last]

PCM is a track's 16-bit little-endian stereo samples; first and last say it is the disc's
first or last track. Prints {"crc32", "crc32_no_nulls", "accuraterip_v1", "accuraterip_v2"}.
"""
import array
import json
import sys
import zlib

pcm = open(sys.argv[1], "rb").read()
first, last = "first" in sys.argv[2:], "last" in sys.argv[2:]
values = array.array("h")
values.frombytes(pcm)
nonzero = array.array("h", (v for v in values if v != 0))
words = array.array("I")
words.frombytes(pcm[: len(pcm) // 4 * 4])
n = len(words)
v1 = v2 = 0
for m, w in enumerate(words, 1):
    if (first and m < 2940) or (last and m > n - 2940):
        continue
    p = w * m
    v1 += p & 0xFFFFFFFF
    v2 += (p & 0xFFFFFFFF) + (p >> 32)
print(json.dumps({"crc32": zlib.crc32(pcm), "crc32_no_nulls": zlib.crc32(nonzero.tobytes()),
                  "accuraterip_v1": v1 & 0xFFFFFFFF, "accuraterip_v2": v2 & 0xFFFFFFFF}))
