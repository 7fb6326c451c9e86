#include "printer_app/held_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "services/buffer.h"
#include "services/file_io.h"

namespace zovozezuv::app {

held_pages::held_pages(std::string directory) : directory_(std::move(directory)) {}

bool held_pages::open_file(std::string& error) {
    int fd = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without O_TMPFILE: a named file, unlinked at once.
        std::string name = directory_ + "/held-pages-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) {
        error = directory_ + ": " + std::strerror(errno);
        return false;
    }
    fd_.reset(fd);
    return true;
}

bool held_pages::keep(const page_image& page, std::string& error) {
    if (!fd_ && !open_file(error)) return false;
    // The file is only appended to (and read with pread), so its offset
    // is its end.
    if (!write_all(fd_.get(), page.rows.data(), page.rows.size())) {
        error = std::string("write: ") + std::strerror(errno);
        return false;
    }
    pages_.push_back({page.width, page.height, page.bytes_per_line, end_, page.rows.size()});
    end_ += static_cast<off_t>(page.rows.size());
    return true;
}

bool held_pages::read(std::size_t index, page_image& page, std::string& error) const {
    const entry& e = pages_.at(index);
    page.width = e.width;
    page.height = e.height;
    page.bytes_per_line = e.bytes_per_line;
    page.rows.clear();
    if (!try_resize(page.rows, e.bytes)) {
        error = "no memory for the page";
        return false;
    }
    std::size_t got = 0;
    while (got < e.bytes) {
        const ssize_t n = ::pread(fd_.get(), page.rows.data() + got, e.bytes - got, e.offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("read: ") + (n < 0 ? std::strerror(errno) : "short file");
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace zovozezuv::app
