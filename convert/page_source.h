// What the job core takes its pages from. A page source hands over one
// page at a time in the order the job core asks: take in the page in hand,
// tell whether another page follows, then code a converted page into the
// JBIG data of its record. The CUPS filter's source reads CUPS raster
// through the spool directory; a front end that holds page bitmaps in
// memory has a source of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "services/error.h"

namespace zovozezuv {

enum class page_kind { raster, blank_back };

// One page's JBIG data, as its record carries it.
struct jbig_page {
    std::vector<unsigned char> data;
    std::int64_t size = 0;
};

enum class next_page {
    another,     // a page follows the one in hand
    end,         // the pages ended cleanly
    unreadable,  // more input follows, but no page can be read from it
    refused,     // the next page is one the printer can't take
};

// What a look past the page in hand found: an unreadable or refused page
// comes with the failure that says why.
struct page_ahead {
    next_page next = next_page::end;
    status why;
};

class page_source {
public:
    virtual ~page_source() = default;

    // Takes in the pixels of the page in hand, raster page `page` (from 1).
    // Fails, with an "ERROR: " line, when the page can't be taken.
    virtual status capture(int page) = 0;

    // Looks for the page after the one just taken in.
    virtual page_ahead read_ahead() = 0;

    // Codes converted page `n`: the page taken in last, or a white page of
    // the job's source size for the blank back page. Fails, with an
    // "ERROR: " line, when it can't be coded.
    virtual status encode(int n, page_kind kind, jbig_page& out) = 0;
};

}  // namespace zovozezuv
