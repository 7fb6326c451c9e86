// Where the printer stream goes: a small sink that takes bytes and keeps
// the first failure with its cause. After a failure it takes nothing more,
// so that no record is written past a gap.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace zovozezuv {

class byte_sink {
public:
    virtual ~byte_sink() = default;

    // Writes all `n` bytes; false once the sink has failed.
    bool write(const void* data, std::size_t n);
    // Hands on whatever the sink still holds; false once it has failed.
    bool flush();

    bool failed() const { return error_ != 0; }
    int error() const { return error_; }  // the errno of the first failure

protected:
    // Each returns 0, or the errno of the failure.
    virtual int put(const void* data, std::size_t n) = 0;
    virtual int drain() { return 0; }

private:
    int error_ = 0;
};

// A stdio stream: standard output in the CUPS filter.
class file_sink final : public byte_sink {
public:
    explicit file_sink(std::FILE* out) : out_(out) {}

private:
    int put(const void* data, std::size_t n) override;
    int drain() override;
    std::FILE* out_;
};

// Memory, for tests and the fuzzer.
class memory_sink final : public byte_sink {
public:
    const std::string& bytes() const { return bytes_; }

private:
    int put(const void* data, std::size_t n) override;
    std::string bytes_;
};

}  // namespace zovozezuv
