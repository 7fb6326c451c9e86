// Memory for page data (bitmaps, JBIG data, sheet buffers, the coder's
// bookkeeping) is held in standard containers. Running out of memory is a
// result the caller looks at, never an exception that leaves a function:
// every allocation that can be large goes through these helpers, the only
// place std::bad_alloc is caught.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace zovozezuv {

// Runs `grow`, an allocation of a standard container; false when it ran
// out of memory (or past the container's largest size).
template <typename F>
[[nodiscard]] bool without_throwing(F&& grow) noexcept {
    try {
        grow();
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return false;
}

// `v` holds `size` elements, the new ones value-initialised (zero bytes).
template <typename T>
[[nodiscard]] bool try_resize(std::vector<T>& v, std::size_t size) noexcept {
    return without_throwing([&] { v.resize(size); });
}

// Room for `size` elements without touching them.
template <typename T>
[[nodiscard]] bool try_reserve(std::vector<T>& v, std::size_t size) noexcept {
    return without_throwing([&] { v.reserve(size); });
}

// Appends `len` bytes; on failure `v` keeps what it held.
[[nodiscard]] inline bool try_append(std::vector<unsigned char>& v, const unsigned char* data, std::size_t len) noexcept {
    return without_throwing([&] { v.insert(v.end(), data, data + len); });
}

// Appends `len` characters to a string; on failure `s` keeps what it held.
[[nodiscard]] inline bool try_append(std::string& s, const char* data, std::size_t len) noexcept {
    return without_throwing([&] { s.append(data, len); });
}

// `v` holds a copy of `len` bytes.
[[nodiscard]] inline bool try_assign(std::vector<unsigned char>& v, const unsigned char* data, std::size_t len) noexcept {
    return without_throwing([&] { v.assign(data, data + len); });
}

}  // namespace zovozezuv
