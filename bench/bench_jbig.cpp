// Times the sequential JBIG coder against the stripe-parallel one on A4
// pages at 600 dpi: synthetic noise, halftone-like dither and text, and
// the CUPS test page rendered by Ghostscript at run time.
//
//   zovozezuv_bench_jbig [--runs N] [--threads N] [--no-gs]
//
// For each page it prints medians of N runs (at least 5) of wall and
// process CPU time, pages per second, the parallel/sequential ratio, and
// the peak resident memory each coder adds over the page itself, in a
// process of its own for each coder and page.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/holders.h"
#include "convert/jbig_codec.h"
#include "convert/jbig_stripes.h"
#include "convert/stripe_pool.h"

extern char** environ;

namespace zovozezuv {
namespace {

constexpr unsigned long a4_width = 4960, a4_height = 7016;
constexpr const char* test_page_pdf = "/usr/share/cups/data/default-testpage.pdf";

struct page {
    std::string name;
    unsigned long width = 0;
    unsigned long height = 0;
    std::vector<unsigned char> rows;
    bitmap_view view() const { return {rows.data(), width, height}; }
    std::size_t row_bytes() const { return (width + 7) / 8; }
};

page blank_page(const char* name) {
    return {name, a4_width, a4_height, std::vector<unsigned char>((a4_width + 7) / 8 * a4_height, 0)};
}

void set_pixel(page& p, unsigned long x, unsigned long y) {
    p.rows[y * p.row_bytes() + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
}

page noise_page() {
    page p = blank_page("noise");
    std::mt19937 rng(1);
    for (auto& b : p.rows) b = static_cast<unsigned char>(rng());
    return p;
}

// An 8x8 ordered dither of a smooth grey field, as a photo comes out of a
// halftoning raster driver.
page dither_page() {
    static const int bayer[8][8] = {
        {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
        {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
        {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
    };
    page p = blank_page("dither");
    for (unsigned long y = 0; y < p.height; ++y) {
        for (unsigned long x = 0; x < p.width; ++x) {
            const double grey = 0.5 + 0.45 * std::sin(x / 310.0) * std::cos(y / 270.0);
            if (grey * 64 > bayer[y % 8][x % 8]) set_pixel(p, x, y);
        }
    }
    return p;
}

// Lines of 10-point glyph-like marks between page margins.
page text_page() {
    constexpr unsigned long margin = 400, cell_w = 42, cell_h = 60, line_pitch = 100;
    page p = blank_page("text");
    std::mt19937 rng(3);
    for (unsigned long top = margin; top + cell_h + margin <= p.height; top += line_pitch) {
        if (rng() % 9 == 0) continue;  // a paragraph break
        for (unsigned long left = margin; left + cell_w + margin <= p.width; left += cell_w) {
            if (rng() % 6 == 0) continue;  // a space
            for (int stroke = 0; stroke < 3; ++stroke) {
                const unsigned long x0 = left + rng() % (cell_w - 10), y0 = top + rng() % (cell_h - 10);
                const unsigned long w = 4 + rng() % std::min<unsigned long>(cell_w - (x0 - left) - 2, 20);
                const unsigned long h = 4 + rng() % std::min<unsigned long>(cell_h - (y0 - top) - 2, 40);
                for (unsigned long y = y0; y < y0 + h; ++y)
                    for (unsigned long x = x0; x < x0 + w; ++x) set_pixel(p, x, y);
            }
        }
    }
    return p;
}

bool run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The next number of a PBM header, past whitespace and # comments.
bool pbm_number(std::istream& f, unsigned long& value) {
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

bool read_pbm(const std::filesystem::path& path, page& p) {
    std::ifstream f(path, std::ios::binary);
    char magic[2] = {};
    if (!f.read(magic, 2) || magic[0] != 'P' || magic[1] != '4') return false;
    if (!pbm_number(f, p.width) || !pbm_number(f, p.height)) return false;
    f.get();  // the whitespace byte that ends the header
    p.rows.resize(p.row_bytes() * p.height);
    return static_cast<bool>(f.read(reinterpret_cast<char*>(p.rows.data()), static_cast<std::streamsize>(p.rows.size())));
}

// ---- measuring -------------------------------------------------------------

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Resident memory in KiB as /proc/self/status tells it: VmRSS now,
// VmHWM the peak.
long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct options {
    int runs = 7;
    std::size_t threads = 0;
    bool render = true;
    // Set in the processes the benchmark starts for each measurement.
    std::string child_page;
    std::string child_mode;
    std::string pbm;
};

bool parse_options(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--runs" && has_value) {
            o.runs = std::max(5, std::atoi(argv[++i]));
        } else if (arg == "--threads" && has_value) {
            o.threads = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--no-gs") {
            o.render = false;
        } else if (arg == "--child" && i + 2 < argc) {
            o.child_page = argv[++i];
            o.child_mode = argv[++i];
        } else if (arg == "--pbm" && has_value) {
            o.pbm = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// ---- one measurement in a process of its own -------------------------------
//
// Each coder is timed in a new process, so that its peak resident memory
// is its own and not what an earlier measurement left in the heap.

bool make_page(const options& o, page& p) {
    if (o.child_page == "noise") p = noise_page();
    else if (o.child_page == "dither") p = dither_page();
    else if (o.child_page == "text") p = text_page();
    else if (o.child_page == "testpage" && read_pbm(o.pbm, p)) p.name = "cups testpage";
    else return false;
    return true;
}

std::string plan_text(const page& p, std::size_t tasks) {
    std::vector<stripe_run> runs;
    std::string error;
    if (!plan_stripe_runs(p.view(), tasks, runs, error)) return error;
    std::ostringstream s;
    for (const auto& run : runs) s << (&run == &runs.front() ? "" : "+") << run.count;
    return s.str();
}

// Mode "check": codes the page both ways and prints the size of the
// coded page and the plan. Modes "sequential" and "parallel": prints the
// median wall and CPU seconds of the runs, the resident memory before
// them and the peak, in KiB.
int run_child(const options& o) {
    page p;
    if (!make_page(o, p)) return 1;
    stripe_pool pool(o.child_mode == "sequential" ? 1 : (o.threads ? o.threads : usable_cores()));
    std::string error;
    if (o.child_mode == "check") {
        std::vector<unsigned char> seq_out, par_out;
        if (!jbig_encode(p.view(), seq_out, error) || !jbig_encode_parallel(p.view(), pool, par_out, error)) {
            std::fprintf(stderr, "%s: %s\n", p.name.c_str(), error.c_str());
            return 1;
        }
        if (seq_out != par_out) {
            std::fprintf(stderr, "%s: the parallel coder wrote other bytes than the sequential one\n", p.name.c_str());
            return 1;
        }
        std::printf("%zu %s %lu %lu\n", seq_out.size(), plan_text(p, pool.size()).c_str(), p.width, p.height);
        return 0;
    }
    const bool parallel = o.child_mode == "parallel";
    const long base_kib = status_kib("VmRSS:");
    std::vector<double> walls, cpus;
    bool ok = true;
    for (int i = 0; i < o.runs; ++i) {
        std::vector<unsigned char> out;  // a new buffer, as for each page of a job
        const double w0 = wall_seconds(), c0 = process_cpu_seconds();
        ok = (parallel ? jbig_encode_parallel(p.view(), pool, out, error) : jbig_encode(p.view(), out, error)) && ok;
        cpus.push_back(process_cpu_seconds() - c0);
        walls.push_back(wall_seconds() - w0);
    }
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", p.name.c_str(), error.c_str());
        return 1;
    }
    std::printf("%.6f %.6f %ld %ld\n", median(walls), median(cpus), base_kib, status_kib("VmHWM:"));
    return 0;
}

// ---- the driver ------------------------------------------------------------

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

// Runs this program with `args` and returns what it printed.
bool run_self(const std::vector<std::string>& args, std::string& output) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    unique_fd read_end(fds[0]), write_end(fds[1]);
    std::vector<std::string> all{"/proc/self/exe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    {
        spawn_actions actions;
        posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
        posix_spawn_file_actions_addclose(actions.get(), read_end.get());
        if (posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) return false;
    }
    write_end.reset();
    output.clear();
    char buf[512];
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct measured {
    double wall = 0, cpu = 0;
    long base_kib = 0, peak_kib = 0;
};

bool measure(const std::vector<std::string>& page_args, const char* mode, const options& o, measured& m) {
    std::vector<std::string> args = page_args;
    args.insert(args.begin() + 2, mode);
    args.insert(args.end(), {"--runs", std::to_string(o.runs)});
    if (o.threads) args.insert(args.end(), {"--threads", std::to_string(o.threads)});
    std::string output;
    if (!run_self(args, output)) return false;
    std::istringstream s(output);
    return static_cast<bool>(s >> m.wall >> m.cpu >> m.base_kib >> m.peak_kib);
}

bool bench_page(const std::string& name, const std::vector<std::string>& page_args, const options& o) {
    std::vector<std::string> check_args = page_args;
    check_args.insert(check_args.begin() + 2, "check");
    if (o.threads) check_args.insert(check_args.end(), {"--threads", std::to_string(o.threads)});
    std::string output;
    if (!run_self(check_args, output)) {
        std::fprintf(stderr, "%s: the check failed\n", name.c_str());
        return false;
    }
    std::istringstream check(output);
    std::size_t coded = 0;
    std::string plan;
    unsigned long width = 0, height = 0;
    check >> coded >> plan >> width >> height;

    measured seq, par;
    if (!measure(page_args, "sequential", o, seq) || !measure(page_args, "parallel", o, par)) {
        std::fprintf(stderr, "%s: a measurement failed\n", name.c_str());
        return false;
    }
    std::printf("%-13s %4lux%-4lu %8zu | %7.1f %7.1f %6.2f %6.1f | %7.1f %7.1f %6.2f %6.1f | %5.2f %5.2f | %s\n",
                name.c_str(), width, height, coded, seq.wall * 1e3, seq.cpu * 1e3, 1 / seq.wall,
                (seq.peak_kib - seq.base_kib) / 1024.0, par.wall * 1e3, par.cpu * 1e3, 1 / par.wall,
                (par.peak_kib - par.base_kib) / 1024.0, par.wall / seq.wall, par.cpu / seq.cpu, plan.c_str());
    return true;
}

void print_head(const options& o) {
    const std::size_t threads = o.threads ? o.threads : usable_cores();
    std::printf("usable cores %zu, pool of %zu threads, medians of %d runs, each coder in a process of its own\n"
                "+MiB: peak resident memory over the process with its page made and its pool started\n",
                usable_cores(), threads, o.runs);
    std::printf("%-13s %9s %8s | %-29s | %-29s | %-11s | %s\n", "page", "size", "bytes", "sequential", "parallel",
                "par/seq", "stripes per task");
    std::printf("%-13s %9s %8s | %7s %7s %6s %6s | %7s %7s %6s %6s | %5s %5s |\n", "", "", "", "wall ms", "cpu ms",
                "pg/s", "+MiB", "wall ms", "cpu ms", "pg/s", "+MiB", "wall", "cpu");
}

// Renders the CUPS test page into `dir`; returns the PBM's path, or an
// empty one when Ghostscript can't.
std::string render_test_page(const std::string& dir) {
    const std::string pbm = dir + "/testpage.pbm";
    const bool ok = run_program({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pbmraw", "-r600",
                                 "-sPAPERSIZE=a4", "-sOutputFile=" + pbm, test_page_pdf});
    return ok ? pbm : std::string();
}

int run_driver(const options& o) {
    print_head(o);
    bool ok = true;
    for (const char* name : {"noise", "dither", "text"}) ok = bench_page(name, {"--child", name}, o) && ok;
    if (!o.render) return ok ? 0 : 1;

    std::string dir = (std::filesystem::temp_directory_path() / "zz_bench_XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::fprintf(stderr, "no temporary directory for the test page\n");
        return 1;
    }
    const std::string pbm = render_test_page(dir);
    if (pbm.empty()) {
        std::fprintf(stderr, "gs could not render %s\n", test_page_pdf);
        ok = false;
    } else {
        ok = bench_page("cups testpage", {"--child", "testpage", "--pbm", pbm}, o) && ok;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace zovozezuv

int main(int argc, char** argv) {
    zovozezuv::options o;
    if (!zovozezuv::parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--runs N] [--threads N] [--no-gs]\n", argv[0]);
        return 2;
    }
    return o.child_mode.empty() ? zovozezuv::run_driver(o) : zovozezuv::run_child(o);
}
