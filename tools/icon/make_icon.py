#!/usr/bin/env python3
"""Draws the program's icon (icon 128: a speaker with its sound on a rounded blue square) in the
sizes that panels and windows use, with transparent corners, and writes them as one resource
file: the images one after the other, each a PAM image (netpbm "P7", RGB_ALPHA, 8 bits).

    tools/icon/make_icon.py [resources/icon128.pam] [--png FOLDER]

--png also writes each size as a PNG file, to look at. Run by hand when the picture changes;
the build embeds the file that is committed.
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 22, 24, 32, 48)
SAMPLES = 8  # per pixel and axis

BLUE = (0x16, 0x3A, 0x8A)
WHITE = (0xFF, 0xFF, 0xFF)
AMBER = (0xFF, 0xB0, 0x20)

# The picture in units of the 48-pixel image.
SQUARE = (2.0, 2.0, 46.0, 46.0)
RADIUS = 7.0
BODY = (10.0, 19.0, 16.5, 29.0)  # the speaker's box
CONE = ((16.0, 19.0), (24.0, 12.0), (24.0, 36.0), (16.0, 29.0))
WAVE_CENTRE = (24.0, 24.0)
WAVE_HALF_ANGLE = math.radians(60)


def waves(size):
    # Small images keep two waves, drawn thicker, so that they stay apart.
    if size < 24:
        return ((8.0, 3.6), (16.0, 3.6))
    return ((6.5, 2.6), (12.0, 2.6), (17.5, 2.6))


def in_square(x, y):
    left, top, right, bottom = SQUARE
    if not (left <= x < right and top <= y < bottom):
        return False
    cx = min(max(x, left + RADIUS), right - RADIUS)
    cy = min(max(y, top + RADIUS), bottom - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def in_speaker(x, y):
    left, top, right, bottom = BODY
    if left <= x < right and top <= y < bottom:
        return True
    (x0, y0), (x1, y1), (_, y2), (_, y3) = CONE
    if not (x0 <= x < x1):
        return False
    t = (x - x0) / (x1 - x0)
    return y0 + (y1 - y0) * t <= y < y3 + (y2 - y3) * t


def in_wave(x, y, radius, width):
    dx, dy = x - WAVE_CENTRE[0], y - WAVE_CENTRE[1]
    angle = math.atan2(dy, dx)
    if abs(angle) <= WAVE_HALF_ANGLE:
        return abs(math.hypot(dx, dy) - radius) <= width / 2
    # Round ends.
    for end in (-WAVE_HALF_ANGLE, WAVE_HALF_ANGLE):
        ex = WAVE_CENTRE[0] + radius * math.cos(end)
        ey = WAVE_CENTRE[1] + radius * math.sin(end)
        if (x - ex) ** 2 + (y - ey) ** 2 <= (width / 2) ** 2:
            return True
    return False


def sample(x, y, size):
    """The colour at a point of the picture, or None outside it."""
    if not in_square(x, y):
        return None
    if in_speaker(x, y):
        return WHITE
    for radius, width in waves(size):
        if in_wave(x, y, radius, width):
            return AMBER
    return BLUE


def render(size):
    scale = 48.0 / size
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            total = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * scale
                    y = (py + (sy + 0.5) / SAMPLES) * scale
                    colour = sample(x, y, size)
                    if colour is None:
                        continue
                    covered += 1
                    for i in range(3):
                        total[i] += colour[i]
            n = SAMPLES * SAMPLES
            if covered == 0:
                pixels += bytes((0, 0, 0, 0))
            else:
                # Colour unpremultiplied, coverage as alpha.
                pixels += bytes(round(total[i] / covered) for i in range(3))
                pixels.append(round(255 * covered / n))
    return bytes(pixels)


def pam(size, pixels):
    head = ("P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
            % (size, size))
    return head.encode("ascii") + pixels


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\0" + pixels[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main(args):
    out = "resources/icon128.pam"
    pngs = None
    if "--png" in args:
        at = args.index("--png")
        pngs = args[at + 1]
        args = args[:at] + args[at + 2:]
    if args:
        out = args[0]
    images = [(size, render(size)) for size in SIZES]
    with open(out, "wb") as f:
        for size, pixels in images:
            f.write(pam(size, pixels))
    if pngs:
        os.makedirs(pngs, exist_ok=True)
        for size, pixels in images:
            with open(os.path.join(pngs, "icon%d.png" % size), "wb") as f:
                f.write(png(size, pixels))


if __name__ == "__main__":
    main(sys.argv[1:])
