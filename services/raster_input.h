// The job's raster on standard input, read through libcups, with a count
// of the bytes that arrived so that an empty job can be told from input
// that is no raster at all.
#pragma once

#include <cups/raster.h>

#include <cstdint>

namespace zovozezuv {

class raster_input {
public:
    explicit raster_input(int fd);
    ~raster_input();
    raster_input(const raster_input&) = delete;
    raster_input& operator=(const raster_input&) = delete;

    // The open stream, or null when not even a sync word could be read.
    cups_raster_t* stream() const { return raster_; }
    std::uint64_t bytes_read() const { return bytes_read_; }
    // Whether a read found the end of the input (or failed).
    bool at_end() const { return at_end_; }
    // The errno of the first read that failed, 0 while none has.
    int read_error() const { return read_error_; }
    // Whether the stream is one whose pages lie in it byte for byte (RaS3,
    // in either byte order), so that what a page takes of it is known.
    bool uncompressed() const;

private:
    static ssize_t read_some(void* ctx, unsigned char* buffer, std::size_t length);

    int fd_;
    std::uint64_t bytes_read_ = 0;
    bool at_end_ = false;
    int read_error_ = 0;
    unsigned char sync_[4] = {};
    cups_raster_t* raster_ = nullptr;
};

}  // namespace zovozezuv
