#include "services/raster_input.h"

#include <unistd.h>

#include <cerrno>

namespace zovozezuv {

raster_input::raster_input(int fd) : fd_(fd) { raster_ = cupsRasterOpenIO(read_some, this, CUPS_RASTER_READ); }

raster_input::~raster_input() {
    if (raster_) cupsRasterClose(raster_);
}

ssize_t raster_input::read_some(void* ctx, unsigned char* buffer, std::size_t length) {
    auto* self = static_cast<raster_input*>(ctx);
    ssize_t n;
    do {
        n = ::read(self->fd_, buffer, length);
    } while (n < 0 && errno == EINTR);
    if (n > 0) self->bytes_read_ += static_cast<std::uint64_t>(n);
    if (n < 0 && self->read_error_ == 0) self->read_error_ = errno;
    return n;
}

}  // namespace zovozezuv
