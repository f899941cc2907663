#!/usr/bin/python3
"""Writes the BMP cases of the overlay loader tests into a folder, with nothing
but struct: a 50x50 24-bit pattern the loader must draw, and images it must
refuse. Usage: bmp_cases.py <out-dir>

pattern_50.bmp: pixel (x, y), y counted from the top, is
  (0, 0) pure red, (1, 0) black, else red = x*5, green = y*5, blue = (x+y)*2 % 256."""
import os
import struct
import sys


def pixel(x, y):
    if (x, y) == (0, 0):
        return (255, 0, 0)
    if (x, y) == (1, 0):
        return (0, 0, 0)
    return ((x * 5) % 256, (y * 5) % 256, ((x + y) * 2) % 256)


def bmp(width, height, bits=24, compression=0, rows=None, off_bits=54, palette=b""):
    """A Windows bitmap; rows (top-down, RGB tuples) default to the pattern."""
    bpp = bits // 8
    row_size = (width * bits + 31) // 32 * 4
    body = bytearray()
    for r in range(abs(height)):
        y = abs(height) - 1 - r if height > 0 else r  # stored bottom-up unless top-down
        row = bytearray()
        for x in range(width):
            rgb = rows[y][x] if rows else pixel(x, y)
            if bpp == 3:
                row += bytes((rgb[2], rgb[1], rgb[0]))
            elif bpp == 1:
                row.append(x % 2)
        row += b"\0" * (row_size - len(row))
        body += row
    header = struct.pack("<2sIHHI", b"BM", 54 + len(palette) + len(body), 0, 0, off_bits)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, len(body), 2835, 2835, 0, 0)
    return header + info + palette + body


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    pattern = bmp(50, 50)
    cases = {
        "pattern_50.bmp": pattern,
        # Refused: each leaves the canvas as it was.
        "wide_387.bmp": bmp(387, 4),
        "top_down.bmp": bmp(50, -50),
        "compressed.bmp": bmp(50, 50, compression=1),
        "palette_8bit.bmp": bmp(50, 50, bits=8, off_bits=54 + 8, palette=b"\0\0\0\0\xff\xff\xff\0"),
        "rows_cut.bmp": pattern[: len(pattern) - 200],
        "rows_past_end.bmp": bmp(50, 50, off_bits=54 + 400),
        "zero_width.bmp": bmp(0, 50),
        "header_cut.bmp": pattern[:40],
    }
    for name, data in cases.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
