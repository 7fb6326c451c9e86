#include "services/raster_input.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "services/holders.h"

namespace zovozezuv {
namespace {

// The most the reader asks of the descriptor at once, so that what it
// reads reaches the taker in pieces rather than after one long read.
constexpr std::size_t max_read = std::size_t{1} << 20;

// The white of a page of one colour.
unsigned char white_of(const cups_page_header2_t& header) { return white_is_one(header) ? 0xff : 0x00; }

// Decodes the runs of one row of `row` bytes from `in` into `out`; the
// input after them.
const unsigned char* decode_row(const unsigned char* in, unsigned char* out, std::size_t row, unsigned char white) {
    for (std::size_t left = row; left > 0;) {
        const unsigned byte = *in++;
        std::size_t count = 0;
        if (byte == 128) {
            std::memset(out, white, left);
            break;
        }
        if (byte > 128) {
            count = std::min<std::size_t>(257 - byte, left);
            std::memcpy(out, in, count);
            in += count;
        } else {
            count = std::min<std::size_t>(byte + 1, left);
            std::memset(out, *in++, count);
        }
        out += count;
        left -= count;
    }
    return in;
}

// The least libcups reads of a compressed stream at once.
constexpr std::size_t min_block = 65536;

ssize_t read_retrying(int fd, unsigned char* buffer, std::size_t length) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The cancel's wake descriptor, -1 when there is none to watch.
int wake_fd_of(const cancel_flag* cancel) { return cancel && cancel->wake ? cancel->wake.get() : -1; }

enum class input_wait { readable, stop, cancelled };

// Waits until `fd` has input (or its end, or an error) to read, `stop`
// is readable, or `cancel` is while `fd` has nothing: input that is there
// goes before the cancel. A descriptor of -1 is not watched.
input_wait wait_for_input(int fd, int stop, int cancel) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}, {cancel, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return input_wait::readable;  // let the read tell what is wrong
        if (fds[1].revents != 0) return input_wait::stop;
        if (fds[0].revents != 0) return input_wait::readable;
        if (fds[2].revents != 0) return input_wait::cancelled;
    }
}

}  // namespace

// A ring of `size` bytes at the start of `ring`: the bytes
// [head, head + filled) modulo `size` are read and not yet taken. The
// reader writes only into the free part and the taker reads only the
// filled part, each without the lock; `size` grows (to `wanted`, up to
// `most`) only while the filled part does not wrap, and only on the
// reader's thread between two reads.
struct read_ahead::shared_state {
    int fd = -1;
    unique_fd wake;  // an eventfd: readable once the reader must stop
    const cancel_flag* cancel = nullptr;
    std::unique_ptr<unsigned char[]> ring;
    std::size_t most = 0;
    std::size_t slack = 0;

    std::mutex mutex;
    std::condition_variable data_ready;  // for the taker
    std::condition_variable room_ready;  // for the reader
    std::size_t size = 0;
    std::size_t wanted = 0;
    std::size_t head = 0;
    std::size_t filled = 0;
    bool ended = false;  // end of input or read error: the reader is done
    int error = 0;       // the read error, 0 at the end of input
    bool stopping = false;
    bool cancelled = false;  // the reader found the job cancelled and the input silent
    bool cut = false;        // the taker was given the end for it: the input is over

    std::thread reader;

    void run() noexcept;
    bool wait_for_room(std::unique_lock<std::mutex>& lock, unsigned char*& at, std::size_t& room);
    void grow(std::unique_lock<std::mutex>& lock);
};

// Grows the ring to what the taker wants when its bytes lie in one piece.
// The ring takes its memory whole when it grows (and when the reader
// starts): what a job holds is then set by its page size, and does not
// creep up with its length as the ring first goes round.
void read_ahead::shared_state::grow(std::unique_lock<std::mutex>& lock) {
    if (wanted <= size || head + filled > size) return;
    const std::size_t from = size, to = wanted;
    // Only this thread writes beyond `size`, and only it can wrap the
    // bytes that are there: the ring is still in one piece after this.
    lock.unlock();
    std::memset(ring.get() + from, 0, to - from);
    lock.lock();
    size = to;
}

// Waits until the ring has room or the reader must stop; false then. Sets
// the free piece to read into.
bool read_ahead::shared_state::wait_for_room(std::unique_lock<std::mutex>& lock, unsigned char*& at,
                                              std::size_t& room) {
    for (;;) {
        if (stopping) return false;
        grow(lock);
        if (filled < size) break;
        room_ready.wait(lock);
    }
    const std::size_t end = (head + filled) % size;
    room = std::min(end >= head ? size - end : head - end, max_read);
    at = ring.get() + end;
    return true;
}

void read_ahead::shared_state::run() noexcept {
    std::memset(ring.get(), 0, size);
    for (;;) {
        unsigned char* at = nullptr;
        std::size_t room = 0;
        {
            std::unique_lock lock(mutex);
            if (!wait_for_room(lock, at, room)) return;
        }
        // Once the cancel was heard, the reader reads on what still comes
        // and the taker decides (see take()).
        const input_wait waited = wait_for_input(fd, wake.get(), cancelled ? -1 : wake_fd_of(cancel));
        if (waited == input_wait::stop) return;
        if (waited == input_wait::cancelled) {
            {
                std::lock_guard lock(mutex);
                cancelled = true;
            }
            data_ready.notify_one();
            continue;
        }
        const ssize_t n = read_retrying(fd, at, room);
        const int read_error = errno;
        {
            std::lock_guard lock(mutex);
            if (n > 0) {
                filled += static_cast<std::size_t>(n);
            } else {
                ended = true;
                error = n < 0 ? (read_error ? read_error : EIO) : 0;
            }
        }
        data_ready.notify_one();
        if (n <= 0) return;
    }
}

read_ahead::read_ahead(int fd, read_ahead_bounds bounds, const cancel_flag* cancel) {
    if (fd < 0) return;
    auto s = std::unique_ptr<shared_state>(new (std::nothrow) shared_state);
    if (!s) return;
    s->fd = fd;
    s->cancel = cancel;
    s->most = std::max<std::size_t>(bounds.most, 1);
    s->slack = std::min(std::max<std::size_t>(bounds.slack, 1), s->most);
    s->size = s->wanted = s->slack;
    // Reserved, not touched: a page of the ring takes memory once the
    // reader first writes to it.
    s->ring.reset(new (std::nothrow) unsigned char[s->most]);
    s->wake.reset(::eventfd(0, EFD_CLOEXEC));
    if (!s->ring || !s->wake) return;
    try {
        s->reader = std::thread([p = s.get()] { p->run(); });
    } catch (const std::system_error&) {
        return;
    }
    state_ = std::move(s);
}

read_ahead::~read_ahead() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->room_ready.notify_one();
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(state_->wake.get(), &one, sizeof one);
    (void)ignored;
    state_->reader.join();
}

ssize_t read_ahead::take(unsigned char* buffer, std::size_t length) {
    shared_state& s = *state_;
    if (length == 0) return 0;
    std::unique_lock lock(s.mutex);
    if (s.cut) return 0;
    const std::size_t want = std::min(std::max(length, length + s.slack), s.most);
    if (want > s.wanted) {
        s.wanted = want;
        s.room_ready.notify_one();
    }
    s.data_ready.wait(lock, [&s] { return s.filled > 0 || s.ended || s.cancelled; });
    if (s.filled == 0) {
        if (s.ended && s.error != 0) {
            errno = s.error;
            return -1;
        }
        // Cancelled with nothing in hand: the input ends here, also for
        // whatever the reader may still read.
        if (!s.ended) s.cut = true;
        return 0;
    }
    const std::size_t n = std::min({length, s.filled, s.size - s.head});
    const unsigned char* from = s.ring.get() + s.head;
    lock.unlock();
    std::memcpy(buffer, from, n);
    lock.lock();
    s.head += n;
    if (s.head == s.size) s.head = 0;
    s.filled -= n;
    lock.unlock();
    s.room_ready.notify_one();
    return static_cast<ssize_t>(n);
}

std::size_t read_ahead::bound() const {
    std::lock_guard lock(state_->mutex);
    return state_->size;
}

std::size_t read_ahead::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->filled;
}

bool white_is_one(const cups_page_header2_t& header) {
    unsigned space = 0;
    static_assert(sizeof space == sizeof header.cupsColorSpace);
    std::memcpy(&space, &header.cupsColorSpace, sizeof space);
    return space == CUPS_CSPACE_W || space == CUPS_CSPACE_SW;
}

raster_input::raster_input(int fd, const cancel_flag* cancel) : fd_(fd), cancel_(cancel), ahead_(fd, {}, cancel) {
    raster_ = cupsRasterOpenIO(read_some, this, CUPS_RASTER_READ);
    // libcups reads the sync word alone, then each header in one ask.
    if (raster_ && bytes_read_ == raster_sync_bytes &&
        (std::memcmp(sync_, "RaS2", 4) == 0 || std::memcmp(sync_, "2SaR", 4) == 0)) {
        block_.reset(new (std::nothrow) unsigned char[min_block]);
        decoding_ = static_cast<bool>(block_);
        block_size_ = min_block;
        header_left_ = sizeof(cups_page_header2_t);
    }
}

raster_input::~raster_input() {
    if (raster_) cupsRasterClose(raster_);
}

ssize_t raster_input::read_some(void* ctx, unsigned char* buffer, std::size_t length) {
    auto* self = static_cast<raster_input*>(ctx);
    if (!self->decoding_) return self->pull(buffer, length);
    // A compressed stream: libcups gets the header's bytes and no more,
    // the ones read past the last page's data first.
    length = std::min(length, self->header_left_);
    if (length == 0) return 0;
    // libcups fills its buffer for what is left of a header when that is
    // less than 16 bytes, and reads the rest straight in: so does this,
    // so that the input is read as far as libcups would have read it.
    if (self->block_at_ == self->block_end_ && length < 16) self->refill();
    ssize_t n;
    if (self->block_at_ < self->block_end_) {
        n = static_cast<ssize_t>(std::min(length, self->block_end_ - self->block_at_));
        std::memcpy(buffer, self->block_.get() + self->block_at_, static_cast<std::size_t>(n));
        self->block_at_ += static_cast<std::size_t>(n);
    } else {
        n = self->pull(buffer, length);
    }
    if (n > 0) self->header_left_ -= static_cast<std::size_t>(n);
    return n;
}

ssize_t raster_input::pull(unsigned char* buffer, std::size_t length) {
    const ssize_t n = read_input(buffer, length);
    if (n > 0) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) && bytes_read_ + i < sizeof sync_; ++i)
            sync_[bytes_read_ + i] = buffer[i];
        bytes_read_ += static_cast<std::uint64_t>(n);
    } else {
        at_end_ = true;
        if (n < 0 && read_error_ == 0) read_error_ = errno;
        if (cancel_ && cancel_->is_set()) cancelled_ = true;
    }
    return n;
}

ssize_t raster_input::fill(unsigned char* buffer, std::size_t length, std::size_t& arrived) {
    arrived = 0;
    while (arrived < length) {
        const ssize_t n = pull(buffer + arrived, length - arrived);
        if (n == 0) break;
        if (n < 0) return -1;
        arrived += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(arrived);
}

bool raster_input::refill() {
    std::size_t arrived = 0;
    const ssize_t n = fill(block_.get(), block_size_, arrived);
    if (n <= 0) return false;
    block_at_ = 0;
    block_end_ = static_cast<std::size_t>(n);
    return true;
}

bool raster_input::next_byte(unsigned char& byte) {
    if (block_at_ == block_end_ && !refill()) return false;
    byte = block_[block_at_++];
    return true;
}

bool raster_input::next_bytes(unsigned char* to, std::size_t n, std::size_t& copied) {
    copied = 0;
    while (copied < n) {
        if (block_at_ == block_end_) {
            // libcups reads a run of 16 bytes or more straight into the row
            // when its buffer is empty.
            if (n - copied >= 16) {
                std::size_t arrived = 0;
                const bool whole = fill(to + copied, n - copied, arrived) == static_cast<ssize_t>(n - copied);
                copied += arrived;
                return whole;
            }
            if (!refill()) return false;
        }
        const std::size_t part = std::min(n - copied, block_end_ - block_at_);
        std::memcpy(to + copied, block_.get() + block_at_, part);
        block_at_ += part;
        copied += part;
    }
    return true;
}

// libcups's RaS2 rows for one bit per pixel: a row's repeat count (less
// one), then runs of one byte repeated (0-127: that many more times), of
// literal bytes (129-255: 257 less it), or 128: the rest of the row white.
// libcups decodes a row into a buffer of its own, except the page's last
// when it is not repeated: only there does a row cut short show. What a
// page cut short leaves unread is the page's white.
unsigned raster_input::decode_rows(const cups_page_header2_t& header, unsigned char* pixels, unsigned length) {
    const std::size_t row = header.cupsBytesPerLine;
    if (row == 0) return 0;
    const unsigned char white = white_of(header);
    const std::size_t rows = length / row;
    for (std::size_t y = 0; y < rows;) {
        unsigned char* const start = pixels + y * row;
        // A row takes at most 2 bytes a byte, and its count: with that much
        // in the block it is decoded without a look at the block's end.
        if (block_end_ - block_at_ > 2 * row) {
            const std::size_t repeat = std::min<std::size_t>(std::size_t{block_[block_at_]} + 1, rows - y);
            block_at_ = static_cast<std::size_t>(decode_row(block_.get() + block_at_ + 1, start, row, white) - block_.get());
            for (std::size_t k = 1; k < repeat; ++k) std::memcpy(start + k * row, start, row);
            y += repeat;
            continue;
        }
        unsigned char byte = 0;
        if (!next_byte(byte)) {
            std::memset(start, white, (rows - y) * row);
            return 0;
        }
        const std::size_t repeat = std::min<std::size_t>(std::size_t{byte} + 1, rows - y);
        const bool in_place = y + 1 == rows && byte == 0;
        unsigned char* at = start;
        std::size_t left = row;
        while (left > 0) {
            bool read = next_byte(byte);
            if (read && byte == 128) {
                std::memset(at, white, left);
                break;
            }
            std::size_t count = 0, copied = 0;
            if (read && byte > 128) {
                count = std::min<std::size_t>(257u - byte, left);
                read = next_bytes(at, count, copied);
            } else if (read) {
                count = std::min<std::size_t>(std::size_t{byte} + 1, left);
                read = next_byte(byte);
                if (read) std::memset(at, byte, count);
            }
            if (!read) {
                unsigned char* const kept = in_place ? at + copied : start;
                std::memset(kept, white, static_cast<std::size_t>(pixels + rows * row - kept));
                return 0;
            }
            at += count;
            left -= count;
        }
        for (std::size_t k = 1; k < repeat; ++k) std::memcpy(start + k * row, start, row);
        y += repeat;
    }
    return length;
}

unsigned raster_input::read_pixels(const cups_page_header2_t& header, unsigned char* pixels, unsigned length) {
    if (!decoding_) {
        // libcups leaves what it doesn't read as it was.
        std::memset(pixels, white_of(header), length);
        return cupsRasterReadPixels(raster_, pixels, length);
    }
    // libcups's buffer is twice a row at least, and never shrinks.
    const std::size_t wanted = std::max<std::size_t>(min_block, 2 * std::size_t{header.cupsBytesPerLine});
    if (wanted > block_size_) {
        auto bigger = std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[wanted]);
        if (!bigger) return 0;
        std::memcpy(bigger.get(), block_.get() + block_at_, block_end_ - block_at_);
        block_end_ -= block_at_;
        block_at_ = 0;
        block_ = std::move(bigger);
        block_size_ = wanted;
    }
    const unsigned got = decode_rows(header, pixels, length);
    header_left_ = sizeof(cups_page_header2_t);
    return got;
}

ssize_t raster_input::read_input(unsigned char* buffer, std::size_t length) {
    if (ahead_.started()) return ahead_.take(buffer, length);
    if (cut_) return 0;
    if (wait_for_input(fd_, -1, wake_fd_of(cancel_)) == input_wait::cancelled) {
        cut_ = true;
        return 0;
    }
    return read_retrying(fd_, buffer, length);
}

bool raster_input::uncompressed() const {
    return bytes_read_ >= 4 && (std::memcmp(sync_, "RaS3", 4) == 0 || std::memcmp(sync_, "3SaR", 4) == 0);
}

}  // namespace zovozezuv
