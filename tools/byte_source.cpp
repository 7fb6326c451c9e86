/*
 * Delivers bytes from memory, a file descriptor or a bounded part of another source through one
 * interface of read, skip and left. Each source keeps its own position, which read and skip both
 * advance. The general skip is built on read, and fd_source falls back on it when it can't seek.
 * limited_source moves the source it wraps, so that one stands just after whatever was taken
 * through it.
 */
#include "tools/byte_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zovozezuv::inspect {

std::uint64_t byte_source::skip(std::uint64_t size) {
    unsigned char buffer[1 << 16];
    std::uint64_t passed = 0;
    while (passed < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - passed));
        const std::size_t got = read(buffer, want);
        passed += got;
        // A short read means the end or a failure. This is what ends the loop when size is
        // UINT64_MAX.
        if (got < want) break;
    }
    return passed;
}

std::size_t memory_source::read(unsigned char* out, std::size_t size) {
    const std::size_t n = std::min(size, bytes_.size() - pos_);
    // An empty span may have a null data(), which memcpy must not be given even for no bytes.
    if (n > 0) std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::uint64_t memory_source::skip(std::uint64_t size) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes_.size() - pos_));
    pos_ += n;
    return n;
}

std::optional<std::uint64_t> memory_source::left() const {
    if (!length_known_) return std::nullopt;
    return bytes_.size() - pos_;
}

fd_source::fd_source(int fd) : fd_(fd) {
    struct stat st {};
    // Each early return leaves sized_ false, and the descriptor is then read like a pipe.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return;
    sized_ = true;
    end_ = static_cast<std::uint64_t>(st.st_size);
    pos_ = static_cast<std::uint64_t>(at);
}

std::size_t fd_source::read(unsigned char* out, std::size_t size) {
    // Bytes appended to the file after construction are not read.
    if (sized_) size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *left()));
    std::size_t got = 0;
    // One ::read may bring less than asked, as pipes do, so this goes on until size is met. Once
    // error_ is set, later calls return 0 at once.
    while (got < size && error_ == 0) {
        const ssize_t n = ::read(fd_, out + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error_ = errno;
        }
    }
    pos_ += got;
    return got;
}

std::uint64_t fd_source::skip(std::uint64_t size) {
    if (!sized_) return byte_source::skip(size);
    // lseek would go past the end without complaint, so the distance is capped first.
    const std::uint64_t n = std::min(size, *left());
    if (n == 0) return 0;
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return byte_source::skip(n);
    pos_ += n;
    return n;
}

std::optional<std::uint64_t> fd_source::left() const {
    if (!sized_) return std::nullopt;
    // The descriptor may have stood beyond the end from the start; a plain subtraction would wrap.
    return pos_ < end_ ? end_ - pos_ : 0;
}

std::string fd_source::failure() const { return error_ != 0 ? std::strerror(error_) : std::string(); }

std::size_t limited_source::read(unsigned char* out, std::size_t size) {
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit_ - taken_));
    const std::size_t got = source_.read(out, size);
    taken_ += got;
    return got;
}

std::uint64_t limited_source::skip(std::uint64_t size) {
    const std::uint64_t got = source_.skip(std::min(size, limit_ - taken_));
    taken_ += got;
    return got;
}

std::optional<std::uint64_t> limited_source::left() const {
    const std::optional<std::uint64_t> outer = source_.left();
    if (!outer) return std::nullopt;
    return std::min(*outer, limit_ - taken_);
}

}  // namespace zovozezuv::inspect
