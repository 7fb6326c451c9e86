/*
 * Loops over write, writev and read until the whole buffer is moved, the input ends or a call
 * fails; EINTR starts the same call again. The two-part write_all ends in the plain one once the
 * head is out.
 */
#include "services/file_io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace zovozezuv {

bool write_all(int fd, const unsigned char* data, std::size_t len) {
    errno = 0;
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so the caller is given a reason here.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const unsigned char* head, std::size_t head_len, const unsigned char* body,
               std::size_t body_len) {
    errno = 0;
    while (head_len > 0) {
        iovec parts[2] = {{const_cast<unsigned char*>(head), head_len}, {const_cast<unsigned char*>(body), body_len}};
        ssize_t n = ::writev(fd, parts, 2);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        auto done = static_cast<std::size_t>(n);
        if (done < head_len) {
            head += done;
            head_len -= done;
            continue;
        }
        // With a head of 10 and a body of 100, a write of 30 leaves 80 of the body.
        done -= head_len;
        head_len = 0;
        body += done;
        body_len -= done;
    }
    return write_all(fd, body, body_len);
}

// A count below len means the file ended; after -1 the bytes already read are not counted.
long long read_all(int fd, unsigned char* data, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::read(fd, data + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

}  // namespace zovozezuv
