// The spool directory: mkdirs, the reset, refusal of paths that are not
// the filter's own directory, and jobs that run side by side.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "services/spool.h"
#include "tests/support/filter_run.h"
#include "tests/support/raster_fixture.h"
#include "tests/support/record_labels.h"
#include "tests/support/stream_reader.h"
#include "tests/support/temp_dir.h"

using namespace zovozezuv;
using namespace zovozezuv::test;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

const std::string one_page = raster_stream({make_page(64, 40, 1)});

// Puts `make` at the spool path for one test and restores a clean spool
// directory afterwards.
struct replaced_spool_path {
    explicit replaced_spool_path() { fs::remove_all("/tmp/marisdal"); }
    ~replaced_spool_path() {
        std::error_code ec;
        fs::remove("/tmp/marisdal", ec);
        fs::remove_all("/tmp/marisdal", ec);
    }
};

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string> lock_only{".lock"};

// "Page N read" is logged before the page's PBM file is written, and the
// raster reader's own thread may already wait for the next page then:
// the file is there once it has all its bytes.
bool wait_for_file(const fs::path& file, std::uintmax_t bytes, int timeout_ms = 30000) {
    for (int waited = 0; waited < timeout_ms; ++waited) {
        std::error_code ec;
        if (fs::file_size(file, ec) == bytes && !ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

// These replace the real spool path; CTest runs them under a resource lock.
TEST(SpoolPath, ForeignSpoolPathPrintsThroughADirectoryOfTheJobsOwn) {
    using place = void (*)(const fs::path& elsewhere);
    struct row {
        const char* what;  // as the warning says it
        place make;        // puts it at the spool path
        place unchanged;   // checks it afterwards
        bool needs_root;
    };
    const row table[] = {
        {"a symbolic link",
         [](const fs::path& elsewhere) {
             touch(elsewhere / "keep");
             fs::create_directory_symlink(elsewhere, "/tmp/marisdal");
         },
         [](const fs::path& elsewhere) {
             EXPECT_TRUE(fs::is_symlink("/tmp/marisdal"));
             EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"keep"});
         },
         false},
        {"not a directory", [](const fs::path&) { touch("/tmp/marisdal"); },
         [](const fs::path&) { EXPECT_EQ(read_file("/tmp/marisdal"), "x"); }, false},
        {"a directory of another user",
         [](const fs::path&) {
             passwd* nobody = getpwnam("nobody");
             ASSERT_NE(nobody, nullptr);
             fs::create_directory("/tmp/marisdal");
             touch("/tmp/marisdal/502_1_gs.pbm");
             ASSERT_EQ(chown("/tmp/marisdal", nobody->pw_uid, nobody->pw_gid), 0);
         },
         [](const fs::path&) {
             EXPECT_EQ(names_in("/tmp/marisdal"), std::vector<std::string>{"502_1_gs.pbm"});
             EXPECT_EQ(read_file("/tmp/marisdal/502_1_gs.pbm"), "x");
         },
         true},
    };
    const auto pages = numbered_pages(3);
    const raster_page blank = blank_page(200, 150);
    for (const auto& t : table) {
        SCOPED_TRACE(t.what);
        if (t.needs_root && geteuid() != 0) continue;
        replaced_spool_path guard;
        temp_dir elsewhere, tmpdir;
        t.make(elsewhere.path);
        filter_call call = job_call("502", "1", "Duplex=DuplexNoTumble", raster_stream(pages));
        call.env = {"TMPDIR=" + tmpdir.path.string()};
        filter_result r = run_filter(call);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(describe_records(parse_stream(r.out), pages, &blank), "P1(1,0,1) P2(0,0,2) P3(0,0,3) B(0,1,4)");
        EXPECT_EQ(count_of(r.err, "WARNING: "), 1) << r.err;
        EXPECT_NE(r.err.find(std::string("WARNING: Spool directory /tmp/marisdal is ") + t.what + ","),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("ERROR: "), std::string::npos) << r.err;
        // The job's files were named, made and removed in its own
        // directory, which went with the job.
        const std::string own = tmpdir.path.string() + "/marisdal-";
        EXPECT_NE(r.err.find("this job spools in " + own), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("-m 0 " + own), std::string::npos);
        EXPECT_NE(r.err.find("DEBUG: extra file " + own), std::string::npos);
        EXPECT_EQ(r.err.find("/tmp/marisdal/502_"), std::string::npos);
        EXPECT_EQ(names_in(tmpdir.path), std::vector<std::string>{});
        t.unchanged(elsewhere.path);
    }
}

TEST(SpoolPath, OpenDirectoryStaysInUseWhenTheLinkIsSwappedIn) {
    replaced_spool_path guard;
    temp_dir t;
    auto pages = std::vector<raster_page>{make_page(64, 40, 1), make_page(64, 40, 2)};
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    filter_process p(job_call("503", "1", "Duplex=None", ""));
    p.write_input(raster.substr(0, at[0].end));
    ASSERT_TRUE(p.wait_for_log("DEBUG: Page 1 read"));
    // Swap the directory for a link to somewhere else while the job runs.
    fs::rename("/tmp/marisdal", t.path / "moved");
    fs::create_directory(t.path / "elsewhere");
    fs::create_directory_symlink(t.path / "elsewhere", "/tmp/marisdal");
    p.write_input(raster.substr(at[0].end));
    filter_result r = p.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,0,1) P2(0,1,2)");
    EXPECT_TRUE(fs::is_empty(t.path / "elsewhere"));
    // Page 2's files were made in the directory opened at the start, and
    // removed from it.
    EXPECT_NE(r.err.find("DEBUG: pbmtojbg: pbmtojbg -q -x 64 -y 40 -r -s 128 -o 0 -p 8 -m 0 /tmp/marisdal/503_2_gs.pbm"),
              std::string::npos);
    EXPECT_EQ(names_in(t.path / "moved"), lock_only);
}

TEST(SpoolPath, NoSpoolFileIsWrittenThroughALink) {
    // Links planted at the job's own file names once the job has reset the
    // directory and waits for its raster: the page file (captured first)
    // or the JBIG file (coded from it).
    auto pages = std::vector<raster_page>{make_page(64, 40, 1)};
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    const struct {
        const char* link;
        const char* error;  // the page's error line as it starts
    } table[] = {
        {"504_1_gs.pbm", "ERROR: Page 1: spool file /tmp/marisdal/504_1_gs.pbm can't be created: "},
        {"504-1.jbg", "ERROR: Page 1: /tmp/marisdal/504_1_gs.pbm can't be encoded: the JBIG spool file can't be created: "},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.link);
        replaced_spool_path guard;
        temp_dir target_dir;
        const fs::path target = target_dir.path / "target";
        std::ofstream(target) << "the test's own file";
        filter_process p(job_call("504", "1", "Duplex=None", ""));
        p.write_input(raster.substr(0, at[0].header + 100));
        ASSERT_TRUE(p.wait_until_reading_input());
        fs::create_symlink(target, fs::path("/tmp/marisdal") / t.link);
        p.write_input(raster.substr(at[0].header + 100));
        filter_result r = p.finish();
        EXPECT_EQ(read_file(target), "the test's own file");
        // Either the page fails there and no record goes out, or the page
        // prints from a file of the job's own.
        parsed_stream s = parse_stream(r.out);
        ASSERT_TRUE(s.ok) << s.error;
        if (r.status == 0) {
            EXPECT_EQ(describe_records(s, pages), "P1(1,1,1)");
        } else {
            EXPECT_EQ(r.status, 255) << r.err;
            EXPECT_EQ(count_of(r.err, "ERROR: "), 1) << r.err;
            EXPECT_NE(r.err.find(t.error), std::string::npos) << r.err;
            EXPECT_TRUE(s.records.empty());
        }
    }
}

TEST(ConcurrentJobs, DifferentJobNumbersDoNotDisturbEachOther) {
    // Job 601 stops inside its first page; job 602 runs whole meanwhile.
    auto pages = std::vector<raster_page>{make_page(64, 40, 1), make_page(64, 40, 2)};
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    filter_process first(job_call("601", "1", "Duplex=None", ""));
    first.write_input(raster.substr(0, at[0].end));
    ASSERT_TRUE(first.wait_for_log("DEBUG: Page 1 read"));
    ASSERT_TRUE(wait_for_file("/tmp/marisdal/601_1_gs.pbm", pbm_bytes(pages[0]).size()));
    filter_result second = run_filter(job_call("602", "1", "Duplex=None", raster));
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(fs::exists("/tmp/marisdal/601_1_gs.pbm"));
    first.write_input(raster.substr(at[0].end));
    filter_result r = first.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,0,1) P2(0,1,2)");
    EXPECT_EQ(describe_records(parse_stream(second.out), pages), "P1(1,0,1) P2(0,1,2)");
}

TEST(ConcurrentJobs, SameJobNumberWaitsForTheRunningJob) {
    auto pages = std::vector<raster_page>{make_page(64, 40, 1), make_page(64, 40, 2)};
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    filter_process first(job_call("603", "1", "Duplex=None", ""));
    first.write_input(raster.substr(0, at[0].end));
    ASSERT_TRUE(first.wait_for_log("DEBUG: Page 1 read"));
    ASSERT_TRUE(wait_for_file("/tmp/marisdal/603_1_gs.pbm", pbm_bytes(pages[0]).size()));
    filter_process second(job_call("603", "1", "Duplex=None", ""));
    second.write_input_async(raster);
    ASSERT_TRUE(second.wait_for_log("DEBUG: input copies is 1 \n"));
    // The second job can't have touched the directory: the first job's
    // page file is still there and the second has printed nothing.
    EXPECT_TRUE(fs::exists("/tmp/marisdal/603_1_gs.pbm"));
    EXPECT_FALSE(second.wait_for_log("INFO: Printing page 1", 100));
    first.write_input(raster.substr(at[0].end));
    filter_result r1 = first.finish();
    filter_result r2 = second.finish();
    EXPECT_EQ(r1.status, 0);
    EXPECT_EQ(r2.status, 0);
    EXPECT_EQ(r1.out, r2.out);
    EXPECT_EQ(describe_records(parse_stream(r1.out), pages), "P1(1,0,1) P2(0,1,2)");
}

TEST(ConcurrentJobs, SigtermWhileWaitingForTheSameJobNumberEndsTheJobAtOnce) {
    auto pages = std::vector<raster_page>{make_page(64, 40, 1), make_page(64, 40, 2)};
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    filter_process first(job_call("604", "1", "Duplex=None", ""));
    first.write_input(raster.substr(0, at[0].end));
    ASSERT_TRUE(first.wait_for_log("DEBUG: Page 1 read"));
    ASSERT_TRUE(wait_for_file("/tmp/marisdal/604_1_gs.pbm", pbm_bytes(pages[0]).size()));
    filter_process second(job_call("604", "1", "Duplex=None", ""));
    ASSERT_TRUE(second.wait_for_log("DEBUG: A running job holds job number 604 in the spool directory; waiting"));
    second.send_signal(SIGTERM);
    ASSERT_TRUE(second.wait_for_log("DEBUG: Job cancelled while waiting for the running job of number 604\n", 5000))
        << "the wait did not end on SIGTERM";
    filter_result r2 = second.finish();
    EXPECT_EQ(r2.status, 0);
    EXPECT_TRUE(r2.out.empty());
    EXPECT_EQ(r2.err.find("ERROR"), std::string::npos) << r2.err;
    // It left the running job's files alone.
    EXPECT_TRUE(fs::exists("/tmp/marisdal/604_1_gs.pbm"));
    first.write_input(raster.substr(at[0].end));
    filter_result r1 = first.finish();
    EXPECT_EQ(r1.status, 0);
    EXPECT_EQ(describe_records(parse_stream(r1.out), pages), "P1(1,0,1) P2(0,1,2)");
}

TEST(SpoolFiles, AJobHoldsOnePagesFilesAtATime) {
    // Held after each page's pixels, the filter waits for the next page
    // header: the page in hand has its PBM file, every page before it is
    // in memory (a sheet buffer in duplex) and its files are gone.
    for (const char* options : {"Duplex=None", "Duplex=DuplexNoTumble"}) {
        SCOPED_TRACE(options);
        fs::remove_all("/tmp/marisdal");
        auto pages = numbered_pages(3);
        const std::string raster = raster_stream(pages);
        const auto at = ras3_offsets(pages);
        filter_process p(job_call("630", "2", options, ""));
        std::size_t given = 0;
        for (int n = 1; n <= 3; ++n) {
            const std::size_t end = at[static_cast<std::size_t>(n - 1)].end;
            p.write_input(raster.substr(given, end - given));
            given = end;
            const std::string pbm = "630_" + std::to_string(n) + "_gs.pbm";
            const std::string page_bytes = pbm_bytes(pages[static_cast<std::size_t>(n - 1)]);
            ASSERT_TRUE(p.wait_for_log("DEBUG: Page " + std::to_string(n) + " read"));
            ASSERT_TRUE(wait_for_file("/tmp/marisdal/" + pbm, page_bytes.size())) << "page " << n;
            ASSERT_TRUE(p.wait_until_reading_input());
            EXPECT_EQ(names_in("/tmp/marisdal"), (std::vector<std::string>{".lock", pbm})) << "page " << n;
            // The page as P4, private to the filter's user.
            EXPECT_EQ(read_file("/tmp/marisdal/" + pbm), page_bytes);
            EXPECT_EQ(fs::status("/tmp/marisdal/" + pbm).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        filter_result r = p.finish();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(parse_stream(r.out).records.size(), std::string(options) == "Duplex=None" ? 6u : 8u);
        EXPECT_EQ(names_in("/tmp/marisdal"), lock_only);
    }
}

TEST(SpoolFiles, EveryJobEndLeavesOnlyTheLockFile) {
    const auto three = numbered_pages(3);
    const std::string raster = raster_stream(three);
    const std::size_t page_one_end = ras3_offsets(three)[0].end;
    struct row {
        const char* name;
        int status;
        filter_result (*run)(const std::string& raster, std::size_t page_one_end);
    };
    const row table[] = {
        {"simplex copies", 0,
         [](const std::string& r, std::size_t) { return run_filter(job_call("631", "2", "Duplex=None", r)); }},
        // The blank back page's files are the last a duplex job makes.
        {"duplex with the blank back page", 0,
         [](const std::string& r, std::size_t) {
             return run_filter(job_call("631", "2", "Duplex=DuplexNoTumble", r));
         }},
        {"duplex collated", 0,
         [](const std::string& r, std::size_t) {
             return run_filter(job_call("631", "2", "Duplex=DuplexNoTumble Collate=True", r));
         }},
        // Page 2's PBM file is cut short by the file size limit.
        {"a spool file that can't be written", 255,
         [](const std::string&, std::size_t) {
             filter_call call = job_call("631", "1", "Duplex=None",
                                         raster_stream({make_page(64, 40, 1), noise_page(1024, 1024, 2)}));
             call.file_size_limit = 64 * 1024;
             return run_filter(call);
         }},
        {"SIGTERM", 0,
         [](const std::string& r, std::size_t end) {
             filter_process p(job_call("631", "1", "Duplex=DuplexNoTumble", ""));
             p.write_input(r.substr(0, end));
             if (p.wait_for_log("DEBUG: Page 1 read")) p.send_signal(SIGTERM);
             p.wait_for_log("SIGTERM");
             p.write_input(r.substr(end));
             return p.finish();
         }},
        {"printer stream gone", 1,
         [](const std::string&, std::size_t) {
             filter_process p(job_call("631", "3", "Duplex=None", ""), false);
             p.write_input_async(raster_stream({noise_page(1000, 800, 1), noise_page(1000, 800, 2)}));
             p.wait_for_log("DEBUG: write page 1 header done\n");
             p.close_output();
             return p.finish();
         }},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        fs::remove_all("/tmp/marisdal");
        filter_result r = t.run(raster, page_one_end);
        EXPECT_EQ(r.status, t.status) << r.err;
        EXPECT_EQ(names_in("/tmp/marisdal"), lock_only);
    }
}
