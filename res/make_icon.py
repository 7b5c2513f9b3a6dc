#!/usr/bin/env python3
"""Draws the program's icon and writes res/quillmere.ico.

A dark-blue rounded square with a mint-green arrow pointing right above a
white arrow pointing left, at 16, 32, 64, 128 and 256 pixels, each stored as a
32-bit RGBA PNG inside the .ico. Standard library only.

  python3 res/make_icon.py [--png-dir DIR]   # DIR also gets icon-<size>.png
"""
import argparse
import os
import struct
import zlib

SIZES = (16, 32, 64, 128, 256)

# Colours: the square runs from TOP to BOTTOM, straight RGB.
TOP = (0x24, 0x52, 0x96)
BOTTOM = (0x12, 0x2D, 0x5E)
MINT = (0x4F, 0xE3, 0xAA)
WHITE = (0xFF, 0xFF, 0xFF)

# Geometry in units of the icon's side.
MARGIN = 0.035
RADIUS = 0.22
SHAFT = 0.15           # shaft thickness
HEAD_LENGTH = 0.24
HEAD_HEIGHT = 0.36
ARROW_LEFT, ARROW_RIGHT = 0.19, 0.81
UPPER_Y, LOWER_Y = 0.34, 0.66

SUBSAMPLES = 8  # per axis, for pixels that an edge crosses


def rounded_square_inside(size):
    lo = MARGIN * size
    hi = size - lo
    r = RADIUS * size

    def inside(x, y):
        if not (lo <= x <= hi and lo <= y <= hi):
            return False
        cx = min(max(x, lo + r), hi - r)
        cy = min(max(y, lo + r), hi - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def snap(v, thickness):
    """Puts a horizontal band of whole-pixel thickness on pixel boundaries."""
    return round(v - thickness / 2) + thickness / 2


def arrow_polygon(size, y, pointing_right):
    """The arrow as a polygon in pixel coordinates, tip first."""
    small = size <= 32
    # Small sizes: whole-pixel shaft and head so the edges stay crisp.
    shaft = max(2, round(SHAFT * size)) if small else SHAFT * size
    head_h = max(shaft + 4, round(HEAD_HEIGHT * size)) if small else HEAD_HEIGHT * size
    if small and (head_h - shaft) % 2:
        head_h += 1
    cy = snap(y * size, shaft) if small else y * size
    left, right = ARROW_LEFT * size, ARROW_RIGHT * size
    head = HEAD_LENGTH * size
    if small:
        left, right, head = round(left), round(right), round(head)
    if pointing_right:
        tip, base, tail = right, right - head, left
    else:
        tip, base, tail = left, left + head, right
    return [
        (tip, cy),
        (base, cy - head_h / 2), (base, cy - shaft / 2), (tail, cy - shaft / 2),
        (tail, cy + shaft / 2), (base, cy + shaft / 2), (base, cy + head_h / 2),
    ]


def polygon_inside(points):
    edges = list(zip(points, points[1:] + points[:1]))

    def inside(x, y):
        hit = False
        for (x0, y0), (x1, y1) in edges:
            if (y0 > y) != (y1 > y) and x < x0 + (y - y0) * (x1 - x0) / (y1 - y0):
                hit = not hit
        return hit
    return inside


def polygon_box(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return min(xs), min(ys), max(xs), max(ys)


def coverage(inside, px, py, vertices=()):
    """Fraction of pixel (px, py) inside the shape."""
    step = 1.0 / SUBSAMPLES
    corners = sum(inside(px + dx, py + dy) for dx in (0.0, 1.0) for dy in (0.0, 1.0))
    centre = inside(px + 0.5, py + 0.5)
    pointed = any(px < vx < px + 1 and py < vy < py + 1 for vx, vy in vertices)
    if corners in (0, 4) and centre == (corners == 4) and not pointed:
        # Every shape is wider than a pixel away from its vertices, so a
        # pixel whose corners and centre agree lies wholly on one side.
        return 1.0 if centre else 0.0
    hits = sum(inside(px + (i + 0.5) * step, py + (j + 0.5) * step)
               for i in range(SUBSAMPLES) for j in range(SUBSAMPLES))
    return hits / (SUBSAMPLES * SUBSAMPLES)


def draw(size):
    """Premultiplied RGBA floats, row by row."""
    pixels = [[(0.0, 0.0, 0.0, 0.0)] * size for _ in range(size)]
    square = rounded_square_inside(size)
    for py in range(size):
        t = (py + 0.5) / size
        colour = tuple(a + (b - a) * t for a, b in zip(TOP, BOTTOM))
        for px in range(size):
            a = coverage(square, px, py)
            if a:
                pixels[py][px] = tuple(c / 255 * a for c in colour) + (a,)

    for y, right, colour in ((UPPER_Y, True, MINT), (LOWER_Y, False, WHITE)):
        points = arrow_polygon(size, y, right)
        inside = polygon_inside(points)
        x0, y0, x1, y1 = polygon_box(points)
        for py in range(max(0, int(y0) - 1), min(size, int(y1) + 2)):
            for px in range(max(0, int(x0) - 1), min(size, int(x1) + 2)):
                a = coverage(inside, px, py, points)
                if a:
                    r, g, b, da = pixels[py][px]
                    src = tuple(c / 255 * a for c in colour)
                    pixels[py][px] = (src[0] + r * (1 - a), src[1] + g * (1 - a),
                                      src[2] + b * (1 - a), a + da * (1 - a))
    return pixels


def png(size, pixels):
    rows = bytearray()
    for row in pixels:
        rows.append(0)  # filter: none
        for r, g, b, a in row:
            if a > 0:
                r, g, b = r / a, g / a, b / a
            rows += bytes(min(255, round(v * 255)) for v in (r, g, b, a))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def ico(images):
    """An icon file holding (size, png bytes) entries."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = 0 if size == 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--png-dir", help="also write each size as icon-<size>.png here")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "quillmere.ico"))
    args = parser.parse_args()
    images = [(size, png(size, draw(size))) for size in SIZES]
    with open(args.out, "wb") as f:
        f.write(ico(images))
    if args.png_dir:
        os.makedirs(args.png_dir, exist_ok=True)
        for size, data in images:
            with open(os.path.join(args.png_dir, "icon-%d.png" % size), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
