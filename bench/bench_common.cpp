/*
 * Makes or loads 1-bit pages as packed rows in memory, and gives the timing programs their clocks,
 * statistics and child processes. The synthetic pages start from a white A4 page and are drawn
 * with fixed random seeds or a formula, so repeated runs code the same input. Rendered pages take
 * another path: Ghostscript runs as a child process and writes PBM files, read_pbm loads them, and
 * fit_page brings them to a common size. Temporary directories have a single owner, which removes
 * them at the end unless told to keep them.
 */
#include "bench/bench_common.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

extern char** environ;

namespace zovozezuv::bench {
namespace {

// The leftmost pixel is the top bit of its byte: x = 10 is mask 0x20 in byte 1 of the row. It can
// only blacken, so drawing starts from a white page, and x and y must lie inside the page.
void set_pixel(page& p, unsigned long x, unsigned long y) {
    p.rows[y * p.row_bytes() + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
}

bool get_pixel(const page& p, unsigned long x, unsigned long y) {
    return p.rows[y * p.row_bytes() + x / 8] & (0x80 >> (x % 8));
}

// The next number of a PBM header, past whitespace and # comments.
bool pbm_number(std::istream& f, unsigned long& value) {
    // Peeking leaves the first digit in the stream for the extraction below. At the end of the
    // file the loop stops and the extraction fails.
    for (int c = f.peek(); c == '#' || std::isspace(c); c = f.peek()) {
        if (c == '#') {
            std::string comment;
            std::getline(f, comment);
        } else {
            f.get();
        }
    }
    return static_cast<bool>(f >> value);
}

}  // namespace

page blank_page(const char* name) {
    // A row takes 620 bytes, so the page takes 620 x 7016 = 4,349,920 bytes, all zero for white.
    return {name, a4_width, a4_height, std::vector<unsigned char>((a4_width + 7) / 8 * a4_height, 0)};
}

page noise_page() {
    page p = blank_page("noise");
    // The fixed seed gives the same noise in every run, which keeps figures comparable.
    std::mt19937 rng(1);
    for (auto& b : p.rows) b = static_cast<unsigned char>(rng());
    return p;
}

page dither_page() {
    // Each threshold from 0 to 63 occurs once, so a grey level decides how many pixels of an 8x8
    // tile turn black.
    static const int bayer[8][8] = {
        {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
        {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
        {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
    };
    page p = blank_page("dither");
    for (unsigned long y = 0; y < p.height; ++y) {
        for (unsigned long x = 0; x < p.width; ++x) {
            // The grey stays between 0.05 and 0.95. At x = 0 it is 0.5, and 32 exceeds the
            // thresholds 0 to 31, which blackens half of the tile.
            const double grey = 0.5 + 0.45 * std::sin(static_cast<double>(x) / 310.0) * std::cos(static_cast<double>(y) / 270.0);
            if (grey * 64 > bayer[y % 8][x % 8]) set_pixel(p, x, y);
        }
    }
    return p;
}

page text_page() {
    constexpr unsigned long margin = 400, cell_w = 42, cell_h = 60, line_pitch = 100;
    page p = blank_page("text");
    std::mt19937 rng(3);
    // The tops run from 400 to 6500, which makes 62 lines of up to 99 cells each. Every random
    // draw moves the generator on, so adding, removing or reordering one changes the rest of the
    // page.
    for (unsigned long top = margin; top + cell_h + margin <= p.height; top += line_pitch) {
        if (rng() % 9 == 0) continue;  // a paragraph break
        for (unsigned long left = margin; left + cell_w + margin <= p.width; left += cell_w) {
            if (rng() % 6 == 0) continue;  // a space
            for (int stroke = 0; stroke < 3; ++stroke) {
                const unsigned long x0 = left + rng() % (cell_w - 10), y0 = top + rng() % (cell_h - 10);
                // A stroke starts at most 31 pixels into its cell, so the divisor is at least 42 -
                // 31 - 2 = 9 and never zero. The height works the same way, with 60 - 49 - 2 = 9.
                const unsigned long w = 4 + rng() % std::min<unsigned long>(cell_w - (x0 - left) - 2, 20);
                const unsigned long h = 4 + rng() % std::min<unsigned long>(cell_h - (y0 - top) - 2, 40);
                for (unsigned long y = y0; y < y0 + h; ++y)
                    for (unsigned long x = x0; x < x0 + w; ++x) set_pixel(p, x, y);
            }
        }
    }
    return p;
}

// Both pages share the top left corner: what lies beyond the new size is cut off at the right and
// bottom, and added area stays white.
page fit_page(const page& p, unsigned long width, unsigned long height) {
    page out{p.name, width, height, {}};
    out.rows.assign(out.row_bytes() * height, 0);
    const unsigned long w = std::min(width, p.width), h = std::min(height, p.height);
    for (unsigned long y = 0; y < h; ++y) {
        const std::size_t whole = w / 8;
        std::memcpy(&out.rows[y * out.row_bytes()], &p.rows[y * p.row_bytes()], whole);
        // The last few pixels go one by one, so that bits beyond the copied width don't become
        // ink. For w = 4955, 619 bytes are copied whole and pixels 4952 to 4954 singly.
        for (unsigned long x = whole * 8; x < w; ++x) {
            if (get_pixel(p, x, y)) set_pixel(out, x, y);
        }
    }
    return out;
}

double ink_share(const page& p) {
    std::size_t black = 0;
    for (unsigned char b : p.rows) black += static_cast<std::size_t>(std::popcount(b));
    // The divisor counts all bits of the rows, padding included; a width of 4960 has none. An
    // empty page gives 0 instead of a division by zero.
    return p.rows.empty() ? 0 : static_cast<double>(black) / (static_cast<double>(p.rows.size()) * 8);
}

bool read_pbm(const std::filesystem::path& path, page& p) {
    std::ifstream f(path, std::ios::binary);
    char magic[2] = {};
    if (!f.read(magic, 2) || magic[0] != 'P' || magic[1] != '4') return false;
    if (!pbm_number(f, p.width) || !pbm_number(f, p.height)) return false;
    f.get();  // the whitespace byte that ends the header
    p.rows.resize(p.row_bytes() * p.height);
    // A file with fewer bytes than its header promises fails here, with the sizes in p already
    // overwritten.
    return static_cast<bool>(f.read(reinterpret_cast<char*>(p.rows.data()), static_cast<std::streamsize>(p.rows.size())));
}

// No shell is involved, so spaces and special characters in an argument reach the program
// unchanged. The list must hold at least the program's name.
bool run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // A program ended by a signal counts as failed too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The pattern needs a %d when the range covers several pages; for a single page a plain path will
// do, as in render_test_page.
bool render_pdf_pages(const std::string& pdf, int first, int last, const std::string& pattern) {
    return run_program({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pbmraw", "-r600", "-sPAPERSIZE=a4",
                        "-dFIXEDMEDIA", "-dFirstPage=" + std::to_string(first), "-dLastPage=" + std::to_string(last),
                        "-sOutputFile=" + pattern, pdf});
}

std::string render_test_page(const std::string& dir) {
    const std::string pbm = dir + "/testpage.pbm";
    return render_pdf_pages(test_page_pdf, 1, 1, pbm) ? pbm : std::string();
}

// ---- measuring -------------------------------------------------------------

double wall_seconds() {
    // The steady clock isn't moved by changes to the system time. Only the difference between two
    // readings means anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double process_cpu_seconds() {
    timespec t{};
    // This clock adds up the CPU time of all threads of the process.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        // The field must start the line and include its colon. strtol then skips the blanks and
        // stops at the unit: "VmRSS: 5120 kB" gives 5120.
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return -1;
}

// Takes a copy, so sorting leaves the caller's order of rounds alone. An even count averages the
// middle two: 1, 2, 4, 10 gives 3.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double maximum(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// ---- holders ---------------------------------------------------------------

temp_dir::~temp_dir() {
    if (path_.empty() || keep_) return;
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// The exchange leaves the source with an empty path, so only one holder removes the directory.
temp_dir::temp_dir(temp_dir&& o) noexcept : path_(std::exchange(o.path_, {})), keep_(o.keep_) {}

temp_dir& temp_dir::operator=(temp_dir&& o) noexcept {
    if (this != &o) {
        // Takes over the directory held so far and removes it at the end of this block, unless it
        // was marked to be kept.
        temp_dir gone(std::move(*this));
        path_ = std::exchange(o.path_, {});
        keep_ = o.keep_;
    }
    return *this;
}

bool temp_dir::make(const char* prefix) {
    // mkdtemp replaces the six X in place, so the name must end in them and the buffer must be
    // writable.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    // The new directory is adopted only once it exists, so a failed call leaves the old one held.
    // The move also resets the keep mark, so keep() has to come after make().
    temp_dir made;
    made.path_ = pattern;
    *this = std::move(made);
    return true;
}

}  // namespace zovozezuv::bench
