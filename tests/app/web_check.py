#!/usr/bin/env python3
"""Checks for the web interface test (test_app_web.sh).

  web_check.py links PAGE.html ORIGIN   the same-origin paths the page links to
  web_check.py png FILE [W H]           a PNG's size and colours; with W H it must be that size
  web_check.py test-page PAGE.pbm       the test page's size check, as printed at 600 dpi
"""
import os
import re
import struct
import sys
import zlib
from html import unescape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cups"))
import zzcups  # noqa: E402  (read_pbm)


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def cmd_links(page, origin):
    """href and src values that stay on the server: absolute paths and
    URLs of the same origin, without their fragment."""
    with open(page, encoding="utf-8", errors="replace") as f:
        html = f.read()
    paths = set()
    for url in re.findall(r'(?:href|src)="([^"]*)"', html):
        url = unescape(url).split("#", 1)[0]
        if url.startswith(origin + "/"):
            url = url[len(origin):]
        if url.startswith("/") and not url.startswith("//"):
            paths.add(url)
    for path in sorted(paths):
        print(path)


def png_pixels(path):
    """A PNG's width, height and rows of RGBA pixels (8-bit, not interlaced)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{path}: not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    if not header:
        fail(f"{path}: no IHDR")
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or not channels or interlace:
        fail(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}: not read here")
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def cmd_png(path, want_w=None, want_h=None):
    width, height, channels, rows = png_pixels(path)
    colours = set()
    for row in rows[::7]:
        for x in range(0, len(row), channels * 7):
            colours.add(row[x:x + channels])
    print(f"{width}x{height} {len(colours)} colours")
    if want_w and (width, height) != (int(want_w), int(want_h)):
        fail(f"{path} is {width}x{height}, not {want_w}x{want_h}")
    if len(colours) < 2:
        fail(f"{path} is a blank picture")


def cmd_test_page(path):
    """The frame 10 mm inside each edge and the 10 mm black square 20 mm
    from the left and bottom edges, found within 0.25 mm at 600 dpi."""
    width, height, bits = zzcups.read_pbm(path)
    bpl = (width + 7) // 8
    mm = 600 / 25.4
    tolerance = 0.25 * mm

    def black(x, y):
        return bits[y * bpl + x // 8] >> (7 - x % 8) & 1

    def lines(count, length, at, lo, hi):
        """Centres of the runs of positions (columns or rows) black along
        the whole band lo..hi of the other axis."""
        full = [all(at(i, j) for j in range(lo, hi, 3)) for i in range(count)]
        centres, start = [], None
        for i, f in enumerate(full + [False]):
            if f and start is None:
                start = i
            elif not f and start is not None:
                centres.append((start + i - 1) / 2)
                start = None
        return centres

    columns = lines(width, height, lambda x, y: black(x, y), int(height * 0.3), int(height * 0.7))
    rows = lines(height, width, lambda y, x: black(x, y), int(width * 0.3), int(width * 0.7))
    want_cols = [10 * mm, width - 10 * mm]
    want_rows = [10 * mm, height - 10 * mm]
    print(f"{width}x{height}: frame columns {columns}, rows {rows}")
    for name, got, want in (("columns", columns, want_cols), ("rows", rows, want_rows)):
        if len(got) != 2 or any(abs(g - w) > tolerance for g, w in zip(got, want)):
            fail(f"frame {name} at {got}, expected about {[round(w, 1) for w in want]}")
    x0, x1 = round(20 * mm), round(30 * mm)
    y0, y1 = round(height - 30 * mm), round(height - 20 * mm)
    inner = [black(x, y) for y in range(y0 + 6, y1 - 6, 4) for x in range(x0 + 6, x1 - 6, 4)]
    ring = [black(x, y) for y in (y0 - 8, y1 + 8) for x in range(x0, x1, 4)] + \
           [black(x, y) for x in (x0 - 8, x1 + 8) for y in range(y0, y1, 4)]
    if sum(inner) < len(inner) or sum(ring) > 0:
        fail(f"the square at {x0}..{x1} x {y0}..{y1}: {sum(inner)}/{len(inner)} black inside, "
             f"{sum(ring)}/{len(ring)} black around it")
    print(f"square {x0}..{x1} x {y0}..{y1}: whole, nothing around it")


def main(argv):
    commands = {"links": cmd_links, "png": cmd_png, "test-page": cmd_test_page}
    if len(argv) < 3 or argv[1] not in commands:
        fail(__doc__)
    commands[argv[1]](*argv[2:])


if __name__ == "__main__":
    main(sys.argv)
