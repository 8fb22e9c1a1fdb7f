#!/usr/bin/env python3
"""Draws the agent's logo and application icon as PNG files.

Usage: make-artwork.py OUTPUT_FOLDER

Writes logo.png (413 x 162) and icon-16.png ... icon-128.png, all RGBA with a transparent
background, and varno-imza.ico, the same icon sizes in one Windows icon file (32-bit entries with
alpha) for the executable's icon resource. The pictures are drawn from shapes (a smart card, a pen nib and a signature stroke),
anti-aliased from signed distances, so the output is the same on every run and machine.
Python standard library only.
"""

import math
import os
import struct
import sys
import zlib

NAVY = (0x1F, 0x3A, 0x5F)
TEAL = (0x2A, 0x9D, 0x8F)
GOLD = (0xE0, 0xAC, 0x48)
GOLD_DARK = (0xA8, 0x78, 0x22)
WHITE = (0xFF, 0xFF, 0xFF)

ICON_SIZES = (16, 32, 48, 64, 128)
LOGO_SIZE = (413, 162)


def write_png(path, width, height, pixels):
    """pixels: list of rows, each a bytearray of width * 4 RGBA bytes."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in pixels)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def write_ico(path, icons):
    """icons: list of (size, rows) with rows as for write_png. Each entry is a 32-bit DIB with alpha
    (BGRA, bottom-up) followed by an all-clear AND mask, which every Windows version reads."""
    entries = []
    for size, rows in icons:
        header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
        pixels = bytearray()
        for row in reversed(rows):
            for x in range(size):
                r, g, b, a = row[4 * x : 4 * x + 4]
                pixels += bytes((b, g, r, a))
        mask_stride = ((size + 31) // 32) * 4
        entries.append(header + bytes(pixels) + bytes(mask_stride * size))
    data = struct.pack("<HHH", 0, 1, len(icons))
    offset = 6 + 16 * len(icons)
    for (size, _), entry in zip(icons, entries):
        dimension = size if size < 256 else 0
        data += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(entry), offset)
        offset += len(entry)
    with open(path, "wb") as f:
        f.write(data + b"".join(entries))


class Canvas:
    """Premultiplied float RGBA canvas; shapes are painted over it in order."""

    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.rgba = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]

    def paint(self, distance, colour, box=None, opacity=1.0):
        """Paints colour where distance(x, y) < 0, with a one-pixel anti-aliased edge.

        box = (x0, y0, x1, y1) limits the work to the shape's bounds."""
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        x0, y0 = max(0, int(x0) - 1), max(0, int(y0) - 1)
        x1, y1 = min(self.width, int(math.ceil(x1)) + 1), min(self.height, int(math.ceil(y1)) + 1)
        r, g, b = (c / 255.0 for c in colour)
        for y in range(y0, y1):
            row = y * self.width
            for x in range(x0, x1):
                coverage = 0.5 - distance(x + 0.5, y + 0.5)
                if coverage <= 0.0:
                    continue
                a = min(coverage, 1.0) * opacity
                px = self.rgba[row + x]
                keep = 1.0 - a
                px[0] = r * a + px[0] * keep
                px[1] = g * a + px[1] * keep
                px[2] = b * a + px[2] * keep
                px[3] = a + px[3] * keep

    def erase(self, distance, box):
        """Makes the inside of a shape transparent again (slits and holes)."""
        x0, y0, x1, y1 = box
        for y in range(max(0, int(y0) - 1), min(self.height, int(math.ceil(y1)) + 1)):
            for x in range(max(0, int(x0) - 1), min(self.width, int(math.ceil(x1)) + 1)):
                coverage = 0.5 - distance(x + 0.5, y + 0.5)
                if coverage <= 0.0:
                    continue
                keep = 1.0 - min(coverage, 1.0)
                self.rgba[y * self.width + x] = [c * keep for c in self.rgba[y * self.width + x]]

    def rows(self):
        out = []
        for y in range(self.height):
            row = bytearray()
            for x in range(self.width):
                r, g, b, a = self.rgba[y * self.width + x]
                if a <= 0.0:
                    row += b"\x00\x00\x00\x00"
                    continue
                row += bytes(
                    (
                        min(255, round(r / a * 255)),
                        min(255, round(g / a * 255)),
                        min(255, round(b / a * 255)),
                        min(255, round(a * 255)),
                    )
                )
            out.append(row)
        return out


def rounded_box(cx, cy, half_w, half_h, radius):
    def distance(x, y):
        qx = abs(x - cx) - half_w + radius
        qy = abs(y - cy) - half_h + radius
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - radius

    return distance


def circle(cx, cy, radius):
    return lambda x, y: math.hypot(x - cx, y - cy) - radius


def convex_polygon(points):
    """Signed distance (exact on edges, close enough near corners) of a convex polygon given
    clockwise in screen coordinates."""
    edges = []
    for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
        length = math.hypot(bx - ax, by - ay)
        edges.append((ax, ay, (by - ay) / length, -(bx - ax) / length))

    def distance(x, y):
        return max((x - ax) * nx + (y - ay) * ny for ax, ay, nx, ny in edges)

    return distance


def segment(ax, ay, bx, by, radius):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy

    def distance(x, y):
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
        return math.hypot(x - ax - t * dx, y - ay - t * dy) - radius

    return distance


def grown(distance, amount):
    return lambda x, y: distance(x, y) - amount


def bounds(points, margin=0.0):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return (min(xs) - margin, min(ys) - margin, max(xs) + margin, max(ys) + margin)


def nib_shapes(cx, cy, size, angle):
    """A fountain-pen nib centred at (cx, cy), `size` pixels from holder to tip, turned by
    `angle` radians from pointing straight down."""
    cos_a, sin_a = math.cos(angle), math.sin(angle)

    def place(u, v):
        # (u, v) in nib units: u across, v along (tip at v = +0.55, holder end at v = -0.45).
        return (cx + (u * cos_a - v * sin_a) * size, cy + (u * sin_a + v * cos_a) * size)

    body = [place(*p) for p in ((0.0, 0.55), (-0.2, 0.02), (-0.15, -0.3), (0.15, -0.3), (0.2, 0.02))]
    holder = [place(*p) for p in ((-0.17, -0.28), (-0.17, -0.45), (0.17, -0.45), (0.17, -0.28))]
    slit = (place(0.0, 0.5), place(0.0, 0.06))
    hole = place(0.0, 0.04)
    return body, holder, slit, hole


def draw_nib(canvas, cx, cy, size, angle, colour, holder_colour, outline=0.0):
    body, holder, slit, hole = nib_shapes(cx, cy, size, angle)
    body_d, holder_d = convex_polygon(body), convex_polygon(holder)
    if outline > 0.0:
        canvas.paint(grown(body_d, outline), WHITE, bounds(body, outline + 1))
        canvas.paint(grown(holder_d, outline), WHITE, bounds(holder, outline + 1))
    canvas.paint(body_d, colour, bounds(body, 1))
    canvas.paint(holder_d, holder_colour, bounds(holder, 1))
    slit_width = max(0.45, size * 0.018)
    (sx0, sy0), (sx1, sy1) = slit
    canvas.erase(segment(sx0, sy0, sx1, sy1, slit_width), bounds([slit[0], slit[1]], slit_width + 1))
    hole_radius = max(0.8, size * 0.055)
    canvas.erase(circle(hole[0], hole[1], hole_radius), bounds([hole], hole_radius + 1))


def draw_card(canvas, x, y, w, h, scale):
    canvas.paint(rounded_box(x + w / 2, y + h / 2, w / 2, h / 2, 12 * scale), NAVY, (x, y, x + w, y + h))
    # The contact chip, with its contact lines.
    chip_w, chip_h = 0.24 * w, 0.27 * h
    chip_x, chip_y = x + 0.11 * w, y + 0.34 * h
    canvas.paint(
        rounded_box(chip_x + chip_w / 2, chip_y + chip_h / 2, chip_w / 2, chip_h / 2, 4 * scale),
        GOLD,
        (chip_x, chip_y, chip_x + chip_w, chip_y + chip_h),
    )
    line = 0.9 * scale
    for fy in (1 / 3, 2 / 3):
        ly = chip_y + chip_h * fy
        canvas.paint(segment(chip_x + 1, ly, chip_x + chip_w - 1, ly, line), GOLD_DARK,
                     (chip_x, ly - 2, chip_x + chip_w, ly + 2))
    mx = chip_x + chip_w / 2
    canvas.paint(segment(mx, chip_y + 1, mx, chip_y + chip_h - 1, line), GOLD_DARK,
                 (mx - 2, chip_y, mx + 2, chip_y + chip_h))
    # Two light stripes standing for the printed name and number.
    for i, (fw, fy) in enumerate(((0.55, 0.74), (0.35, 0.86))):
        sy = y + fy * h
        canvas.paint(segment(x + 0.11 * w, sy, x + (0.11 + fw) * w, sy, 2.2 * scale), WHITE,
                     (x, sy - 4, x + w, sy + 4), opacity=0.55 - 0.15 * i)


def draw_signature(canvas, x0, x1, base_y, amplitude):
    """A flowing signature stroke: a damped wave whose width tapers towards both ends."""

    def curve(x):
        t = (x - x0) / (x1 - x0)
        envelope = math.sin(math.pi * t) ** 0.6
        return base_y - amplitude * envelope * math.sin(t * 4.5 * math.pi) * (1.0 - 0.4 * t)

    def slope(x):
        return curve(x + 0.5) - curve(x - 0.5)

    def distance(x, y):
        if x < x0 or x > x1:
            return 1e9
        t = (x - x0) / (x1 - x0)
        width = 0.6 + 3.4 * math.sin(math.pi * t) ** 0.8
        return abs(y - curve(x)) / math.sqrt(1.0 + slope(x) ** 2) - width

    canvas.paint(distance, NAVY, (x0, base_y - amplitude - 8, x1, base_y + amplitude + 8))
    # The underline flourish.
    canvas.paint(segment(x0 + 20, base_y + amplitude + 14, x1 - 10, base_y + amplitude + 6, 1.6), TEAL,
                 (x0, base_y + amplitude, x1, base_y + amplitude + 20))


def make_logo():
    width, height = LOGO_SIZE
    canvas = Canvas(width, height)
    draw_card(canvas, 24, 26, 170, 108, 1.0)
    draw_nib(canvas, 196, 98, 110, math.radians(35), TEAL, NAVY, outline=3.0)
    draw_signature(canvas, 236, 396, 84, 26)
    return canvas


def make_icon(size):
    canvas = Canvas(size, size)
    s = size / 64.0
    canvas.paint(rounded_box(size / 2, size / 2, size / 2 - 0.5, size / 2 - 0.5, 13 * s), NAVY)
    draw_nib(canvas, size * 0.5, size * 0.5, size * 0.86, math.radians(35), TEAL, WHITE)
    return canvas


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    logo = make_logo()
    write_png(os.path.join(out, "logo.png"), logo.width, logo.height, logo.rows())
    icons = []
    for size in ICON_SIZES:
        rows = make_icon(size).rows()
        write_png(os.path.join(out, "icon-%d.png" % size), size, size, rows)
        icons.append((size, rows))
    write_ico(os.path.join(out, "varno-imza.ico"), icons)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
