// Times the driver's JBIG coder against libjbig, the oracle it must
// match, on the same A4 pages at 600 dpi in memory, and the whole filter
// on a job of text pages against libjbig coding them one after the other.
//
//   zovozezuv_bench_coder [--runs N] [--filter PATH] [--no-gs] [--only NAME]
//
// 1. The coder alone, one thread: for each page, N interleaved rounds
//    (the coder, then libjbig, on the same rows), each page's bytes
//    checked to be libjbig's; ms per page, median (lowest-highest), and
//    the per-round ratio libjbig / coder.
// 2. The 20 text pages of bench/make_text_pdf.sh: the CPU time of
//    libjbig and of the coder on them, one after the other on one thread,
//    and the CPU and wall time of the filter (PATH, by default this
//    build's) on a raster job of them, on every usable core; the ratio
//    filter CPU / libjbig's.
// The pages: white, the synthetic text page, the CUPS test page, three
// text pages of the PDF, a checker, an ordered dither and noise.
// Exits 1 when a run fails or the bytes differ; a missed goal is a
// figure, not a failure.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "convert/jbig_codec.h"
#include "tests/support/libjbig_oracle.h"
#include "tests/support/raster_fixture.h"

extern char** environ;

namespace zovozezuv {
namespace {

using namespace bench;

struct options {
    int runs = 11;
    std::string filter = ZZ_FILTER_PATH;
    bool render = true;
    std::string only;  // pages whose name holds this, for a profile
};

bool parse_options(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            o.runs = std::max(3, std::atoi(argv[++i]));
        } else if (arg == "--filter" && i + 1 < argc) {
            o.filter = argv[++i];
        } else if (arg == "--only" && i + 1 < argc) {
            o.only = argv[++i];
        } else if (arg == "--no-gs") {
            o.render = false;
        } else {
            return false;
        }
    }
    return true;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct spread {
    double median = 0, low = 0, high = 0;
};

spread spread_of(const std::vector<double>& v) {
    return {median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

std::string figure(const spread& s, const char* format = "%.2f") {
    char m[32], l[32], h[32], out[100];
    std::snprintf(m, sizeof m, format, s.median);
    std::snprintf(l, sizeof l, format, s.low);
    std::snprintf(h, sizeof h, format, s.high);
    std::snprintf(out, sizeof out, "%s (%s-%s)", m, l, h);
    return out;
}

page checker_page() {
    page p = blank_page("checker 0x55/0xAA");
    for (unsigned long y = 0; y < p.height; ++y)
        std::fill_n(p.rows.begin() + static_cast<std::ptrdiff_t>(y * p.row_bytes()), p.row_bytes(),
                    static_cast<unsigned char>(y % 2 ? 0x55 : 0xAA));
    return p;
}

// Codes `p` with `code`, the thread's CPU time in seconds.
template <typename Code>
double timed(const page& p, std::vector<unsigned char>& out, Code code, bool& ok) {
    const double t0 = thread_cpu_seconds();
    ok = code(p.view(), out) && ok;
    return thread_cpu_seconds() - t0;
}

// The oracle coder in the call shape of ours.
bool oracle_encode(const bitmap_view& image, std::vector<unsigned char>& out) {
    std::string error;
    return libjbig_encode(image, out, error);
}

bool our_encode(const bitmap_view& image, std::vector<unsigned char>& out) { return jbig_encode(image, out).ok(); }

bool coder_alone(const std::vector<page>& pages, int runs) {
    std::printf("== the coder alone against libjbig, one thread, pages in memory (%d interleaved rounds)\n", runs);
    std::printf("%-28s %9s | %-24s | %-24s | %s\n", "page", "bytes", "libjbig ms", "coder ms", "libjbig / coder");
    bool all_same = true;
    for (const page& p : pages) {
        std::vector<double> ours, theirs, ratio;
        std::vector<unsigned char> a, b;
        bool ok = true;
        for (int r = 0; r < runs; ++r) {
            const double t_ours = timed(p, a, our_encode, ok);
            const double t_theirs = timed(p, b, oracle_encode, ok);
            ours.push_back(1000 * t_ours);
            theirs.push_back(1000 * t_theirs);
            ratio.push_back(t_theirs / t_ours);
            if (a != b) ok = false;
        }
        std::printf("%-28s %9zu | %-24s | %-24s | %s%s\n", p.name.c_str(), b.size(), figure(spread_of(theirs)).c_str(),
                    figure(spread_of(ours)).c_str(), figure(spread_of(ratio), "%.1f").c_str(),
                    ok ? "" : "   DIFFERENT BYTES OR A FAILED CODING");
        all_same = all_same && ok;
    }
    return all_same;
}

// The 20 text pages of bench/make_text_pdf.sh, rendered by Ghostscript.
bool text_pages(const temp_dir& dir, std::vector<page>& pages) {
    const std::string pdf = dir.file("text.pdf");
    if (!run_program({"bash", ZZ_SOURCE_DIR "/bench/make_text_pdf.sh", pdf, "20"})) return false;
    if (!render_pdf_pages(pdf, 1, 20, dir.file("text%d.pbm"))) return false;
    for (int i = 1; i <= 20; ++i) {
        page p;
        if (!read_pbm(dir.file("text" + std::to_string(i) + ".pbm"), p)) return false;
        p.name = "text PDF page " + std::to_string(i);
        pages.push_back(fit_page(p, a4_width, a4_height));
    }
    return true;
}

// Runs the filter on `raster` through zovozezuv_bench_run: wall and CPU
// seconds (user + system).
bool run_filter(const options& o, const std::string& raster, const temp_dir& dir, double& wall, double& cpu) {
    std::vector<std::string> args{ZZ_RUN_PATH, raster, dir.file("filter.out"), dir.file("filter.err"),
                                  o.filter, "1", "bench", "bench job", "1", "Duplex=None"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PPD=", 4) != 0) env.emplace_back(*e);
    env.push_back("PPD=" ZZ_SOURCE_DIR "/cups/zovozezuv.ppd");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return false;
    spawn_actions actions;
    posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(actions.get(), fds[0]);
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), envp.data()) == 0;
    ::close(fds[1]);
    std::string output;
    char buf[256];
    for (ssize_t n; started && (n = ::read(fds[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (!started || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    std::istringstream s(output);
    double user = 0, sys = 0;
    long rss = 0;
    int exit_status = 0;
    if (!(s >> wall >> user >> sys >> rss >> exit_status) || exit_status != 0) return false;
    cpu = user + sys;
    return true;
}

bool text_job(const options& o, const std::vector<page>& pages, const temp_dir& dir) {
    std::printf("\n== the 20 text pages: libjbig one page after the other against the coder and the filter "
                "(%d interleaved rounds)\n",
                o.runs);
    std::vector<test::raster_page> raster;
    for (const page& p : pages) {
        test::raster_page r;
        r.width = static_cast<unsigned>(p.width);
        r.height = static_cast<unsigned>(p.height);
        r.bytes_per_line = static_cast<unsigned>(p.row_bytes());
        r.rows = p.rows;
        raster.push_back(std::move(r));
    }
    const std::string raster_path = dir.file("text.ras");
    {
        std::ofstream f(raster_path, std::ios::binary);
        f << test::raster_stream(raster, CUPS_RASTER_WRITE_COMPRESSED);
        if (!f) return false;
    }
    std::vector<double> libjbig_cpu, coder_cpu, filter_cpu, filter_wall, ratio;
    std::vector<unsigned char> a, b;
    bool ok = true;
    for (int r = 0; r < o.runs; ++r) {
        double t_theirs = 0, t_ours = 0;
        for (const page& p : pages) t_theirs += timed(p, b, oracle_encode, ok);
        for (const page& p : pages) t_ours += timed(p, a, our_encode, ok);
        double wall = 0, cpu = 0;
        if (!run_filter(o, raster_path, dir, wall, cpu)) {
            std::printf("the filter failed on the text job (see %s)\n", dir.file("filter.err").c_str());
            return false;
        }
        libjbig_cpu.push_back(t_theirs);
        coder_cpu.push_back(t_ours);
        filter_cpu.push_back(cpu);
        filter_wall.push_back(wall);
        ratio.push_back(cpu / t_theirs);
    }
    std::printf("%-52s %s\n", "libjbig, 20 pages on one thread: cpu s", figure(spread_of(libjbig_cpu), "%.3f").c_str());
    std::printf("%-52s %s\n", "the coder, 20 pages on one thread: cpu s", figure(spread_of(coder_cpu), "%.3f").c_str());
    std::printf("%-52s %s\n", "the filter on the raster job (RaS2), every core: cpu s",
                figure(spread_of(filter_cpu), "%.3f").c_str());
    std::printf("%-52s %s\n", "the filter on the raster job (RaS2), every core: wall s",
                figure(spread_of(filter_wall), "%.3f").c_str());
    const spread rs = spread_of(ratio);
    std::printf("  %-4s  %-50s %s\n", rs.median <= 0.2 ? "PASS" : "MISS", "filter cpu <= 0.2 x libjbig's sequential cpu",
                figure(rs, "%.3f").c_str());
    return ok;
}

}  // namespace
}  // namespace zovozezuv

int main(int argc, char** argv) {
    using namespace zovozezuv;
    using namespace zovozezuv::bench;
    options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: zovozezuv_bench_coder [--runs N] [--filter PATH] [--no-gs] [--only NAME]\n");
        return 2;
    }
    temp_dir dir;
    if (!dir.make("zz-bench-coder")) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    std::vector<page> text;
    if (o.render && !text_pages(dir, text)) {
        std::fprintf(stderr, "the text PDF could not be made or rendered (groff, Ghostscript)\n");
        return 1;
    }
    std::vector<page> pages;
    pages.push_back(blank_page("white"));
    pages.push_back(text_page());
    if (o.render) {
        page test_page;
        const std::string pbm = render_test_page(dir.path());
        if (pbm.empty() || !read_pbm(pbm, test_page)) {
            std::fprintf(stderr, "the CUPS test page could not be rendered\n");
            return 1;
        }
        test_page = fit_page(test_page, a4_width, a4_height);
        test_page.name = "CUPS test page";
        pages.push_back(std::move(test_page));
        for (int i = 0; i < 3; ++i) pages.push_back(text[static_cast<std::size_t>(i)]);
    }
    pages.push_back(checker_page());
    pages.push_back(dither_page());
    pages.push_back(noise_page());
    if (!o.only.empty())
        std::erase_if(pages, [&](const page& p) { return p.name.find(o.only) == std::string::npos; });
    bool ok = coder_alone(pages, o.runs);
    if (o.render && o.only.empty()) ok = text_job(o, text, dir) && ok;
    return ok ? 0 : 1;
}
