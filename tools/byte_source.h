// Where the inspector reads a printer stream from: a file or a pipe, or
// bytes in memory. The stream is read in pieces as the records come, so
// that no more than a piece of it is held at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zovozezuv::inspect {

class byte_source {
public:
    virtual ~byte_source() = default;
    // Reads up to `size` bytes into `out` and returns how many. Fewer
    // come only at the end of the stream or when reading fails, which
    // failure() then tells.
    virtual std::size_t read(unsigned char* out, std::size_t size) = 0;
    // Passes over up to `size` bytes and returns how many there were.
    virtual std::uint64_t skip(std::uint64_t size);
    // The bytes left before the end, when the source knows them without
    // reading (a regular file, memory); none for a pipe.
    virtual std::optional<std::uint64_t> left() const = 0;
    // Why a read came short, or empty at the end of the stream.
    virtual std::string failure() const { return {}; }
};

// Bytes in memory. With `length_known` false it tells no length, as a
// pipe does, so that the reader's path for pipes runs in memory too.
class memory_source final : public byte_source {
public:
    explicit memory_source(std::span<const unsigned char> bytes, bool length_known = true)
        : bytes_(bytes), length_known_(length_known) {}
    std::size_t read(unsigned char* out, std::size_t size) override;
    std::uint64_t skip(std::uint64_t size) override;
    std::optional<std::uint64_t> left() const override;

private:
    std::span<const unsigned char> bytes_;
    bool length_known_;
    std::size_t pos_ = 0;
};

// An open file descriptor the caller keeps: a regular file is read up to
// the size it had when the source was made, and passed over with lseek;
// a pipe is read until it ends.
class fd_source final : public byte_source {
public:
    explicit fd_source(int fd);
    std::size_t read(unsigned char* out, std::size_t size) override;
    std::uint64_t skip(std::uint64_t size) override;
    std::optional<std::uint64_t> left() const override;
    std::string failure() const override;

private:
    int fd_;
    bool sized_ = false;
    std::uint64_t end_ = 0;  // the file's size, when sized_
    std::uint64_t pos_ = 0;  // the file offset, when sized_
    int error_ = 0;          // errno of the read that failed
};

// The next `limit` bytes of `source`: the data of one record.
class limited_source final : public byte_source {
public:
    limited_source(byte_source& source, std::uint64_t limit) : source_(source), limit_(limit) {}
    std::size_t read(unsigned char* out, std::size_t size) override;
    std::uint64_t skip(std::uint64_t size) override;
    std::optional<std::uint64_t> left() const override;
    std::string failure() const override { return source_.failure(); }
    std::uint64_t taken() const { return taken_; }

private:
    byte_source& source_;
    std::uint64_t limit_;
    std::uint64_t taken_ = 0;
};

}  // namespace zovozezuv::inspect
