#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/ (small files;
run again after changing this script). Deterministic: the same bytes every run."""
import base64
import os
import random
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


# 16x12 JPEGs of random pixels, quality 50: cnrtool convert's baseline, and
# the same made progressive with a restart marker every MCU row (jpegtran).
BASELINE_JPEG = (
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERXRTc4UG1RV19iZ2hnPk1xeXBkeFxlZ2P/2wBDARESEhgVGC8aGi9jQjhCY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2P/wAARCAAMABADASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLD"
    "xMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwAl2eWsRAZMgKu0gD5z8x9srgnn+gdO7mNzau2HB3eazHJIA/i5JH5dOeKrOwtryeFURo1iyQw+9vwrZx6+1asUBwuZXJldlYnBOPnPHHHT+dJrkXMHLpfoz//Z")
PROGRESSIVE_JPEG = (
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERXRTc4UG1RV19iZ2hnPk1xeXBkeFxlZ2P/2wBDARESEhgVGC8aGi9jQjhCY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2P/wgARCAAMABADASIAAhEBAxEB/8QAFwAAAwEAAAAAAAAAAAAAAAAAAAEDBP/EABUBAQEAAAAAAAAAAAAAAAAAAAAB/90ABAAB/9oADAMBAAIQAxAAAAEctcf/xAAYEAEAAwEAAAAAAAAAAAAAAAABAAIxMv/dAAQAAv/aAAgBAQABBQJxz//Q5uE//8QAFREBAQAAAAAAAAAAAAAAAAAAABH/3QAEAAH/2gAIAQMBAT8Bj/"
    "/EABYRAAMAAAAAAAAAAAAAAAAAAAAhMf/aAAgBAgEBPwGM/8QAGhAAAgIDAAAAAAAAAAAAAAAAAAERMSJBof/dAAQAAv/aAAgBAQAGPwKDHp//0GtQXZ//xAAcEAEAAQUBAQAAAAAAAAAAAAABEQAhMUGhYcH/2gAIAQEAAT8hhDI0R7nlNlNvmT9r/9BYMEbbmzWG65Htf//dAAQAAf/aAAwDAQACAAMAAAAQK//EABgRAAIDAAAAAAAAAAAAAAAAAAABETFB/9oACAEDAQE/EKTjP//EABYRAQEBAAAAAAAAAAAAAAAAAAEAEf/aAAgBAgEBPxBMz//EAB0QAQACAgIDAAAAAAAAAAAAAAERIQBhMVGRscH/3QAEAAL/2gAIAQEAAT8QvIShIAvbUwW/g9YRbSVA2U8cXWf/0CmmKDpkjvWPEnXDCxeqrj3n/9k=")


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def png(width, height, colour, depth, rows, palette=None, interlace=0):
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))
    if palette is not None:
        out += chunk(b"PLTE", palette)
    out += chunk(b"IDAT", zlib.compress(b"".join(b"\x00" + r for r in rows), 9))
    return out + chunk(b"IEND", b"")


def main():
    rng = random.Random(11)
    # Tuning files: the shipped ones, and a few near misses.
    for name in ("default", "light", "strong"):
        with open(os.path.join(ROOT, "tunings", name + ".json"), "rb") as f:
            put("fuzz_tuning", name + ".json", f.read())
    put("fuzz_tuning", "empty-object.json", b"{}")
    put("fuzz_tuning", "short-thr.json", b'{"thr0": [1, 2, 3], "thr1": [0, 0, 0, 0]}')
    put("fuzz_tuning", "nested.json", b'{"thr0": [[[[1]]], 2, 3, 4]}')

    # Tuning ladders: the shipped one, a short one, and near misses.
    with open(os.path.join(ROOT, "tunings", "ladder.json"), "rb") as f:
        put("fuzz_ladder", "ladder.json", f.read())
    with open(os.path.join(ROOT, "tunings", "default.json"), "rb") as f:
        default = f.read()
    put("fuzz_ladder", "two-points.json",
        b'{"points": [{"noise": 1, "level": "clean", "tuning": "off"}, {"noise": 4.5, "level": "x", "tuning": ' +
        default + b'}]}')
    put("fuzz_ladder", "tuned-below-off.json",
        b'{"points": [{"noise": 2, "tuning": ' + default + b'}, {"noise": 9, "tuning": "off"}], "pairs": []}')
    put("fuzz_ladder", "empty.json", b'{"points": []}')
    put("fuzz_ladder", "descending.json", b'{"points": [{"noise": 3, "tuning": "off"}, {"noise": 2, "tuning": "off"}]}')

    # PNGs of a 24x22 frame (the smallest size that SSIM takes) in several
    # colour types, after a line of options.
    def samples(count):
        return bytes(rng.randrange(256) for _ in range(count))

    rgb = [samples(24 * 3) for _ in range(22)]
    pngs = {
        "rgb": png(24, 22, 2, 8, rgb),
        "gray": png(24, 22, 0, 8, [samples(24) for _ in range(22)]),
        "rgba": png(24, 22, 6, 8, [samples(24 * 4) for _ in range(22)]),
        "rgb16": png(24, 22, 2, 16, [samples(24 * 6) for _ in range(22)]),
        "indexed": png(24, 22, 3, 8, [bytes(rng.randrange(4) for _ in range(24)) for _ in range(22)],
                       palette=samples(12)),
        "odd-size": png(15, 7, 2, 8, [r[:45] for r in rgb[:7]]),
        "too-small": png(8, 2, 2, 8, [r[:24] for r in rgb[:2]]),
        "huge-header": png(60000, 60000, 2, 8, [b""]),
    }
    options = {
        "plain": b"",
        "crop": b"--crop 0,0,16,16",
        "crop-edge": b"--crop 8,6,16,16 --zoom 2",
        "crop-size": b"--crop-size 16 --zoom 1",
        "stdin": b"< -f png --crop 2,2,8,8",
        "size": b"-W 24 -H 22",
    }
    # The image readers: PNGs and JPEGs (a baseline one as cnrtool writes
    # it; a progressive one with a restart marker every MCU row), alone and
    # one after another.
    jpegs = {"baseline": base64.b64decode(BASELINE_JPEG), "progressive": base64.b64decode(PROGRESSIVE_JPEG)}
    images = dict(pngs)
    images.update({name + ".jpg": data for name, data in jpegs.items()})
    for name, data in images.items():
        put("fuzz_image", name, data)
    put("fuzz_image", "png-png-jpeg", pngs["rgb"] + pngs["rgba"] + jpegs["baseline"])
    put("fuzz_image", "jpeg-jpeg", jpegs["progressive"] + jpegs["baseline"])
    put("fuzz_image", "jpeg-trailing", jpegs["baseline"] + b"trailing")

    for pname, data in pngs.items():
        for oname, line in options.items():
            if pname in ("rgb", "gray") or oname == "plain":
                put("fuzz_png", pname + "-" + oname, line + b"\n" + data)

    # Raw NV21 frames of 24x22 (792 bytes) and 8x2 (24 bytes).
    def frames(width, height, count):
        return samples(width * height * 3 // 2 * count)

    put("fuzz_raw", "one-frame", b"-W 24 -H 22\n" + frames(24, 22, 1))
    put("fuzz_raw", "two-frames-crop", b"-W 24 -H 22 --crop 0,0,24,22 --zoom 1\n" + frames(24, 22, 2))
    put("fuzz_raw", "stdin-two-frames", b"< -W 24 -H 22 --crop 4,4,8,8\n" + frames(24, 22, 2))
    put("fuzz_raw", "stdin-short", b"< -W 24 -H 22\n" + frames(24, 22, 1)[:500])
    put("fuzz_raw", "nv12-crop-size", b"-f nv12 -W 24 -H 22 --crop-size 16\n" + frames(24, 22, 1))
    put("fuzz_raw", "too-small", b"-W 8 -H 2\n" + frames(8, 2, 1))
    put("fuzz_raw", "not-whole", b"-W 24 -H 22\n" + frames(24, 22, 1)[:791])
    put("fuzz_raw", "bad-size", b"-W 12 -H 7\n" + frames(24, 22, 1))
    put("fuzz_raw", "huge-size", b"-W 100000 -H 100000\n" + frames(24, 22, 1))
    put("fuzz_raw", "crop-overflow", b"-W 24 -H 22 --crop 2147483000,0,1000,100\n" + frames(24, 22, 1))

    # Library: geometry, tuning, plane (see fuzz_cnr.cpp).
    def gauss_tuning(thr, spatial_sigma, range_sigma):
        import math
        spatial = bytes(round(255 * math.exp(-((i // 5 - 2) ** 2 + (i % 5 - 2) ** 2) / (2 * spatial_sigma ** 2)))
                        for i in range(25))
        rng_tab = bytes(round(255 * math.exp(-(4 * i + 1.5) ** 2 / (2 * range_sigma ** 2))) for i in range(64))
        return bytes(thr) + bytes(thr) + spatial * 6 + rng_tab * 6

    def geometry(width, height):
        rows = height // 2
        if rows > 256:   # two stripes: width 8, 257 to 300 rows
            assert width == 8 and rows <= 300
            v = 0xF000 | (rows - 257)
        else:            # one stripe of at most 2048 bytes
            assert rows <= min(256, 2048 // width)
            v = rows - 1
        return bytes([width // 8 - 1, v & 0xFF, v >> 8])

    tuning = gauss_tuning([3, 4, 6, 8], 1.5, 24)
    put("fuzz_cnr", "smallest", geometry(8, 2) + tuning)
    put("fuzz_cnr", "zero-tuning", geometry(24, 34))
    put("fuzz_cnr", "one-stripe-noise", geometry(8, 512) + tuning)
    put("fuzz_cnr", "one-stripe-wide", geometry(256, 16) + tuning)
    put("fuzz_cnr", "two-stripes-noise", geometry(8, 600) + tuning)
    put("fuzz_cnr", "two-stripes-pattern", geometry(8, 580) + tuning + bytes(rng.randrange(256) for _ in range(333)))
    put("fuzz_cnr", "extremes", geometry(40, 22) + gauss_tuning([255, 0, 255, 0], 0.1, 1000) + b"\x00\xff" * 7)


if __name__ == "__main__":
    main()
