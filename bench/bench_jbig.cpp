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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "services/holders.h"
#include "convert/jbig_codec.h"
#include "convert/jbig_stripes.h"
#include "convert/stripe_pool.h"

extern char** environ;

namespace zovozezuv {
namespace {

using namespace bench;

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
    if (status planned = plan_stripe_runs(p.view(), tasks, runs); !planned) return planned.text;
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
        status coded = jbig_encode(p.view(), seq_out);
        if (coded) coded = jbig_encode_parallel(p.view(), pool, par_out);
        if (!coded) {
            std::fprintf(stderr, "%s: %s\n", p.name.c_str(), coded.text.c_str());
            return 1;
        }
        if (seq_out != par_out) {
            std::fprintf(stderr, "%s: the parallel coder wrote other bytes than the sequential one\n", p.name.c_str());
            return 1;
        }
        std::printf("%zu %s %lu %lu\n", seq_out.size(), plan_text(p, pool.size() * runs_per_thread).c_str(), p.width, p.height);
        return 0;
    }
    const bool parallel = o.child_mode == "parallel";
    const long base_kib = status_kib("VmRSS:");
    std::vector<double> walls, cpus;
    bool ok = true;
    for (int i = 0; i < o.runs; ++i) {
        std::vector<unsigned char> out;  // a new buffer, as for each page of a job
        const double w0 = wall_seconds(), c0 = process_cpu_seconds();
        status coded = parallel ? jbig_encode_parallel(p.view(), pool, out) : jbig_encode(p.view(), out);
        if (!coded) error = coded.text;
        ok = coded && ok;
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
                static_cast<double>(seq.peak_kib - seq.base_kib) / 1024.0, par.wall * 1e3, par.cpu * 1e3, 1 / par.wall,
                static_cast<double>(par.peak_kib - par.base_kib) / 1024.0, par.wall / seq.wall, par.cpu / seq.cpu, plan.c_str());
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

int run_driver(const options& o) {
    print_head(o);
    bool ok = true;
    for (const char* name : {"noise", "dither", "text"}) ok = bench_page(name, {"--child", name}, o) && ok;
    if (!o.render) return ok ? 0 : 1;

    temp_dir dir;
    if (!dir.make("zz_bench_")) {
        std::fprintf(stderr, "no temporary directory for the test page\n");
        return 1;
    }
    const std::string pbm = render_test_page(dir.path());
    if (pbm.empty()) {
        std::fprintf(stderr, "gs could not render %s\n", test_page_pdf);
        ok = false;
    } else {
        ok = bench_page("cups testpage", {"--child", "testpage", "--pbm", pbm}, o) && ok;
    }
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
