// The pages of a document's first copy, kept in an unlinked file of the
// spool directory so that collated copies can be fed again without
// holding every bitmap in memory.
#pragma once

#include <string>
#include <vector>

#include "convert/bitmap_pages.h"
#include "services/error.h"
#include "services/holders.h"

namespace zovozezuv::app {

// One page: `height` rows of `bytes_per_line` bytes, a set bit black.
using page_image = page_bitmap;

class held_pages {
public:
    // Nothing is created until the first page is kept.
    explicit held_pages(std::string directory);

    // Fails with the cause when the file can't be made or written.
    status keep(const page_image& page);
    std::size_t size() const { return pages_.size(); }
    // Fails with the cause when the page can't be read back.
    status read(std::size_t index, page_image& page) const;

private:
    struct entry {
        std::uint32_t width, height, bytes_per_line;
        off_t offset;
        std::size_t bytes;
    };
    status open_file();

    std::string directory_;
    unique_fd fd_;
    off_t end_ = 0;
    std::vector<entry> pages_;
};

}  // namespace zovozezuv::app
