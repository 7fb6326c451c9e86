// Times the whole filter on a job of A4 pages at 600 dpi against two
// anchors, in one run and in turn (filter, A, B, filter, A, B, ...):
//
//   A  the one-process-per-page path: zovozezuv_anchor_exec writes each
//      page as PBM, runs pbmtojbg on it through the shell and reads the
//      JBIG file back;
//   B  the filter itself on one CPU, where it codes each page on the
//      calling thread (with --filter an older build: libjbig, say).
//
//   C  B as many times at once as there are usable cores, each copy on a
//      CPU of its own: sequential coding on a machine that is busy.
//
//   zovozezuv_bench_filter [--runs N] [--long-pages N] [--keep] [--filter PATH]
//   zovozezuv_bench_filter --set-pdf PATH
//
// The page set and its raster jobs are made at run time in a temporary
// folder (bench/filter_jobs.h); this side runs and measures. It prints
// medians of N rounds (at least 5) of wall and CPU time with their range,
// the kernel's share, pages per second and peak resident memory, the
// filter/anchor ratios, the peak of a one-page and a long job, and the
// goals with PASS or MISS. Every run's stream is checked: the filter's, B's
// and C's byte for byte, A's page data against the filter's. A MISS is a
// figure, not a failure: the program exits 0 then, 1 when a run fails or a
// stream differs. --filter times another build of the filter (B and C
// are that build too); --set-pdf writes the page set as a PDF of 600 dpi
// images, for jobs through CUPS, and exits.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/filter_jobs.h"
#include "convert/stripe_pool.h"
#include "services/holders.h"
#include "services/raster_input.h"
#include "tests/support/stream_reader.h"

extern char** environ;

namespace zovozezuv {
namespace {

using namespace bench;

const char* filter_path = ZZ_FILTER_PATH;
constexpr const char* anchor_path = ZZ_ANCHOR_PATH;
constexpr const char* run_path = ZZ_RUN_PATH;
constexpr const char* ppd_path = ZZ_SOURCE_DIR "/tests/fixtures/duplex.ppd";
constexpr const char* job_id = "73101";
constexpr const char* filter_spool = "/tmp/marisdal";

constexpr double cpu_goal = 1.10;     // x C
constexpr double kernel_goal = 0.05;  // of the filter's CPU time
constexpr double rss_goal_mib = 64;   // and the read-ahead buffer
constexpr double flat_goal = 0.10;

struct options {
    int runs = 7;
    int long_pages = 200;
    bool keep = false;
    std::string set_pdf;
};

bool parse_options(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--runs" && has_value) {
            o.runs = std::max(5, std::atoi(argv[++i]));
        } else if (arg == "--long-pages" && has_value) {
            o.long_pages = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--keep") {
            o.keep = true;
        } else if (arg == "--filter" && has_value) {
            filter_path = argv[++i];
        } else if (arg == "--set-pdf" && has_value) {
            o.set_pdf = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// ---- measured runs ---------------------------------------------------------

struct run_result {
    double wall = 0, cpu = 0, sys = 0;
    long maxrss_kib = 0;
    int status = 0;
};

std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "PPD=", 4) != 0) env.emplace_back(*e);
    }
    env.push_back(std::string("PPD=") + ppd_path);
    return env;
}

// Where a command runs: on one CPU when `cpu` is not negative, with
// `private_tmp` as its /tmp when that is set.
struct placement {
    int cpu = -1;
    std::string private_tmp;
};

// A command started through zovozezuv_bench_run.
struct started_run {
    pid_t pid = 0;
    unique_fd figures;  // the launcher's standard output
    std::string label;
};

bool start_run(const std::vector<std::string>& command, const placement& where, const std::string& in,
               const std::string& out, const std::string& err, started_run& run, std::string& error) {
    std::vector<std::string> args{run_path};
    if (where.cpu >= 0) args.insert(args.end(), {"--cpu", std::to_string(where.cpu)});
    if (!where.private_tmp.empty()) args.insert(args.end(), {"--private-tmp", where.private_tmp});
    args.insert(args.end(), {in, out, err});
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0) return fail(error, "no pipe");
    unique_fd read_end(fds[0]), write_end(fds[1]);
    spawn_actions actions;
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addclose(actions.get(), read_end.get());
    if (posix_spawn(&run.pid, argv[0], actions.get(), nullptr, argv.data(), envp.data()) != 0)
        return fail(error, std::string("can't start ") + run_path);
    run.figures = std::move(read_end);
    run.label = command[0];
    return true;
}

// Waits for a started run and reads back what it measured.
bool collect_run(started_run& run, run_result& result, std::string& error) {
    result = {};
    std::string output;
    char buf[256];
    for (ssize_t n; (n = ::read(run.figures.get(), buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    run.figures.reset();
    int status = 0;
    if (waitpid(run.pid, &status, 0) != run.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(error, std::string(run_path) + " failed");
    std::istringstream s(output);
    double user = 0;
    if (!(s >> result.wall >> user >> result.sys >> result.maxrss_kib >> result.status))
        return fail(error, std::string(run_path) + " printed no figures");
    result.cpu = user + result.sys;
    if (result.status != 0) return fail(error, run.label + " exited with status " + std::to_string(result.status));
    return true;
}

// Runs `command` through zovozezuv_bench_run and reads back what it
// measured.
bool run_once(const std::vector<std::string>& command, const placement& where, const std::string& in,
              const std::string& out, const std::string& err, run_result& result, std::string& error) {
    result = {};
    started_run run;
    if (!start_run(command, where, in, out, err, run, error)) return false;
    return collect_run(run, result, error);
}

// run_once, again after a pause when the command fails: without a /tmp
// of its own the filter's spool directory is shared with every other job
// and test on the machine, and a test that replaces it fails a job that
// starts meanwhile.
bool run_measured(const std::vector<std::string>& command, const placement& where, const std::string& in,
                  const std::string& out, const std::string& err, run_result& result, std::string& error) {
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (run_once(command, where, in, out, err, result, error)) return true;
        if (result.status == 0 || attempt == attempts) return false;
        std::fprintf(stderr, "note: %s; running it again\n", error.c_str());
        ::sleep(2);
    }
}

// The CPUs this process may run on, lowest first.
std::vector<int> usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
        }
    }
    if (cpus.empty()) cpus.push_back(0);
    return cpus;
}


std::vector<std::string> filter_command() { return {filter_path, job_id, "bench", "bench job", "1", "Duplex=None"}; }

// ---- the printer stream ----------------------------------------------------

bool read_bytes(const std::string& path, std::string& bytes) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    bytes = s.str();
    return static_cast<bool>(f) || f.eof();
}

// Differences between A's page records and the filter's; empty when the
// page data and the header fields agree page by page.
std::vector<std::string> compare_pages(const std::string& filter, const std::string& anchor) {
    const test::parsed_stream f = test::parse_stream(filter), a = test::parse_page_records(anchor);
    if (!f.ok) return {"filter stream: " + f.error};
    if (!a.ok) return {"anchor A stream: " + a.error};
    std::vector<std::string> faults;
    if (f.records.size() != a.records.size())
        faults.push_back("filter has " + std::to_string(f.records.size()) + " pages, anchor A " +
                         std::to_string(a.records.size()));
    for (std::size_t i = 0; i < std::min(f.records.size(), a.records.size()); ++i) {
        const test::page_record &fr = f.records[i], &ar = a.records[i];
        const std::string page = "page " + std::to_string(i + 1) + ": ";
        if (fr.data != ar.data)
            faults.push_back(page + "JBIG data differ (" + std::to_string(fr.datasize) + " vs " +
                             std::to_string(ar.datasize) + " bytes)");
        else if (fr.firstpage != ar.firstpage || fr.lastpage != ar.lastpage || fr.pageno != ar.pageno)
            faults.push_back(page + "header fields differ");
    }
    return faults;
}

// ---- the contenders --------------------------------------------------------

struct contender {
    std::string label;
    std::vector<std::string> command;
    placement where;
    std::string out;        // where each run's stream goes
    std::string reference{};  // the first run's stream
    std::vector<run_result> runs{};
    int differing_runs = 0;
    // Set: a run is that many copies of the command at once, each placed
    // as said and writing its stream beside `out`; the run's figures are
    // the copies' medians (the largest peak).
    std::vector<placement> copies{};
};

double median_of(const std::vector<run_result>& runs, double run_result::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return median(v);
}

// One run of a contender; `stream` is what it wrote (the first copy's).
// A copy that wrote another stream than the first counts as a difference.
bool run_contender(contender& c, const std::string& raster, const std::string& log, run_result& r,
                   std::string& stream, std::string& error) {
    if (c.copies.empty()) {
        if (!run_measured(c.command, c.where, raster, c.out, log, r, error)) return false;
        if (!read_bytes(c.out, stream)) return fail(error, "can't read " + c.out);
        return true;
    }
    std::vector<started_run> started(c.copies.size());
    bool ok = true;
    std::size_t launched = 0;
    for (; launched < c.copies.size() && ok; ++launched) {
        const std::string out = c.out + "." + std::to_string(launched);
        ok = start_run(c.command, c.copies[launched], raster, out, launched == 0 ? log : "/dev/null",
                       started[launched], error);
    }
    std::vector<run_result> results(launched);
    for (std::size_t i = 0; i < launched; ++i) {
        std::string why;
        if (started[i].pid > 0 && !collect_run(started[i], results[i], why) && ok) {
            ok = false;
            error = why;
        }
    }
    if (!ok) return false;
    r = {median_of(results, &run_result::wall), median_of(results, &run_result::cpu),
         median_of(results, &run_result::sys), 0, 0};
    for (const auto& one : results) r.maxrss_kib = std::max(r.maxrss_kib, one.maxrss_kib);
    for (std::size_t i = 0; i < results.size(); ++i) {
        std::string copy;
        const std::string out = c.out + "." + std::to_string(i);
        if (!read_bytes(out, i == 0 ? stream : copy)) return fail(error, "can't read " + out);
        if (i > 0 && copy != stream) ++c.differing_runs;
    }
    return true;
}

void report_mismatch(const std::string& what) {
    std::printf("MISMATCH: %s\n", what.c_str());
    std::fprintf(stderr, "MISMATCH: %s\n", what.c_str());
}

// The untimed first round: each contender once, its stream kept as its
// reference, the log kept for a failure. False when a run fails.
bool first_round(std::vector<contender>& all, const std::string& raster, std::string& error) {
    for (auto& c : all) {
        run_result r;
        const std::string log = c.out + ".log";
        if (!run_contender(c, raster, log, r, c.reference, error)) {
            std::string text;
            read_bytes(log, text);
            if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
            error = c.label + ": " + error + "\n" + text;
            return false;
        }
    }
    return true;
}

// The reference checks: the filter's stream against B's, C's and A's.
int check_streams(const contender& filter, const contender& a, const contender& b, const contender& c) {
    int faults = 0;
    if (filter.reference != b.reference) {
        report_mismatch("the filter's stream and anchor B's (the filter on one CPU) differ");
        ++faults;
    }
    if (filter.reference != c.reference) {
        report_mismatch("the filter's stream and anchor C's (the filter on one CPU, on every CPU at once) differ");
        ++faults;
    }
    for (const auto& fault : compare_pages(filter.reference, a.reference)) {
        report_mismatch("filter vs anchor A, " + fault);
        ++faults;
    }
    return faults;
}

bool timed_rounds(std::vector<contender>& all, const std::string& raster, int rounds, std::string& error) {
    for (int i = 0; i < rounds; ++i) {
        for (auto& c : all) {
            run_result r;
            std::string stream;
            if (!run_contender(c, raster, "/dev/null", r, stream, error))
                return fail(error, c.label + ", round " + std::to_string(i + 1) + ": " + error);
            if (stream != c.reference) ++c.differing_runs;
            c.runs.push_back(r);
        }
    }
    return true;
}

// A median and the range it is the median of.
struct spread {
    double median = 0, low = 0, high = 0;
};

spread spread_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {bench::median(v), v.front(), v.back()};
}

struct summary {
    spread wall, cpu, sys;
    double peak_mib = 0;
};

summary summarize(const contender& c) {
    std::vector<double> walls, cpus, syss, peaks;
    for (const auto& r : c.runs) {
        walls.push_back(r.wall);
        cpus.push_back(r.cpu);
        syss.push_back(r.sys);
        peaks.push_back(static_cast<double>(r.maxrss_kib) / 1024.0);
    }
    return {spread_of(walls), spread_of(cpus), spread_of(syss), maximum(peaks)};
}

// The ratio of two contenders' figures round by round (runs of the same
// round ran one after the other): its median and range.
spread ratio_of(const contender& a, const contender& b, double run_result::*field) {
    std::vector<double> v;
    for (std::size_t i = 0; i < std::min(a.runs.size(), b.runs.size()); ++i) v.push_back(a.runs[i].*field / b.runs[i].*field);
    return spread_of(v);
}

// The kernel's share of a contender's CPU time, run by run.
spread kernel_share(const contender& c) {
    std::vector<double> v;
    for (const auto& r : c.runs) v.push_back(r.cpu > 0 ? r.sys / r.cpu : 0);
    return spread_of(v);
}

// ---- job length and memory -------------------------------------------------

struct length_figures {
    double one_mib = 0, set_mib = 0, long_mib = 0, long_wall = 0;
    int long_pages = 0;
};

// The peak of the one-page job (the largest of three runs) and of the
// long job; checks that the long job's records are the set's, over and
// over.
bool measure_lengths(const raster_jobs& jobs, const temp_dir& dir, const contender& filter, int set_pages,
                     length_figures& out, std::string& error) {
    const std::string stream = dir.file("length.out");
    for (int i = 0; i < 3; ++i) {
        run_result r;
        if (!run_measured(filter_command(), filter.where, jobs.one, stream, "/dev/null", r, error))
            return fail(error, "one-page job: " + error);
        out.one_mib = std::max(out.one_mib, static_cast<double>(r.maxrss_kib) / 1024.0);
    }
    run_result r;
    if (!run_measured(filter_command(), filter.where, jobs.longer, stream, "/dev/null", r, error))
        return fail(error, "long job: " + error);
    out.long_mib = static_cast<double>(r.maxrss_kib) / 1024.0;
    out.long_wall = r.wall;

    std::string long_stream;
    if (!read_bytes(stream, long_stream)) return fail(error, "long job stream: can't read " + stream);
    std::filesystem::remove(stream);
    const test::parsed_stream set = test::parse_stream(filter.reference), longer = test::parse_stream(long_stream);
    if (!set.ok || !longer.ok) return fail(error, "long job stream: " + (set.ok ? longer.error : set.error));
    const auto& long_records = longer.records;
    for (std::size_t i = 0; i < long_records.size(); ++i) {
        if (long_records[i].data != set.records[i % static_cast<std::size_t>(set_pages)].data) {
            report_mismatch("long job, page " + std::to_string(i + 1) + " differs from its page in the set");
            break;
        }
    }
    out.long_pages = static_cast<int>(long_records.size());
    return true;
}

// A folder `name` in `dir` (all may write there, sticky as /tmp is) to
// stand in for /tmp in the filter's runs, so that its spool directory is
// theirs alone; empty when it can't be made or this process can't mount
// one (not root), and the filter then shares /tmp/marisdal.
std::string own_tmp(const temp_dir& dir, const std::string& name) {
    if (::geteuid() != 0) return {};
    const std::string path = dir.file(name);
    std::error_code ec;
    std::filesystem::create_directory(path, ec);
    std::filesystem::permissions(path, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ec);
    return ec ? std::string() : path;
}

// Removes the spool files the filter left for the bench's job in the
// shared spool directory.
void clean_filter_spool() {
    std::error_code ec;
    const std::string pbm_prefix = std::string(job_id) + "_", jbg_prefix = std::string(job_id) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(filter_spool, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(pbm_prefix) || name.starts_with(jbg_prefix)) std::filesystem::remove(entry.path(), ec);
    }
}

// ---- the report ------------------------------------------------------------

// The wall goal against A for this many cores, 0 when none is set.
double wall_goal(std::size_t cores) {
    if (cores >= 15) return 0.12;
    if (cores == 2) return 0.6;
    return 0;
}

void print_page_set(const std::vector<set_page>& pages, const contender& filter, std::size_t raster_bytes) {
    const std::vector<test::page_record> records = test::parse_stream(filter.reference).records;
    std::printf("page set: %zu pages, raster job %.1f MiB (RaS3, 1 bit, CUPS_CSPACE_K, 600 dpi)\n", pages.size(),
                static_cast<double>(raster_bytes) / 1048576.0);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const page& p = pages[i].bitmap;
        std::printf("  %zu  %-14s %lux%lu  ink %5.1f %%  JBIG %8d bytes  %s\n", i + 1, p.name.c_str(), p.width,
                    p.height, 100 * ink_share(p), i < records.size() ? records[i].datasize : -1,
                    pages[i].origin.c_str());
    }
}

std::string format(const char* pattern, double a, double b = 0, double c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

std::string figure(const spread& s, const char* unit = "") {
    return format("%.3f (%.3f-%.3f)", s.median, s.low, s.high) + unit;
}

std::string share(const spread& s) {
    return format("%.1f %% (%.1f-%.1f)", 100 * s.median, 100 * s.low, 100 * s.high);
}

void print_contenders(const std::vector<contender>& all, int pages) {
    std::printf("\nmedian (lowest-highest) of the rounds\n");
    std::printf("%-46s %-22s %-22s %-22s %8s %9s\n", "", "wall s", "cpu s", "of it kernel s", "pages/s", "peak MiB");
    for (const auto& c : all) {
        const summary s = summarize(c);
        std::printf("%-46s %-22s %-22s %-22s %8.2f %9.1f\n", c.label.c_str(), figure(s.wall).c_str(),
                    figure(s.cpu).c_str(), figure(s.sys).c_str(), pages / s.wall.median, s.peak_mib);
    }
    const contender& f = all[0];
    std::printf("\nround by round\n");
    for (std::size_t i = 1; i < all.size(); ++i) {
        std::printf("filter / %-37s wall %-22s cpu %s\n", all[i].label.c_str(),
                    figure(ratio_of(f, all[i], &run_result::wall)).c_str(),
                    figure(ratio_of(f, all[i], &run_result::cpu)).c_str());
    }
    std::printf("filter's kernel share of its cpu time           %s\n", share(kernel_share(f)).c_str());
}

void print_goal(bool pass, const std::string& goal, const std::string& figure) {
    std::printf("  %-4s  %-60s %s\n", pass ? "PASS" : "MISS", goal.c_str(), figure.c_str());
}

// The read-ahead buffer a job of these pages holds: the page and the
// slack, at most the bound's most.
double read_ahead_mib(const std::vector<set_page>& pages) {
    const read_ahead_bounds bounds;
    std::size_t largest = 0;
    for (const auto& p : pages) largest = std::max(largest, p.bitmap.rows.size());
    return static_cast<double>(std::min(largest + bounds.slack, bounds.most)) / 1048576.0;
}

struct goal_inputs {
    const contender* filter;
    const contender* a;
    const contender* c;
    length_figures lengths;
    double read_ahead_mib = 0;
    std::size_t cores = 0;
};

void print_goals(const goal_inputs& in) {
    std::printf("\ngoals\n");
    const spread wall = ratio_of(*in.filter, *in.a, &run_result::wall);
    if (const double goal = wall_goal(in.cores); goal > 0) {
        print_goal(wall.median <= goal, format("wall <= %.2f x A (", goal) + std::to_string(in.cores) + " cores)",
                   format("%.3f", wall.median));
    } else {
        std::printf("  ----  no wall goal for %zu cores %38s %.3f\n", in.cores, "", wall.median);
    }
    const spread cpu = ratio_of(*in.filter, *in.c, &run_result::cpu);
    print_goal(cpu.median <= cpu_goal, format("cpu <= %.2f x C (sequential coding, every core busy)", cpu_goal),
               format("%.3f", cpu.median));
    const spread kernel = kernel_share(*in.filter);
    print_goal(kernel.median <= kernel_goal, format("kernel time <= %.0f %% of the filter's cpu time", 100 * kernel_goal),
               format("%.1f %%", 100 * kernel.median));
    const double rss_goal = rss_goal_mib + in.read_ahead_mib;
    const summary f = summarize(*in.filter);
    print_goal(f.peak_mib <= rss_goal,
               format("peak RSS <= 64 MiB + %.1f MiB read-ahead for the 600 dpi set", in.read_ahead_mib),
               format("%.1f MiB", f.peak_mib));
    const length_figures& len = in.lengths;
    const double growth = len.long_mib / len.one_mib - 1;
    print_goal(std::abs(growth) <= flat_goal,
               "peak RSS of the " + std::to_string(len.long_pages) + "-page job within 10 % of 1 page",
               format("%+.1f %%", 100 * growth));
}

// Removes the bench's spool files from the shared spool directory when
// it goes, if the filter ran there.
class shared_spool_cleanup {
public:
    explicit shared_spool_cleanup(bool shared) : shared_(shared) {}
    ~shared_spool_cleanup() {
        if (shared_) clean_filter_spool();
    }
    shared_spool_cleanup(const shared_spool_cleanup&) = delete;
    shared_spool_cleanup& operator=(const shared_spool_cleanup&) = delete;

private:
    bool shared_;
};

// The filter, A, B and C, in the order they take turns. C's copies each
// have a /tmp of their own when the filter has one, so that they do not
// wait for each other's job number; false when one can't be made.
bool make_contenders(const temp_dir& dir, std::size_t cores, const std::string& private_tmp,
                     std::vector<contender>& all, std::string& error) {
    const std::string anchor_spool = dir.file("anchor_spool");
    std::filesystem::create_directory(anchor_spool);
    const std::vector<int> cpus = usable_cpus();
    const int b_cpu = cpus.front();
    all.assign(4, {});
    all[0] = {"filter (" + std::to_string(cores) + " cores)", filter_command(), {-1, private_tmp},
              dir.file("filter.out")};
    all[1] = {"A: process per page (pbmtojbg)", {anchor_path, anchor_spool, job_id}, {}, dir.file("a.out")};
    all[2] = {"B: filter on CPU " + std::to_string(b_cpu) + " (one thread)", filter_command(), {b_cpu, private_tmp},
              dir.file("b.out")};
    all[3] = {"C: B on each of the " + std::to_string(cpus.size()) + " CPUs at once", filter_command(), {},
              dir.file("c.out")};
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        std::string tmp;
        if (!private_tmp.empty()) {
            tmp = own_tmp(dir, "tmp-c" + std::to_string(i));
            if (tmp.empty()) return fail(error, "no /tmp of its own for copy " + std::to_string(i + 1) + " of C");
        }
        all[3].copies.push_back({cpus[i], tmp});
    }
    return true;
}

void print_lengths(const length_figures& len) {
    std::printf("\nfilter peak RSS: 1-page job (the noise page) %.1f MiB, page set %.1f MiB, %d-page job %.1f MiB "
                "(%.1f s, %.2f pages/s)\n",
                len.one_mib, len.set_mib, len.long_pages, len.long_mib, len.long_wall, len.long_pages / len.long_wall);
}

// The system's load averages: other work on the machine moves every
// figure, the CPU time of the parallel coder most.
std::string load_average() {
    std::ifstream f("/proc/loadavg");
    double one = 0, five = 0;
    if (!(f >> one >> five)) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (1 min), %.2f (5 min)", one, five);
    return text;
}

int report_failure(const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

int run_bench(const options& o) {
    temp_dir dir;
    if (!dir.make("zz_bench_filter_")) return report_failure("no temporary directory");
    if (o.keep) dir.keep();
    std::string error;
    std::vector<set_page> pages;
    raster_jobs jobs;
    if (!make_page_set(dir, pages, error)) return report_failure(error);
    if (!o.set_pdf.empty()) return write_set_pdf(dir, pages, o.set_pdf, error) ? 0 : report_failure(error);
    if (!write_jobs(dir, pages, o.long_pages, jobs, error)) return report_failure(error);

    const std::size_t cores = usable_cores();
    const std::string private_tmp = own_tmp(dir, "tmp");
    const shared_spool_cleanup cleanup(private_tmp.empty());
    std::vector<contender> all;
    if (!make_contenders(dir, cores, private_tmp, all, error)) return report_failure(error);
    std::printf("zovozezuv_bench_filter: %s, %zu usable cores, medians of %d rounds of filter, A, B, C in turn\n",
                filter_path, cores, o.runs);
    std::printf("load average before: %s\n", load_average().c_str());
    std::printf("filter spool: %s\n", private_tmp.empty() ? "/tmp/marisdal, shared with other jobs"
                                                           : "/tmp/marisdal in a /tmp of the bench's own");
    std::fflush(stdout);
    if (!first_round(all, jobs.set, error)) return report_failure(error);
    print_page_set(pages, all[0], jobs.set_bytes);
    int faults = check_streams(all[0], all[1], all[2], all[3]);
    std::fflush(stdout);

    length_figures len;
    if (!timed_rounds(all, jobs.set, o.runs, error) ||
        !measure_lengths(jobs, dir, all[0], static_cast<int>(pages.size()), len, error))
        return report_failure(error);
    for (const auto& c : all) {
        if (c.differing_runs == 0) continue;
        report_mismatch(c.label + ": " + std::to_string(c.differing_runs) + " runs wrote another stream than the first");
        ++faults;
    }
    len.set_mib = summarize(all[0]).peak_mib;

    print_contenders(all, static_cast<int>(pages.size()));
    print_lengths(len);
    std::printf("load average after: %s\n", load_average().c_str());
    std::printf("streams: %s\n", faults ? "MISMATCH, see above"
                                        : "filter = B = C byte for byte, A's page data = the filter's, every run");
    print_goals({&all[0], &all[1], &all[3], len, read_ahead_mib(pages), cores});
    return faults ? 1 : 0;
}

}  // namespace
}  // namespace zovozezuv

int main(int argc, char** argv) {
    zovozezuv::options o;
    if (!zovozezuv::parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--runs N] [--long-pages N] [--keep] [--filter PATH] | --set-pdf PATH\n",
                     argv[0]);
        return 2;
    }
    return zovozezuv::run_bench(o);
}
