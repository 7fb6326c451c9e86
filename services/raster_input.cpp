#include "services/raster_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    if (n > 0) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) && self->bytes_read_ + i < sizeof self->sync_; ++i)
            self->sync_[self->bytes_read_ + i] = buffer[i];
        self->bytes_read_ += static_cast<std::uint64_t>(n);
    } else {
        self->at_end_ = true;
        if (n < 0 && self->read_error_ == 0) self->read_error_ = errno;
    }
    return n;
}

bool raster_input::uncompressed() const {
    return bytes_read_ >= 4 && (std::memcmp(sync_, "RaS3", 4) == 0 || std::memcmp(sync_, "3SaR", 4) == 0);
}

}  // namespace zovozezuv
