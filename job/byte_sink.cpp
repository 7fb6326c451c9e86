/*
 * Passes writes and flushes through two checked calls that store the first error code and, once
 * one is stored, no longer reach put or drain.
 */
#include "job/byte_sink.h"

#include <cerrno>

#include "services/buffer.h"

namespace zovozezuv {

bool byte_sink::write(const void* data, std::size_t n) {
    if (error_ != 0) return false;
    if (n == 0) return true;
    error_ = put(data, n);
    return error_ == 0;
}

bool byte_sink::flush() {
    if (error_ != 0) return false;
    error_ = drain();
    return error_ == 0;
}

int file_sink::put(const void* data, std::size_t n) {
    // Clearing errno keeps an older error from being reported, and EIO stands in when stdio sets
    // none, since 0 would mean success.
    errno = 0;
    if (std::fwrite(data, 1, n, out_) == n && !std::ferror(out_)) return 0;
    return errno ? errno : EIO;
}

int file_sink::drain() {
    errno = 0;
    if (std::fflush(out_) == 0 && !std::ferror(out_)) return 0;
    return errno ? errno : EIO;
}

int memory_sink::put(const void* data, std::size_t n) {
    return try_append(bytes_, static_cast<const char*>(data), n) ? 0 : ENOMEM;
}

}  // namespace zovozezuv
