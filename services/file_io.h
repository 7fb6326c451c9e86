// Writing and reading whole buffers through file descriptors.
#pragma once

#include <cstddef>

namespace zovozezuv {

// Writes `len` bytes to `fd`, resuming after interruptions and short
// writes. False, with errno set, when the file could not take them all.
[[nodiscard]] bool write_all(int fd, const unsigned char* data, std::size_t len);

// write_all of `head`, then `body`, in as few writes as the file takes.
[[nodiscard]] bool write_all(int fd, const unsigned char* head, std::size_t head_len, const unsigned char* body,
                             std::size_t body_len);

// Reads up to `len` bytes from `fd`, resuming after interruptions and short
// reads, until `len` bytes or the end of the file. The count read, or -1
// with errno set when a read failed.
[[nodiscard]] long long read_all(int fd, unsigned char* data, std::size_t len);

}  // namespace zovozezuv
