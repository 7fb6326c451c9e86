// Move-only owners of the C resources the filter uses. Each holder
// releases its resource in the destructor and cannot be copied.
#pragma once

#include <cstdio>
#include <unistd.h>
#include <utility>

namespace zovozezuv {

// Release is part of the type, so a holder stores just the pointer; it runs only for a non-null
// one.
template <typename T, void (*Release)(T*)>
class c_handle {
public:
    c_handle() = default;
    explicit c_handle(T* p) : p_(p) {}
    ~c_handle() { reset(); }
    c_handle(const c_handle&) = delete;
    c_handle& operator=(const c_handle&) = delete;
    c_handle(c_handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    c_handle& operator=(c_handle&& o) noexcept {
        // Without this test a self-move would release the resource and leave the holder empty.
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* release() { return std::exchange(p_, nullptr); }
    // p must not be the pointer already held: that would be released and then kept.
    void reset(T* p = nullptr) {
        if (p_) Release(p_);
        p_ = p;
    }

private:
    T* p_ = nullptr;
};

// The result of fclose is dropped here; a caller that must know whether the last flush worked
// closes what release() gives.
inline void close_file(std::FILE* f) { std::fclose(f); }
using unique_file = c_handle<std::FILE, close_file>;

// Empty is -1, not 0, since 0 is a valid descriptor; c_handle's empty value is null.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace zovozezuv
