// The jobs the filter benchmark times: its page set, made at run time in
// a temporary folder (the CUPS test page and three text pages of a PDF
// found on the machine, rendered by Ghostscript, a halftone-like page and
// a random-noise page), and the raster job files written from it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace zovozezuv::bench {

// Sets `error` to `what` and gives false, for a step that failed.
inline bool fail(std::string& error, const std::string& what) {
    error = what;
    return false;
}

struct set_page {
    page bitmap;
    std::string origin;  // where the page comes from, for the report
};

// The page set in `dir`; false with `error` set when a page can't be made.
bool make_page_set(const temp_dir& dir, std::vector<set_page>& pages, std::string& error);

// The job files: the page set, its heaviest page alone, and `long_pages`
// pages of the set over and over. libcups writes the set; the long job is
// its pages copied behind one sync word, so it never sits in memory whole.
struct raster_jobs {
    std::string set, one, longer;
    std::size_t set_bytes = 0;
};

bool write_jobs(const temp_dir& dir, const std::vector<set_page>& pages, int long_pages, raster_jobs& jobs,
                std::string& error);

// The page set as a PDF of one 600 dpi image per page, the size of the
// page, for jobs through CUPS.
bool write_set_pdf(const temp_dir& dir, const std::vector<set_page>& pages, const std::string& pdf,
                   std::string& error);

}  // namespace zovozezuv::bench
