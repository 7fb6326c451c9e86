/*
 * Takes apart a run of raw PBM pages read from a descriptor through one buffer. read_pbm_header
 * stops right after the single white-space character that ends the height, so the caller must take
 * exactly bytes_per_line() * height bytes with read() before it asks for the next header;
 * otherwise row data would be taken for a header.
 */
#include "printer_app/pbm_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "convert/capture.h"

namespace zovozezuv::app {
namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A decimal number after white space and comments; false when there is none.
bool read_number(fd_reader& in, std::uint32_t& value) {
    int c = in.get();
    for (;;) {
        if (c == '#') {
            while (c != -1 && c != '\n') c = in.get();
        } else if (is_space(c)) {
            c = in.get();
        } else {
            break;
        }
    }
    if (c < '0' || c > '9') return false;
    std::uint64_t v = 0;
    while (c >= '0' && c <= '9') {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked at each digit, so v is at most max_page_side before the next multiplication and
        // a long run of digits can't overflow it.
        if (v > max_page_side) return false;
        c = in.get();
    }
    // One white-space character ends the number (the last one before the rows).
    if (!is_space(c)) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

bool fd_reader::fill() {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        return true;
    }
}

int fd_reader::get() {
    if (pos_ == end_ && !fill()) return -1;
    return buffer_[pos_++];
}

bool fd_reader::read(unsigned char* into, std::size_t n) {
    while (n > 0) {
        if (pos_ == end_ && !fill()) return false;
        // A request larger than the buffer takes several turns; when the input ends first, the
        // bytes copied so far stay in `into`.
        const std::size_t take = std::min(n, end_ - pos_);
        std::memcpy(into, buffer_ + pos_, take);
        pos_ += take;
        into += take;
        n -= take;
    }
    return true;
}

pbm_header_result read_pbm_header(fd_reader& in, pbm_header& header, std::string& error) {
    const int p = in.get();
    // Only an end before the first byte counts as the end of the pages; input that stops after the
    // P is broken.
    if (p == -1) return pbm_header_result::end;
    if (p != 'P' || in.get() != '4') {
        error = "the renderer's output is not raw PBM";
        return pbm_header_result::broken;
    }
    if (!read_number(in, header.width) || !read_number(in, header.height) || header.width == 0 ||
        header.height == 0) {
        error = "the renderer's page header has no usable size";
        return pbm_header_result::broken;
    }
    return pbm_header_result::page;
}

}  // namespace zovozezuv::app
