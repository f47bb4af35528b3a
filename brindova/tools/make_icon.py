#!/usr/bin/env python3
"""Draws the application icon (64 x 64, 8-bit RGBA PNG): a green rounded square holding a white phone.

    make_icon.py <output.png>

Standard library only; the committed brindova/resources/icon.png was made with it.
"""
import struct
import sys
import zlib

SIZE = 64
GREEN = (0x10, 0xB9, 0x81)
WHITE = (0xFF, 0xFF, 0xFF)


def inside_rounded(x, y, x0, y0, x1, y1, r):
    """Coverage (0..1) of pixel (x, y) by the rounded rectangle [x0, x1) x [y0, y1) with corner radius r,
    sampled 4 x 4 per pixel."""
    hits = 0
    for sy in range(4):
        for sx in range(4):
            px = x + (sx + 0.5) / 4
            py = y + (sy + 0.5) / 4
            if not (x0 <= px < x1 and y0 <= py < y1):
                continue
            cx = min(max(px, x0 + r), x1 - r)
            cy = min(max(py, y0 + r), y1 - r)
            if (px - cx) ** 2 + (py - cy) ** 2 <= r * r:
                hits += 1
    return hits / 16


def pixel(x, y):
    bg = inside_rounded(x, y, 2, 2, 62, 62, 12)
    if bg == 0:
        return (0, 0, 0, 0)
    body = inside_rounded(x, y, 20, 10, 44, 54, 5)     # phone body (white)
    screen = inside_rounded(x, y, 23, 15, 41, 45, 2)   # screen (green again)
    button = inside_rounded(x, y, 29, 47, 35, 51, 2)   # home button (green)
    white = max(0.0, body - screen - button)
    r, g, b = (round(GREEN[i] * (1 - white) + WHITE[i] * white) for i in range(3))
    return (r, g, b, round(255 * bg))


def png(width, height, rows):
    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(sys.argv[1], "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
