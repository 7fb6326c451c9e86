// Writing whole buffers to file descriptors.
#pragma once

#include <cstddef>

namespace zovozezuv {

// Writes `len` bytes to `fd`, resuming after interruptions and short
// writes. False, with errno set, when the file could not take them all.
[[nodiscard]] bool write_all(int fd, const unsigned char* data, std::size_t len);

}  // namespace zovozezuv
