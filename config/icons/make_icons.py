#!/usr/bin/env python3
"""Draws the application icon and writes the five bundle icons beside this script.

    python3 config/icons/make_icons.py

32x32.png, 128x128.png, 128x128@2x.png (256 x 256), icon.icns (PNG members from 16 to 512
pixels) and icon.ico (bitmap members from 16 to 128 pixels). The program carries 32x32.png as its
window icon (decoded at build time). Python's standard library only; the output is the same on
every run, so the files are kept in the repository and made again only when the drawing changes.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

TOP = (0x6C, 0x78, 0xFF)  # gradient of the tile, top to bottom
BOTTOM = (0x3D, 0x4A, 0xE0)
RADIUS = 0.22  # corner radius of the tile, as a share of its side
# The letter M as one polygon in the unit square (y downwards).
LETTER = [(0.24, 0.72), (0.24, 0.28), (0.37, 0.28), (0.50, 0.47), (0.63, 0.28), (0.76, 0.28),
          (0.76, 0.72), (0.64, 0.72), (0.64, 0.48), (0.50, 0.67), (0.36, 0.48), (0.36, 0.72)]


def in_tile(x, y):
    r = RADIUS
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_letter(x, y):
    inside = False
    n = len(LETTER)
    for i in range(n):
        x1, y1 = LETTER[i]
        x2, y2 = LETTER[(i + 1) % n]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def render(side):
    """RGBA rows of the icon at `side` pixels, 4 x 4 samples a pixel."""
    samples = 4
    rows = []
    for py in range(side):
        row = bytearray()
        t = (py + 0.5) / side
        base = [round(TOP[c] + (BOTTOM[c] - TOP[c]) * t) for c in range(3)]
        for px in range(side):
            tile = letter = 0
            for sy in range(samples):
                y = (py + (sy + 0.5) / samples) / side
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / side
                    if in_tile(x, y):
                        tile += 1
                        if in_letter(x, y):
                            letter += 1
            if tile == 0:
                row += bytes(4)
                continue
            white = letter / tile
            colour = [round(base[c] + (255 - base[c]) * white) for c in range(3)]
            row += bytes(colour + [round(255 * tile / samples ** 2)])
        rows.append(bytes(row))
    return rows


def png(rows):
    side = len(rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icns(pngs):
    kinds = {16: b"icp4", 32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(kinds[side] + struct.pack(">I", len(data) + 8) + data
                    for side, data in sorted(pngs.items()))
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def dib(rows):
    """An icon image as a device-independent bitmap: 32-bit BGRA rows bottom-up, then an
    all-clear AND mask (the alpha channel decides)."""
    side = len(rows)
    mask_row = ((side + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, 32, 0,
                         side * side * 4 + mask_row * side, 0, 0, 0, 0)
    pixels = b"".join(bytes(row[i + k] for i in range(0, len(row), 4) for k in (2, 1, 0, 3))
                      for row in reversed(rows))
    return header + pixels + bytes(mask_row * side)


def ico(images):
    """Bitmap members, which every reader of the format takes (PNG members are not)."""
    sides = sorted(images)
    offset = 6 + 16 * len(sides)
    head = struct.pack("<HHH", 0, 1, len(sides))
    entries = b""
    for side in sides:
        entries += struct.pack("<BBBBHHII", side % 256, side % 256, 0, 0, 1, 32,
                               len(images[side]), offset)
        offset += len(images[side])
    return head + entries + b"".join(images[side] for side in sides)


def main():
    rows = {side: render(side) for side in (16, 24, 32, 48, 64, 128, 256, 512)}
    pngs = {side: png(r) for side, r in rows.items()}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.icns": icns({s: pngs[s] for s in (16, 32, 64, 128, 256, 512)}),
        "icon.ico": ico({s: dib(rows[s]) for s in (16, 24, 32, 48, 64, 128)}),
    }
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
