// What the timing programs share: A4 test pages at 600 dpi, made in
// memory or rendered by Ghostscript, timing and memory readings, and
// running other programs.
#pragma once

#include <spawn.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/jbig_codec.h"

namespace zovozezuv::bench {

inline constexpr unsigned long a4_width = 4960, a4_height = 7016;
inline constexpr const char* test_page_pdf = "/usr/share/cups/data/default-testpage.pdf";

// A 1-bit page, rows of row_bytes() bytes, a set bit black.
struct page {
    std::string name;
    unsigned long width = 0;
    unsigned long height = 0;
    std::vector<unsigned char> rows;
    bitmap_view view() const { return {rows.data(), width, height}; }
    std::size_t row_bytes() const { return (width + 7) / 8; }
};

// White A4.
page blank_page(const char* name);
// Random bytes: JBIG hardly compresses it.
page noise_page();
// An 8x8 ordered dither of a smooth grey field, as a photo comes out of a
// halftoning raster driver.
page dither_page();
// Lines of 10-point glyph-like marks between page margins.
page text_page();

// The page cut or padded with white to `width` × `height`.
page fit_page(const page& p, unsigned long width, unsigned long height);
// The share of black pixels.
double ink_share(const page& p);

// Reads a raw PBM (P4) file.
bool read_pbm(const std::filesystem::path& path, page& p);

// Runs `args` (found on PATH) and waits; true when it exits with 0.
bool run_program(const std::vector<std::string>& args);

// Renders pages [first, last] of `pdf` at 600 dpi on A4 into
// `pattern` (a gs OutputFile with %d) as raw PBM.
bool render_pdf_pages(const std::string& pdf, int first, int last, const std::string& pattern);
// The CUPS test page rendered into `dir`; the PBM's path, or an empty
// one when Ghostscript can't.
std::string render_test_page(const std::string& dir);

// ---- measuring -------------------------------------------------------------

double wall_seconds();
double process_cpu_seconds();
// A field of /proc/self/status in KiB: "VmRSS:" now, "VmHWM:" the peak.
long status_kib(const char* field);
double median(std::vector<double> v);
double maximum(const std::vector<double>& v);

// ---- holders ---------------------------------------------------------------

// Owns a posix_spawn file action list.
class spawn_actions {
public:
    spawn_actions() { posix_spawn_file_actions_init(&actions_); }
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions_); }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

// A new directory under the system's temporary folder, removed with
// everything in it when the holder goes.
class temp_dir {
public:
    temp_dir() = default;
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    temp_dir(temp_dir&& o) noexcept;
    temp_dir& operator=(temp_dir&& o) noexcept;

    // Makes the directory, named after `prefix`; false when it can't.
    bool make(const char* prefix);
    // Leaves the directory in place.
    void keep() { keep_ = true; }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    bool keep_ = false;
};

}  // namespace zovozezuv::bench
