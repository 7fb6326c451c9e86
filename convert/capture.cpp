#include "convert/capture.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/buffer.h"
#include "common/messages.h"

namespace zovozezuv {

std::int32_t src_width = 0;
std::int32_t src_height = 0;

namespace {

const char* geometry_fault(const cups_page_header2_t& h) {
    if (h.cupsWidth == 0 || h.cupsHeight == 0 || h.cupsBytesPerLine == 0) return "an empty page";
    if (h.cupsBytesPerLine != (static_cast<std::uint64_t>(h.cupsWidth) + 7) / 8)
        return "bytes per line don't match the width";
    if (h.cupsWidth > max_page_side || h.cupsHeight > max_page_side) return "longer than any sheet";
    return nullptr;
}

// Writes the P4 header for a page of `width` × `height`.
bool write_pbm_header(int fd, long long width, long long height) {
    char header[32] = {};
    int len = std::snprintf(header, sizeof header, "P4\n%lld %lld\n", width, height);
    return write_all(fd, reinterpret_cast<const unsigned char*>(header), static_cast<std::size_t>(len));
}

bool create_failed(int page, const std::string& name) {
    log_line(MSG_PBM_CREATE_FAILED, page, name.c_str(), std::strerror(errno));
    return false;
}

bool write_failed(int page, const std::string& name) {
    log_line(MSG_PBM_WRITE_FAILED, page, name.c_str(), errno ? std::strerror(errno) : "short write");
    return false;
}

}  // namespace

bool write_all(int fd, const unsigned char* data, std::size_t len) {
    errno = 0;
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool check_page_header(const cups_page_header2_t& header, int page) {
    if (header.cupsBitsPerPixel != 1) {
        log_line(MSG_PAGE_DEPTH, page, header.cupsBitsPerPixel);
        return false;
    }
    if (const char* fault = geometry_fault(header)) {
        log_line(MSG_PAGE_GEOMETRY, page, header.cupsWidth, header.cupsHeight, header.cupsBytesPerLine, fault);
        return false;
    }
    std::uint64_t bytes = static_cast<std::uint64_t>(header.cupsHeight) * header.cupsBytesPerLine;
    if (bytes > max_page_bytes) {
        log_line(MSG_PAGE_TOO_LARGE, page, static_cast<unsigned long long>(bytes),
                 static_cast<unsigned long long>(max_page_bytes));
        return false;
    }
    return true;
}

bool read_page_pixels(cups_raster_t* raster, const cups_page_header2_t& header, int page, byte_buffer& pixels,
                      unsigned& got) {
    const std::size_t bytes = static_cast<std::size_t>(header.cupsHeight) * header.cupsBytesPerLine;
    if (!pixels.allocate_zeroed(bytes)) {
        log_line(MSG_PAGE_NO_MEMORY, page, static_cast<unsigned long long>(bytes), "page bitmap");
        return false;
    }
    got = cupsRasterReadPixels(raster, pixels.data(), static_cast<unsigned>(bytes));
    return true;
}

bool handleImg(cups_raster_t* raster, const cups_page_header2_t& header, int page, int job_id,
               const spool_directory& spool) {
    if (!check_page_header(header, page)) return false;
    log_line(MSG_PAGE_BEGIN, page, static_cast<int>(header.cupsWidth), static_cast<int>(header.cupsHeight),
             static_cast<int>(header.cupsBytesPerLine));
    log_line(MSG_PRINTING_PAGE, page);

    byte_buffer pixels;
    unsigned got = 0;
    if (!read_page_pixels(raster, header, page, pixels, got)) return false;
    log_line(MSG_PAGE_READ, page, static_cast<int>(got));
    const std::size_t bytes = static_cast<std::size_t>(header.cupsHeight) * header.cupsBytesPerLine;

    const std::string name = pbm_spool_name(job_id, page);
    unique_fd file = spool.create(name);
    if (!file) return create_failed(page, name);
    if (!write_pbm_header(file.get(), header.cupsWidth, header.cupsHeight) ||
        !write_all(file.get(), pixels.data(), bytes))
        return write_failed(page, name);
    if (::close(file.release()) != 0) return write_failed(page, name);
    return true;
}

bool make_blank_pbm(int job_id, int n, const spool_directory& spool) {
    const std::string name = pbm_spool_name(job_id, n);
    if (spool.exists(name)) return true;
    const std::int32_t row_bytes = src_width / 8;
    log_line(MSG_EXTRA_FILE_CREATE, name.c_str(), src_height, src_width, row_bytes);

    unique_fd file = spool.create(name);
    if (!file) return create_failed(n, name);
    if (!write_pbm_header(file.get(), src_width, src_height)) return write_failed(n, name);
    // White rows, written a block at a time.
    static const unsigned char white[1 << 16] = {};
    std::uint64_t left = static_cast<std::uint64_t>(src_height) * static_cast<std::uint64_t>(row_bytes);
    while (left > 0) {
        std::size_t chunk = left < sizeof white ? static_cast<std::size_t>(left) : sizeof white;
        if (!write_all(file.get(), white, chunk)) return write_failed(n, name);
        left -= chunk;
    }
    if (::close(file.release()) != 0) return write_failed(n, name);
    return true;
}

}  // namespace zovozezuv
