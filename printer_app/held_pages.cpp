/*
 * Spools page bitmaps to one nameless temporary file and reads them back by index, in any order
 * and repeatedly. keep appends a page's rows and notes their geometry, offset and length in
 * memory; read fills the caller's page from that entry. The first keep makes the file.
 */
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

status held_pages::open_file() {
    int fd = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // A kernel that doesn't know O_TMPFILE reports EISDIR; errors outside these three, such as
    // ENOSPC, skip the fallback.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without O_TMPFILE: a named file, unlinked at once.
        std::string name = directory_ + "/held-pages-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return fail(fault::file, "%s: %s", directory_.c_str(), std::strerror(errno));
    fd_.reset(fd);
    return {};
}

status held_pages::keep(const page_image& page) {
    if (!fd_) {
        if (status opened = open_file(); !opened) return opened;
    }
    // The file is only appended to (and read with pread), so its offset
    // is its end.
    if (!write_all(fd_.get(), page.rows.data(), page.rows.size()))
        return fail(fault::file, "write: %s", std::strerror(errno));
    // Added only after a whole write, so a failed page gets no index. Two 1000-byte pages get
    // offsets 0 and 1000, leaving end_ at 2000.
    pages_.push_back({page.width, page.height, page.bytes_per_line, end_, page.rows.size()});
    end_ += static_cast<off_t>(page.rows.size());
    return {};
}

status held_pages::read(std::size_t index, page_image& page) const {
    const entry& e = pages_.at(index);
    page.width = e.width;
    page.height = e.height;
    page.bytes_per_line = e.bytes_per_line;
    page.rows.clear();
    if (!try_resize(page.rows, e.bytes)) return {fault::no_memory, "no memory for the page"};
    std::size_t got = 0;
    while (got < e.bytes) {
        const ssize_t n = ::pread(fd_.get(), page.rows.data() + got, e.bytes - got, e.offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ends inside the entry; errno isn't set then, hence the fixed text.
        if (n <= 0) return fail(fault::file, "read: %s", n < 0 ? std::strerror(errno) : "short file");
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace zovozezuv::app
