#!/usr/bin/env python3
"""What the printer application's PDF pages look like on the sheet.

  page_marks.py place SRC_DIR DST_DIR WIDTH HEIGHT
      each page-*.pbm of SRC_DIR centred on a sheet of WIDTH x HEIGHT
      pixels (cut where it overflows), as the app places a page printed
      at its own size, written to DST_DIR;
  page_marks.py measure PBM...
      for each page one line "bbox X0 Y0 X1 Y1 square W H corner C":
      the box around every black pixel, the black run across and down
      through the sheet's centre, and which corner of the box holds the
      most black in its corner region (TL, TR, BL, BR), for the test
      pages of test_app_layout.sh (a frame, a centred square, a mark in
      the page's top left corner).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cups"))
import zzcups  # noqa: E402


def bit(bits, bpl, x, y):
    return bits[y * bpl + x // 8] >> (7 - x % 8) & 1


def place(src, dst, width, height):
    os.makedirs(dst, exist_ok=True)
    bpl = (width + 7) // 8
    for path in zzcups.pages_in(src):
        w, h, bits = zzcups.read_pbm(path)
        sbpl = (w + 7) // 8
        x0 = (width - w) // 2
        y0 = (height - h) // 2
        out = bytearray(bpl * height)
        for y in range(height):
            sy = y - y0
            if sy < 0 or sy >= h:
                continue
            row = int.from_bytes(bits[sy * sbpl:(sy + 1) * sbpl], "big") >> (sbpl * 8 - w)
            # The page's w bits at column x0 of a row of bpl * 8 bits.
            shift = bpl * 8 - w - x0
            placed = row << shift if shift >= 0 else row >> -shift
            placed &= (1 << (bpl * 8)) - 1
            placed &= ~((1 << (bpl * 8 - width)) - 1)
            out[y * bpl:(y + 1) * bpl] = placed.to_bytes(bpl, "big")
        with open(os.path.join(dst, os.path.basename(path)), "wb") as f:
            f.write(f"P4\n{width} {height}\n".encode())
            f.write(out)


def run_through(bits, bpl, width, height, x, y, dx, dy):
    """The length of the black run through (x, y) along (dx, dy)."""
    if not bit(bits, bpl, x, y):
        return 0
    n = 1
    for sign in (1, -1):
        cx, cy = x + sign * dx, y + sign * dy
        while 0 <= cx < width and 0 <= cy < height and bit(bits, bpl, cx, cy):
            n += 1
            cx, cy = cx + sign * dx, cy + sign * dy
    return n


def measure(path):
    width, height, bits = zzcups.read_pbm(path)
    bpl = (width + 7) // 8
    rows = [bits[y * bpl:(y + 1) * bpl] for y in range(height)]
    black_rows = [y for y in range(height) if rows[y].strip(b"\0")]
    if not black_rows:
        return "blank"
    y0, y1 = black_rows[0], black_rows[-1]
    xs = [x for x in range(bpl) if any(rows[y][x] for y in range(y0, y1 + 1, 4))]
    x0 = first_black_column(rows, xs[0], y0, y1)
    x1 = last_black_column(rows, xs[-1], y0, y1)
    cx, cy = width // 2, height // 2
    across = run_through(bits, bpl, width, height, cx, cy, 1, 0)
    down = run_through(bits, bpl, width, height, cx, cy, 0, 1)
    # The corner regions: a sixth of the box's size at each corner.
    rw, rh = max(1, (x1 - x0) // 6), max(1, (y1 - y0) // 6)
    corners = {"TL": (x0, y0), "TR": (x1 - rw, y0), "BL": (x0, y1 - rh), "BR": (x1 - rw, y1 - rh)}
    counts = {}
    for name, (ax, ay) in corners.items():
        counts[name] = sum(bit(bits, bpl, x, y) for y in range(ay, ay + rh, 3) for x in range(ax, ax + rw, 3))
    corner = max(counts, key=counts.get)
    return f"bbox {x0} {y0} {x1} {y1} square {across} {down} corner {corner}"



def first_black_column(rows, byte, y0, y1):
    value = 0
    for y in range(y0, y1 + 1):
        value |= rows[y][byte]
    return byte * 8 + (8 - value.bit_length())


def last_black_column(rows, byte, y0, y1):
    value = 0
    for y in range(y0, y1 + 1):
        value |= rows[y][byte]
    low = (value & -value).bit_length() - 1
    return byte * 8 + 7 - low


def main(argv):
    if len(argv) == 6 and argv[1] == "place":
        place(argv[2], argv[3], int(argv[4]), int(argv[5]))
    elif len(argv) >= 3 and argv[1] == "measure":
        for path in argv[2:]:
            print(measure(path))
    else:
        zzcups.fail(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
