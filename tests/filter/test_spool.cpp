// The spool directory: mkdirs, the reset, refusal of paths that are not
// the filter's own directory, and jobs that run side by side.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "services/spool.h"
#include "tests/support/filter_run.h"
#include "tests/support/raster_fixture.h"
#include "tests/support/record_labels.h"
#include "tests/support/stream_reader.h"

using namespace zovozezuv;
using namespace zovozezuv::test;
namespace fs = std::filesystem;

namespace {

struct temp_dir {
    fs::path path;
    temp_dir() {
        char pattern[] = "/tmp/zz-spool-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~temp_dir() { fs::remove_all(path); }
};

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

}  // namespace

// These replace the real spool path; CTest runs them under a resource lock.
TEST(SpoolPath, FilterRefusesALinkAtTheSpoolPath) {
    replaced_spool_path guard;
    temp_dir t;
    touch(t.path / "keep");
    fs::create_directory_symlink(t.path, "/tmp/marisdal");
    filter_result r = run_filter(job_call("501", "1", "", one_page));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("ERROR: Spool directory /tmp/marisdal is a symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("INFO: Printing"), std::string::npos);
    EXPECT_TRUE(fs::exists(t.path / "keep"));
    EXPECT_TRUE(fs::is_symlink("/tmp/marisdal"));
}

TEST(SpoolPath, FilterRefusesAPlainFileAndAnotherUsersDirectory) {
    {
        replaced_spool_path guard;
        touch("/tmp/marisdal");
        filter_result r = run_filter(job_call("502", "1", "", one_page));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("ERROR: Spool directory /tmp/marisdal is not a directory"), std::string::npos);
        EXPECT_TRUE(fs::is_regular_file("/tmp/marisdal"));
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's directory";
    replaced_spool_path guard;
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::create_directory("/tmp/marisdal");
    touch("/tmp/marisdal/502_1_gs.pbm");
    ASSERT_EQ(chown("/tmp/marisdal", nobody->pw_uid, nobody->pw_gid), 0);
    filter_result r = run_filter(job_call("502", "1", "", one_page));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("is a directory of another user"), std::string::npos);
    EXPECT_TRUE(fs::exists("/tmp/marisdal/502_1_gs.pbm"));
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
    EXPECT_TRUE(fs::exists(t.path / "moved/503_2_gs.pbm"));
}

TEST(ConcurrentJobs, DifferentJobNumbersDoNotDisturbEachOther) {
    // Job 601 stops inside its first page; job 602 runs whole meanwhile.
    auto pages = std::vector<raster_page>{make_page(64, 40, 1), make_page(64, 40, 2)};
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    filter_process first(job_call("601", "1", "Duplex=None", ""));
    first.write_input(raster.substr(0, at[0].end));
    ASSERT_TRUE(first.wait_for_log("DEBUG: Page 1 read"));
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
