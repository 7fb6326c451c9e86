#!/usr/bin/env python3
"""Checks for the CUPS tests: CUPS raster pages, PBM pages and records.

  zzcups.py raster FILE DIR
      Decode a CUPS raster (RaS3, version 2 headers, uncompressed) into
      DIR/page-0001.pbm ...; print one line per page.
  zzcups.py same RASTER_DIR STREAM_DIR
      The pages of both folders are equal pixel for pixel.
  zzcups.py records [--by-content] REPORT DIR
      The page records of a zovozezuv-inspect report, each named by its
      decoded page in DIR: P<n> for a page of the test document with n
      bars, B for a blank page; as "P1(1,0,1)": name(firstpage,lastpage,pageno).
      With --by-content, for pages scaled off the bar column: P<n> for the
      n-th distinct page that is not blank, in the order they come.
  zzcups.py expect COPIES COLLATE DUPLEX NAME...
      The records the filter's printing rules give for a raster of the
      pages NAME... (P1 P2 B ...), in the form "records" prints.
"""

import os
import re
import struct
import sys

# Byte offsets in cups_page_header2_t (cups/raster.h, CUPS 2.4), after the
# 4-byte sync word. Checked with offsetof on this machine.
HEADER_SIZE = 1796
OFF_HWRESOLUTION = 276
OFF_NUMCOPIES = 340
OFF_DUPLEX = 272
OFF_MANUALFEED = 320
OFF_MEDIAPOSITION = 324
OFF_TUMBLE = 368
OFF_WIDTH = 372
OFF_HEIGHT = 376
OFF_BITS_PER_COLOR = 384
OFF_BITS_PER_PIXEL = 388
OFF_BYTES_PER_LINE = 392
OFF_COLOR_ORDER = 396
OFF_COLOR_SPACE = 400
OFF_COMPRESSION = 404

# The test document's bars run down this pixel column (x = 450 pt at 600 dpi).
BAR_COLUMN = 3750


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def read_raster(path):
    """Yields (header fields, rows bytes) for every page of a RaS3 file."""
    with open(path, "rb") as f:
        data = f.read()
    sync = data[:4]
    if sync == b"RaS3":
        endian = ">"
    elif sync == b"3SaR":
        endian = "<"
    else:
        fail(f"{path}: sync word {sync!r} is not an uncompressed version 2 raster (RaS3)")
    pos = 4
    while pos < len(data):
        if len(data) - pos < HEADER_SIZE:
            fail(f"{path}: {len(data) - pos} bytes at {pos} are too few for a page header")
        header = data[pos:pos + HEADER_SIZE]

        def u32(off):
            return struct.unpack_from(endian + "I", header, off)[0]

        page = {
            "width": u32(OFF_WIDTH),
            "height": u32(OFF_HEIGHT),
            "bpc": u32(OFF_BITS_PER_COLOR),
            "bpp": u32(OFF_BITS_PER_PIXEL),
            "bpl": u32(OFF_BYTES_PER_LINE),
            "order": u32(OFF_COLOR_ORDER),
            "cspace": u32(OFF_COLOR_SPACE),
            "compression": u32(OFF_COMPRESSION),
            "copies": u32(OFF_NUMCOPIES),
            "duplex": u32(OFF_DUPLEX),
            "tumble": u32(OFF_TUMBLE),
            "slot": u32(OFF_MEDIAPOSITION),
            "manualfeed": u32(OFF_MANUALFEED),
            "xres": u32(OFF_HWRESOLUTION),
            "yres": u32(OFF_HWRESOLUTION + 4),
        }
        if page["bpl"] != (page["width"] * page["bpp"] + 7) // 8:
            fail(f"{path}: header at {pos}: {page['bpl']} bytes per line don't fit "
                 f"{page['width']} pixels of {page['bpp']} bits (wrong offsets?)")
        pos += HEADER_SIZE
        size = page["bpl"] * page["height"]
        if len(data) - pos < size:
            fail(f"{path}: page data at {pos} is short: {len(data) - pos} of {size} bytes")
        yield page, data[pos:pos + size]
        pos += size


# A raw PBM's header, as netpbm reads it: a comment runs from "#" to the
# end of its line and counts as whitespace (Ghostscript writes one); one
# whitespace character ends the header.
_PBM_SPACE = rb"(?:\s|#[^\r\n]*[\r\n])"
PBM_HEADER = re.compile(rb"P4" + _PBM_SPACE + rb"+(\d+)" + _PBM_SPACE + rb"+(\d+)" + _PBM_SPACE)


def read_pbm(path):
    """A raw PBM (P4): its width, height and pixel bytes."""
    with open(path, "rb") as f:
        data = f.read()
    m = PBM_HEADER.match(data)
    if not m:
        fail(f"{path}: not a raw PBM")
    width, height = int(m.group(1)), int(m.group(2))
    bits = data[m.end():]
    if len(bits) != (width + 7) // 8 * height:
        fail(f"{path}: {len(bits)} bytes of pixels for {width}x{height}")
    return width, height, bits


def pages_in(folder, suffix=".pbm"):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                  if n.startswith("page-") and n.endswith(suffix))


def cmd_raster(path, folder):
    os.makedirs(folder, exist_ok=True)
    count = 0
    for page, rows in read_raster(path):
        count += 1
        print(f"page {count} size {page['width']}x{page['height']} bpl {page['bpl']} "
              f"res {page['xres']}x{page['yres']} bpc {page['bpc']} bpp {page['bpp']} "
              f"colorspace {page['cspace']} order {page['order']} copies {page['copies']} "
              f"duplex {page['duplex']} tumble {page['tumble']} slot {page['slot']} "
              f"manualfeed {page['manualfeed']}")
        with open(os.path.join(folder, f"page-{count:04d}.pbm"), "wb") as f:
            f.write(f"P4\n{page['width']} {page['height']}\n".encode())
            f.write(rows)
    if count == 0:
        fail(f"{path}: no pages")


def rows_equal(a, b, width, height):
    """Compares two 1-bit bitmaps of the same size, ignoring pad bits."""
    bpl = (width + 7) // 8
    if a == b:
        return None
    pad = bpl * 8 - width
    mask = (0xFF << pad) & 0xFF
    for y in range(height):
        ra = a[y * bpl:(y + 1) * bpl]
        rb = b[y * bpl:(y + 1) * bpl]
        if ra[:-1] != rb[:-1] or (ra[-1] & mask) != (rb[-1] & mask):
            for x in range(bpl):
                if ra[x] != rb[x]:
                    return f"row {y}, byte {x}: {ra[x]:08b} against {rb[x]:08b}"
    return None


def cmd_same(raster_dir, stream_dir):
    a = pages_in(raster_dir)
    b = pages_in(stream_dir)
    if len(a) != len(b):
        fail(f"{len(a)} raster pages in {raster_dir}, {len(b)} stream pages in {stream_dir}")
    for pa, pb in zip(a, b):
        wa, ha, da = read_pbm(pa)
        wb, hb, db = read_pbm(pb)
        if (wa, ha) != (wb, hb):
            fail(f"{pb} is {wb}x{hb}, the raster page {pa} is {wa}x{ha}")
        diff = rows_equal(da, db, wa, ha)
        if diff:
            fail(f"{pb} differs from {pa} at {diff}")
    print(f"{len(a)} pages equal pixel for pixel")


def page_name(path):
    width, height, bits = read_pbm(path)
    if not bits.strip(b"\0"):
        return "B"
    bpl = (width + 7) // 8
    if BAR_COLUMN >= width:
        return "?"
    byte, bit = BAR_COLUMN // 8, 7 - BAR_COLUMN % 8
    bars, inside = 0, False
    for y in range(height):
        black = bits[y * bpl + byte] >> bit & 1
        if black and not inside:
            bars += 1
        inside = bool(black)
    return f"P{bars}" if bars else "?"


def content_names(paths):
    """Names pages by which distinct page they equal: P1 for the first page
    that is not blank, P2 for the next one unlike it..., B for a blank page."""
    seen, names = [], []
    for path in paths:
        page = read_pbm(path)
        if not page[2].strip(b"\0"):
            names.append("B")
            continue
        if page not in seen:
            seen.append(page)
        names.append(f"P{seen.index(page) + 1}")
    return names


RECORD = re.compile(r"^record (\d+) at byte \d+: pageno (-?\d+) firstpage (-?\d+) lastpage (-?\d+) ")


def cmd_records(report, folder, by_content=False):
    pages = pages_in(folder)
    names = content_names(pages) if by_content else [page_name(p) for p in pages]
    records = []
    with open(report) as f:
        for line in f:
            m = RECORD.match(line)
            if m:
                records.append((int(m.group(1)), m.group(2), m.group(3), m.group(4)))
    if len(records) != len(names):
        fail(f"{len(records)} records in {report}, {len(names)} pages in {folder}")
    print(" ".join(f"{names[n - 1]}({first},{last},{pageno})" for n, pageno, first, last in records))


def expected_records(copies, collate, duplex, pages):
    each = copies if copies > 1 else 1
    out = []

    def add(name, first, last):
        out.append(f"{name}({int(first)},{int(last)},{len(out) + 1})")

    n = len(pages)
    if collate:
        odd = duplex and n % 2 == 1
        for i, name in enumerate(pages, 1):
            add(name, i == 1, i == n and not odd)
        if odd:
            add("B", 0, copies <= 1)
    elif not duplex:
        for i, name in enumerate(pages, 1):
            for c in range(1, each + 1):
                add(name, i == 1, i == n and c == each)
    else:
        for front in range(0, n, 2):
            back = pages[front + 1] if front + 1 < n else "B"
            last_sheet = front + 2 >= n
            for c in range(1, each + 1):
                add(pages[front], front == 0, 0)
                add(back, 0, last_sheet and c == each)
    return " ".join(out)


def main(argv):
    if len(argv) == 4 and argv[1] == "raster":
        cmd_raster(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "same":
        cmd_same(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "records":
        cmd_records(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "records" and argv[2] == "--by-content":
        cmd_records(argv[3], argv[4], by_content=True)
    elif len(argv) >= 5 and argv[1] == "expect":
        print(expected_records(int(argv[2]), argv[3] == "1", argv[4] == "1", argv[5:]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
