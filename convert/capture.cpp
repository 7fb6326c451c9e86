#include "convert/capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/buffer.h"
#include "services/file_io.h"
#include "services/messages.h"

namespace zovozezuv {
namespace {

const char* geometry_fault(const cups_page_header2_t& h) {
    if (h.cupsWidth == 0 || h.cupsHeight == 0 || h.cupsBytesPerLine == 0) return "an empty page";
    if (h.cupsBytesPerLine != (static_cast<std::uint64_t>(h.cupsWidth) + 7) / 8)
        return "bytes per line don't match the width";
    if (h.cupsWidth > max_page_side || h.cupsHeight > max_page_side) return "longer than any sheet";
    return nullptr;
}

// A header field of enum type as the raster holds it: a value the enum
// doesn't name may stand there, and must not be loaded as the enum.
template <typename Enum>
unsigned raw_field(const Enum& field) {
    static_assert(sizeof field == sizeof(unsigned));
    unsigned value = 0;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

const char* colour_space_name(unsigned space) {
    static const char* const names[] = {"W",      "RGB",    "RGBA",   "K",      "CMY",    "YMC",    "CMYK",
                                        "YMCK",   "KCMY",   "KCMYcm", "GMCK",   "GMCS",   "WHITE",  "GOLD",
                                        "SILVER", "CIEXYZ", "CIELab", "RGBW",   "SW",     "SRGB",   "ADOBERGB"};
    if (space < sizeof names / sizeof names[0]) return names[space];
    if (space >= CUPS_CSPACE_ICC1 && space <= CUPS_CSPACE_ICCF) return "ICC";
    if (space >= CUPS_CSPACE_DEVICE1 && space <= CUPS_CSPACE_DEVICEF) return "DeviceN";
    return "unknown";
}

const char* colour_order_name(unsigned order) {
    switch (order) {
    case CUPS_ORDER_CHUNKED: return "chunked";
    case CUPS_ORDER_BANDED: return "banded";
    case CUPS_ORDER_PLANAR: return "planar";
    }
    return "unknown";
}

// The one colour this printer prints is black: a page in K (black, 1 is
// black) as it is, or in a luminance space (W, SW: 1 is white) inverted.
// Everything else holds colours, inks or an order the printer has no use
// for. libcups fills in cupsNumColors from the colour space when a header
// leaves it 0.
bool printable_colour(const cups_page_header2_t& h) {
    if (h.cupsNumColors > 1) return false;
    const unsigned order = raw_field(h.cupsColorOrder);
    if (order != CUPS_ORDER_CHUNKED && order != CUPS_ORDER_BANDED && order != CUPS_ORDER_PLANAR) return false;
    return raw_field(h.cupsColorSpace) == CUPS_CSPACE_K || white_is_one(h);
}

// Writes the P4 header for a page of `width` × `height`, then `bytes` of
// its rows.
bool write_pbm(int fd, long long width, long long height, const unsigned char* rows, std::size_t bytes) {
    char header[32] = {};
    int len = std::snprintf(header, sizeof header, "P4\n%lld %lld\n", width, height);
    return write_all(fd, reinterpret_cast<const unsigned char*>(header), static_cast<std::size_t>(len), rows, bytes);
}

status create_failed(int page, const spool_file& file) {
    return fail(fault::file, MSG_PBM_CREATE_FAILED, page, file.path.c_str(), std::strerror(errno));
}

status write_failed(int page, const spool_file& file) {
    return fail(fault::file, MSG_PBM_WRITE_FAILED, page, file.path.c_str(),
                errno ? std::strerror(errno) : "short write");
}

}  // namespace

void make_black_is_one(const cups_page_header2_t& header, std::vector<unsigned char>& pixels) {
    if (!white_is_one(header)) return;
    for (auto& byte : pixels) byte = static_cast<unsigned char>(~byte);
    // The bits past the width are clear in the printer's bitmaps.
    const unsigned spare = header.cupsBytesPerLine * 8 - header.cupsWidth;
    if (spare == 0) return;
    const auto mask = static_cast<unsigned char>(0xff << spare);
    const std::size_t row = header.cupsBytesPerLine;
    for (std::size_t end = row; end <= pixels.size(); end += row) pixels[end - 1] &= mask;
}

status check_page_header(const cups_page_header2_t& header, int page) {
    if (header.cupsBitsPerPixel != 1) return fail(fault::refused, MSG_PAGE_DEPTH, page, header.cupsBitsPerPixel);
    if (!printable_colour(header)) {
        const unsigned space = raw_field(header.cupsColorSpace), order = raw_field(header.cupsColorOrder);
        return fail(fault::refused, MSG_PAGE_COLOUR, page, colour_space_name(space), space, header.cupsNumColors,
                    colour_order_name(order), order);
    }
    if (const char* wrong = geometry_fault(header))
        return fail(fault::refused, MSG_PAGE_GEOMETRY, page, header.cupsWidth, header.cupsHeight,
                    header.cupsBytesPerLine, wrong);
    std::uint64_t bytes = static_cast<std::uint64_t>(header.cupsHeight) * header.cupsBytesPerLine;
    if (bytes > max_page_bytes)
        return fail(fault::refused, MSG_PAGE_TOO_LARGE, page, static_cast<unsigned long long>(bytes),
                    static_cast<unsigned long long>(max_page_bytes));
    return {};
}

status read_page_pixels(raster_input& raster, const cups_page_header2_t& header, int page,
                        std::vector<unsigned char>& pixels, unsigned& got) {
    const std::size_t bytes = static_cast<std::size_t>(header.cupsHeight) * header.cupsBytesPerLine;
    // The buffer keeps its bytes from the page before: the read writes
    // every byte of the page, the page's own white where the raster ends
    // inside it (libcups counts no bytes of a short read).
    if (!try_resize(pixels, bytes))
        return fail(fault::no_memory, MSG_PAGE_NO_MEMORY, page, static_cast<unsigned long long>(bytes), "page bitmap");
    got = raster.read_pixels(header, pixels.data(), static_cast<unsigned>(bytes));
    return {};
}

status take_page(const log_target& log, raster_input& raster, const cups_page_header2_t& header, int page,
                 std::vector<unsigned char>& pixels) {
    if (status checked = check_page_header(header, page); !checked) return checked;
    log.line(MSG_PAGE_BEGIN, page, static_cast<int>(header.cupsWidth), static_cast<int>(header.cupsHeight),
             static_cast<int>(header.cupsBytesPerLine));
    log.line(MSG_PRINTING_PAGE, page);

    unsigned got = 0;
    if (status read = read_page_pixels(raster, header, page, pixels, got); !read) return read;
    log.line(MSG_PAGE_READ, page, static_cast<int>(got));
    make_black_is_one(header, pixels);
    return {};
}

status write_page_pbm(const cups_page_header2_t& header, int page, int job_id, const spool_directory& spool,
                      const std::vector<unsigned char>& pixels) {
    const std::size_t bytes = static_cast<std::size_t>(header.cupsHeight) * header.cupsBytesPerLine;

    const spool_file name = spool.pbm_file(job_id, page);
    unique_fd file = spool.create(name);
    if (!file) return create_failed(page, name);
    if (!write_pbm(file.get(), header.cupsWidth, header.cupsHeight, pixels.data(), bytes))
        return write_failed(page, name);
    if (::close(file.release()) != 0) return write_failed(page, name);
    return {};
}

status make_blank_pbm(const log_target& log, int job_id, int n, source_size size, const spool_directory& spool) {
    const spool_file name = spool.pbm_file(job_id, n);
    if (spool.exists(name)) return {};
    const std::int32_t row_bytes = size.width / 8;
    log.line(MSG_EXTRA_FILE_CREATE, name.path.c_str(), size.height, size.width, row_bytes);

    unique_fd file = spool.create(name);
    if (!file) return create_failed(n, name);
    if (!write_pbm(file.get(), size.width, size.height, nullptr, 0)) return write_failed(n, name);
    // White rows, written a block at a time.
    static const unsigned char white[1 << 16] = {};
    std::uint64_t left = static_cast<std::uint64_t>(size.height) * static_cast<std::uint64_t>(row_bytes);
    while (left > 0) {
        std::size_t chunk = left < sizeof white ? static_cast<std::size_t>(left) : sizeof white;
        if (!write_all(file.get(), white, chunk)) return write_failed(n, name);
        left -= chunk;
    }
    if (::close(file.release()) != 0) return write_failed(n, name);
    return {};
}

}  // namespace zovozezuv
