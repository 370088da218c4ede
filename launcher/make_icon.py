#!/usr/bin/env python3
"""Draws the launcher's icon ICON_1 and writes it as timbrelo.ico.

One image, 32 x 32 pixels, 16 colours (the standard 16-colour palette): a
tambourine seen from the front, a wooden frame around a pale drum head with
five metal jingles set into the frame. Run it from any folder; it writes the
file beside itself.
"""
import math
import os
import struct

SIZE = 32

# The standard 16-colour palette, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, DARK_RED, DARK_YELLOW, LIGHT_GREY, GREY, YELLOW, WHITE = 0, 1, 3, 7, 8, 11, 15
TRANSPARENT = None


def draw():
    """Returns rows top to bottom of palette indices, or None for see-through."""
    centre = (SIZE - 1) / 2.0
    pixels = [[TRANSPARENT] * SIZE for _ in range(SIZE)]
    for y in range(SIZE):
        for x in range(SIZE):
            distance = math.hypot(x - centre, y - centre)
            if distance <= 15.5:
                pixels[y][x] = BLACK           # outline
            if distance <= 14.6:
                pixels[y][x] = DARK_YELLOW     # the frame's shaded rim
            if distance <= 13.6:
                pixels[y][x] = YELLOW          # the frame
            if distance <= 10.6:
                pixels[y][x] = DARK_RED        # inner edge of the frame
            if distance <= 9.8:
                pixels[y][x] = WHITE           # the drum head
                # a soft shade on its lower right
                if (x - centre) + (y - centre) > 7:
                    pixels[y][x] = LIGHT_GREY
    # Five pairs of jingles, evenly set into the frame.
    for jingle in range(5):
        angle = -math.pi / 2 + jingle * 2 * math.pi / 5
        jx = centre + 12.1 * math.cos(angle)
        jy = centre + 12.1 * math.sin(angle)
        for y in range(SIZE):
            for x in range(SIZE):
                distance = math.hypot(x - jx, y - jy)
                if distance <= 2.3:
                    pixels[y][x] = GREY
                if distance <= 1.4:
                    pixels[y][x] = LIGHT_GREY
                if distance <= 0.6:
                    pixels[y][x] = WHITE
    return pixels


def icon_file(pixels):
    """The .ico bytes: one 4-bit image with its AND mask, rows bottom up."""
    colour_rows = []
    mask_rows = []
    for row in reversed(pixels):
        colour = bytearray()
        for x in range(0, SIZE, 2):
            high = row[x] or 0
            low = row[x + 1] or 0
            colour.append((high << 4) | low)
        colour_rows.append(bytes(colour))
        mask = 0
        for x in range(SIZE):
            if row[x] is TRANSPARENT:
                mask |= 1 << (SIZE - 1 - x)
        mask_rows.append(struct.pack(">I", mask))  # 32 bits: already 4-byte aligned
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    image = (struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0,
                         len(b"".join(colour_rows)) + len(b"".join(mask_rows)), 0, 0, 16, 0)
             + palette + b"".join(colour_rows) + b"".join(mask_rows))
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return header + entry + image


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "timbrelo.ico")
    with open(path, "wb") as output:
        output.write(icon_file(draw()))


if __name__ == "__main__":
    main()
