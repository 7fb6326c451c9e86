// Pages of raw PBM (P4) one after the other, as Ghostscript's pbmraw
// device writes them to a pipe: a header "P4", width and height (with
// comments and white space between), then the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zovozezuv::app {

// A buffered reader of a file descriptor.
class fd_reader {
public:
    explicit fd_reader(int fd) : fd_(fd) {}
    // -1 at the end of the input or on a read error.
    int get();
    // Reads exactly n bytes; false when the input ends first.
    bool read(unsigned char* into, std::size_t n);

private:
    bool fill();
    int fd_;
    unsigned char buffer_[65536];
    std::size_t pos_ = 0, end_ = 0;
};

enum class pbm_header_result { page, end, broken };

struct pbm_header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_line() const { return (width + 7) / 8; }
};

// Reads the next page's header; `end` when the input ends before one
// starts, `broken` (with `error` set) when what is there is not a usable
// P4 header.
pbm_header_result read_pbm_header(fd_reader& in, pbm_header& header, std::string& error);

}  // namespace zovozezuv::app
