// The job's raster on standard input, read through libcups, with a count
// of the bytes handed to libcups so that an empty job can be told from
// input that is no raster at all.
//
// A reader thread reads the input ahead into a bounded buffer while the
// pages before are converted, so that the program writing the raster
// (the renderer, in a CUPS chain) goes on with the next page instead of
// waiting on a full pipe. libcups sees the stream as if it read the
// descriptor itself: each of its reads gets what the buffer holds, up to
// what it asked for; the end of the input reaches it as a short read,
// then 0; a read error as -1 with that error's errno, after every byte
// that came before it. libcups reads only what the page loop asks for,
// so the page in hand is still the one the loop is at.
//
// The job's cancel ends a wait for input that does not come: once it is
// raised, a read that finds nothing read ahead is the end of the input,
// and so is every read after it. Bytes that are there already still
// come out first. Every read waits in poll(), never in read(2): a FIFO
// opened before its writer came is waited on, not taken for empty.
#pragma once

#include <cups/raster.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "services/cancel_flag.h"

namespace zovozezuv {

// How far the input is read ahead. libcups asks for as much as it needs
// in one read: the sync word, a header, the whole pixel data of a page of
// an uncompressed raster, a block of a compressed one. The buffer holds
// the largest ask so far plus `slack`, never more than `most`: with the
// page in hand copied out of it, that is that page and the next one, and
// the header after. A larger page (beyond A3 at 600 dpi) is read ahead
// by `most` bytes only.
struct read_ahead_bounds {
    std::size_t slack = std::size_t{1} << 20;
    std::size_t most = 877 * 9921 + (std::size_t{1} << 20);  // A3 at 600 dpi, and the slack
};

// A reader thread and the bytes it has read of `fd` that nobody has taken
// yet. The buffer's memory is reserved at `bounds.most` and used up to
// the current bound only. The destructor stops the thread and joins it,
// also while it waits on input that never comes.
class read_ahead {
public:
    // Starts the reader thread. When no thread or memory can be had,
    // started() is false and nothing is read. `cancel` (may be null) must
    // outlive the read-ahead.
    explicit read_ahead(int fd, read_ahead_bounds bounds = {}, const cancel_flag* cancel = nullptr);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    bool started() const { return state_ != nullptr; }

    // Hands over up to `length` bytes, waiting for the reader while the
    // buffer is empty and the input goes on: > 0 bytes, 0 at the end of
    // the input (or once the cancel found the buffer empty), -1 with
    // errno set after a read error.
    ssize_t take(unsigned char* buffer, std::size_t length);

    // The most the buffer holds now, and what it holds.
    std::size_t bound() const;
    std::size_t held() const;

private:
    struct shared_state;
    std::unique_ptr<shared_state> state_;
};

// A raster stream starts with its sync word: a stream of no page (as
// libcups's writer puts out for an empty job) is that word alone.
inline constexpr std::size_t raster_sync_bytes = 4;

// A page in a luminance space (W, SW), where a 1 bit is white; the
// printer's bitmaps have 1 for black. The field is read as the raster
// holds it, a value the enum doesn't name included.
bool white_is_one(const cups_page_header2_t& header);

class raster_input {
public:
    // `cancel` (may be null) must outlive the input.
    explicit raster_input(int fd, const cancel_flag* cancel = nullptr);
    ~raster_input();
    raster_input(const raster_input&) = delete;
    raster_input& operator=(const raster_input&) = delete;

    // The open stream, or null when not even a sync word could be read.
    cups_raster_t* stream() const { return raster_; }
    // The bytes libcups has taken.
    std::uint64_t bytes_read() const { return bytes_read_; }
    // Whether a read found the end of the input (or failed).
    bool at_end() const { return at_end_; }
    // The errno of the first read that failed, 0 while none has.
    int read_error() const { return read_error_; }
    // Whether the input ended because the job was cancelled: what was
    // read is all the job prints, and the end is no fault of the input.
    bool cancelled() const { return cancelled_; }
    // Whether the stream is one whose pages lie in it byte for byte (RaS3,
    // in either byte order), so that what a page takes of it is known.
    bool uncompressed() const;

    // Reads the pixel data of the page whose header libcups read last (1
    // bit per pixel, one colour) into `pixels`, `length` bytes, as
    // cupsRasterReadPixels does into a buffer of the page's white (0 bits
    // in K, 1 bits in W and SW): `length` when the page is whole, 0 when
    // the input ends or fails inside it, with what came before it in
    // `pixels` and the white after it. What `pixels` held before is not
    // looked at. A compressed stream (RaS2) is decoded here a block of
    // input at a time, as libcups would decode it byte by byte; any other
    // goes through libcups.
    unsigned read_pixels(const cups_page_header2_t& header, unsigned char* pixels, unsigned length);

private:
    static ssize_t read_some(void* ctx, unsigned char* buffer, std::size_t length);
    // One read of the input: through the read-ahead, or straight from
    // `fd_` when it has no thread.
    ssize_t read_input(unsigned char* buffer, std::size_t length);
    // read_input, counted: the bytes, the end, the first error, a cancel.
    ssize_t pull(unsigned char* buffer, std::size_t length);
    // Reads as libcups fills its buffer: until `length` bytes are in
    // (`arrived` of them), or the input ends (what came counts), or a read
    // fails (-1: what came is lost to libcups, though it is in `buffer`).
    ssize_t fill(unsigned char* buffer, std::size_t length, std::size_t& arrived);
    // Fills `block_` anew; false when nothing came.
    bool refill();
    // The next byte of a compressed page's data, refilling `block_` as it
    // runs dry; false at the end of the input.
    bool next_byte(unsigned char& byte);
    // `n` bytes of a compressed page's data into `to`; `copied` of them
    // arrived there, also when the input ended before the rest.
    bool next_bytes(unsigned char* to, std::size_t n, std::size_t& copied);
    unsigned decode_rows(const cups_page_header2_t& header, unsigned char* pixels, unsigned length);

    int fd_;
    const cancel_flag* cancel_;
    std::uint64_t bytes_read_ = 0;
    bool at_end_ = false;
    int read_error_ = 0;
    bool cancelled_ = false;
    bool cut_ = false;  // without read-ahead: the cancel ended the input
    unsigned char sync_[raster_sync_bytes] = {};
    // A compressed stream: the page data is decoded here, and libcups is
    // handed only the bytes of the headers, up to `header_left_`; what
    // was read into `block_` past a page's data goes to it first.
    bool decoding_ = false;
    std::size_t header_left_ = 0;
    std::unique_ptr<unsigned char[]> block_;
    std::size_t block_size_ = 0;
    std::size_t block_at_ = 0;
    std::size_t block_end_ = 0;
    read_ahead ahead_;  // not started: libcups reads `fd_` on its own thread
    cups_raster_t* raster_ = nullptr;
};

}  // namespace zovozezuv
