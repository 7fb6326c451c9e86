// A zero-filled heap byte buffer that can grow, for page bitmaps and
// JBIG data. Allocation failures are results, not exceptions.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zovozezuv {

class byte_buffer {
public:
    byte_buffer() = default;
    ~byte_buffer() { std::free(data_); }
    byte_buffer(const byte_buffer&) = delete;
    byte_buffer& operator=(const byte_buffer&) = delete;
    byte_buffer(byte_buffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
    byte_buffer& operator=(byte_buffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }

    // A new zero-filled buffer of `size` bytes; false when there is no memory.
    [[nodiscard]] bool allocate_zeroed(std::size_t size) {
        std::free(data_);
        data_ = static_cast<unsigned char*>(std::calloc(size ? size : 1, 1));
        capacity_ = data_ ? size : 0;
        return data_ != nullptr;
    }

    // Room for at least `size` bytes; the contents up to the old capacity
    // are kept, what lies beyond is undefined. False when there is no memory
    // (the old buffer then stays as it was).
    [[nodiscard]] bool reserve(std::size_t size) {
        if (data_ && size <= capacity_) return true;
        void* grown = std::realloc(data_, size ? size : 1);
        if (!grown) return false;
        data_ = static_cast<unsigned char*>(grown);
        capacity_ = size;
        return true;
    }

    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    unsigned char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace zovozezuv
