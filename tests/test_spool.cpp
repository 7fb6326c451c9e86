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

#include "filter/spool.h"
#include "tests/filter_run.h"
#include "tests/raster_fixture.h"
#include "tests/record_labels.h"
#include "tests/stream_reader.h"

using namespace zovozezuv;
using namespace zovozezuv::test;
namespace fs = std::filesystem;

namespace {

// Gives a test its own directory under /tmp and deletes it with everything in it at scope end,
// failed assertions included, so tests that run side by side don't meet.
struct temp_dir {
    fs::path path;
    temp_dir() {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/zz-spool-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~temp_dir() { fs::remove_all(path); }
};

// The temporary stream is closed at the end of the statement, so the file holds its one byte when
// touch returns; the file_size check on the plain file relies on that. An existing file is cut and
// rewritten.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

const std::string one_page = raster_stream({make_page(64, 40, 1)});

// Puts `make` at the spool path for one test and restores a clean spool
// directory afterwards.
struct replaced_spool_path {
    // Puts nothing at the path: the test then makes its own link, file or directory there, or lets
    // the filter make one. remove_all accepts a missing path and deletes a link without touching
    // its target.
    explicit replaced_spool_path() { fs::remove_all("/tmp/marisdal"); }
    // remove takes a link, a file or an empty directory and fails on a full one, which remove_all
    // then clears. Both calls use the error_code form, since an exception leaving a destructor
    // ends the process.
    ~replaced_spool_path() {
        std::error_code ec;
        fs::remove("/tmp/marisdal", ec);
        fs::remove_all("/tmp/marisdal", ec);
    }
};

}  // namespace

// Covers both results of mkdirs: 0 when the directory exists afterwards, 1 when the path is empty
// or names something that is not a directory.
TEST(Mkdirs, CreatesEachMissingComponent) {
    temp_dir t;
    // An absolute path, since t.path is under /tmp; relative paths have the next test.
    const std::string rel = (t.path / "a/b/c").string();
    EXPECT_EQ(mkdirs(rel.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(t.path / "a/b/c"));
    // The mask can be read only by setting it, so umask(0) returns the one in force when mkdirs
    // ran and leaves 0 behind. With a mask of 022 the mode expected is 0755, with 077 it is 0700.
    EXPECT_EQ(fs::status(t.path / "a").permissions() & fs::perms::all, fs::perms(0755) & ~fs::perms(umask(0) & 0777));
    // Ends the zero mask left by the check above; the rest of the process runs with 022 whatever
    // it started with.
    umask(022);
    // The slash at the end must not count as one more, empty component.
    EXPECT_EQ(mkdirs((t.path.string() + "/d/e/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(t.path / "d/e"));

    EXPECT_EQ(mkdirs(""), 1);
    touch(t.path / "file");
    const auto before = fs::last_write_time(t.path / "file");
    // A regular file in the way gives 1 and must be left alone: the unchanged time shows that it
    // was not written again.
    EXPECT_EQ(mkdirs((t.path / "file").c_str()), 1);
    EXPECT_TRUE(fs::is_regular_file(t.path / "file"));
    EXPECT_EQ(fs::last_write_time(t.path / "file"), before);
}

TEST(Mkdirs, RelativePathOfThreeComponents) {
    temp_dir t;
    const auto cwd = fs::current_path();
    // The working directory belongs to the whole process. The check that follows is an EXPECT,
    // which goes on after a failure, so the old directory is restored before temp_dir deletes this
    // one.
    fs::current_path(t.path);
    EXPECT_EQ(mkdirs("a/b/c"), 0);
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_directory(t.path / "a/b/c"));
}

// The two kinds of name differ in their separators: job 57 and number 1 give 57_1_gs.pbm but
// 57-1.jbg. A negative job number keeps its sign, so -3 and 12 give -3-12.jbg.
TEST(SpoolNames, TemplatesCarryTheJobNumber) {
    EXPECT_EQ(pbm_spool_name(57, 1), "/tmp/marisdal/57_1_gs.pbm");
    EXPECT_EQ(jbg_spool_name(57, 1), "/tmp/marisdal/57-1.jbg");
    EXPECT_EQ(pbm_spool_name(-3, 12), "/tmp/marisdal/-3_12_gs.pbm");
    EXPECT_EQ(jbg_spool_name(-3, 12), "/tmp/marisdal/-3-12.jbg");
    // The smallest int is spelled as a difference because 2147483648 doesn't fit an int. Together
    // with the largest int it gives the longest name these two arguments can produce.
    EXPECT_EQ(jbg_spool_name(-2147483647 - 1, 2147483647), "/tmp/marisdal/-2147483648-2147483647.jbg");
}

// A reset with no other job alive clears everything, whether it belongs to this job number,
// another one or none, and narrows the directory's mode.
TEST(SpoolReset, EmptiesFinishedJobsAndMakesAPrivateDirectory) {
    temp_dir t;
    const fs::path dir = t.path / "spool";
    fs::create_directory(dir);
    // Set by a separate call because permissions, unlike a mode given at creation, is not cut down
    // by the umask: the directory really starts as 0777.
    fs::permissions(dir, fs::perms(0777));
    for (const char* f : {"57_1_gs.pbm", "57-1.jbg", "9_3_gs.pbm", "-4-2.jbg", "stray"}) touch(dir / f);
    fs::create_directories(dir / "subdir/deeper");
    touch(dir / "subdir/deeper/f");
    spool_directory spool;
    ASSERT_TRUE(reset_spool_directory(57, spool, dir.string() + "/"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
    // None of the entries made above is called .lock, so the reset itself made this one, and it is
    // all that stays.
    EXPECT_EQ(left, std::vector<std::string>{".lock"});
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));

    // The name given is a path under /tmp/marisdal, yet the file turns up in `dir`: create takes
    // the last component and makes it in the directory that the reset opened.
    unique_fd f = spool.create(pbm_spool_name(57, 1));
    ASSERT_TRUE(f);
    EXPECT_EQ(fs::status(dir / "57_1_gs.pbm").permissions() & fs::perms::all, fs::perms(0600));
}

// The parent x is missing too, so the reset has to make the whole path and still end with mode
// 0700 on the last component.
TEST(SpoolReset, CreatesAMissingDirectory) {
    temp_dir t;
    const fs::path dir = t.path / "x/spool";
    spool_directory spool;
    ASSERT_TRUE(reset_spool_directory(1, spool, dir.string() + "/"));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
}

// A job counts as running for as long as its spool_directory object holds what the reset gave it.
// Here three objects in one process stand for three jobs.
TEST(SpoolReset, KeepsTheFilesOfAJobThatStillRuns) {
    temp_dir t;
    const std::string dir = t.path.string() + "/";
    spool_directory running;
    ASSERT_TRUE(reset_spool_directory(7, running, dir));
    touch(t.path / "7_1_gs.pbm");
    // Nobody holds job 8, so its file is a leftover that the reset for job 9 removes, while the
    // file of job 7 stays.
    touch(t.path / "8_1_gs.pbm");
    spool_directory other;
    ASSERT_TRUE(reset_spool_directory(9, other, dir));
    EXPECT_TRUE(fs::exists(t.path / "7_1_gs.pbm"));
    EXPECT_FALSE(fs::exists(t.path / "8_1_gs.pbm"));
    // Assigning an empty object lets go of what job 7 held, so the next reset finds its page file
    // to be a leftover.
    running = spool_directory();  // job 7 ends
    spool_directory later;
    ASSERT_TRUE(reset_spool_directory(10, later, dir));
    EXPECT_FALSE(fs::exists(t.path / "7_1_gs.pbm"));
}

// Each refusal has to return false, say why on standard error and leave what it found as it was.
// The capture has to be ended before the next one starts.
TEST(SpoolReset, RefusesWhatIsNotItsOwnDirectory) {
    temp_dir t;
    // A link to a directory holding a file: the file and the link stay.
    fs::create_directory(t.path / "target");
    touch(t.path / "target/keep");
    fs::create_directory_symlink(t.path / "target", t.path / "link");
    spool_directory spool;
    testing::internal::CaptureStderr();
    // With a slash at the end the system would follow the link and see a plain directory. The
    // refusal, and the message without the slash, show that the slash is taken off before the path
    // is looked at.
    EXPECT_FALSE(reset_spool_directory(1, spool, (t.path / "link").string() + "/"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: Spool directory " + (t.path / "link").string() + " is a symbolic link"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(t.path / "target/keep"));
    EXPECT_TRUE(fs::is_symlink(t.path / "link"));

    // A plain file.
    touch(t.path / "plain");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reset_spool_directory(1, spool, (t.path / "plain").string()));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is not a directory"), std::string::npos);
    // Still the one byte from touch, so the file was not truncated on the way to the refusal.
    EXPECT_EQ(fs::file_size(t.path / "plain"), 1u);

    // A directory of another user.
    if (geteuid() == 0) {
        passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        fs::create_directory(t.path / "theirs");
        // Named as a page of job 1, the job that resets: had the directory been accepted, this
        // file would be gone.
        touch(t.path / "theirs/1_1_gs.pbm");
        // Giving a directory away needs root. Root could also empty it, so the refusal below comes
        // from the ownership check and not from a denied system call.
        ASSERT_EQ(chown((t.path / "theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(reset_spool_directory(1, spool, (t.path / "theirs").string() + "/"));
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("is a directory of another user"), std::string::npos);
        EXPECT_NE(err.find("remove it"), std::string::npos);
        EXPECT_TRUE(fs::exists(t.path / "theirs/1_1_gs.pbm"));
    }
}

// These replace the real spool path; CTest runs them under a resource lock.
TEST(SpoolPath, FilterRefusesALinkAtTheSpoolPath) {
    // Declared before the temp_dir, so it is destroyed after it: the link dangles by then, and
    // remove still deletes it because it doesn't follow links.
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

// The first half needs no privileges and stands in its own block, so its guard has cleared the
// path before the second half starts, and a skip for lack of root comes after it has been checked.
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

// A running job must go on using the directory it opened, whatever the path comes to name later.
TEST(SpoolPath, OpenDirectoryStaysInUseWhenTheLinkIsSwappedIn) {
    replaced_spool_path guard;
    temp_dir t;
    auto pages = std::vector<raster_page>{make_page(64, 40, 1), make_page(64, 40, 2)};
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    filter_process p(job_call("503", "1", "Duplex=None", ""));
    // Sends the input up to the end of page 1 and holds back the rest, which keeps the filter
    // alive and waiting for page 2.
    p.write_input(raster.substr(0, at[0].end));
    // Without this wait the swap could come before the filter has opened its directory, and the
    // test would turn into the one for a link found at the start.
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
    // Page 2 arrived after the swap and still went to the moved directory. The file is there after
    // the filter has ended, so page files outlive their job until a later reset.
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
    // Looked at while job 601 still waits for input: the start of job 602 ran a reset over the
    // same directory and had to spare this file.
    EXPECT_TRUE(fs::exists("/tmp/marisdal/601_1_gs.pbm"));
    first.write_input(raster.substr(at[0].end));
    filter_result r = first.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,0,1) P2(0,1,2)");
    EXPECT_EQ(describe_records(parse_stream(second.out), pages), "P1(1,0,1) P2(0,1,2)");
}

// Two jobs with one number would write the same file names, so the second has to hold off until
// the first has ended.
TEST(ConcurrentJobs, SameJobNumberWaitsForTheRunningJob) {
    auto pages = std::vector<raster_page>{make_page(64, 40, 1), make_page(64, 40, 2)};
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    filter_process first(job_call("603", "1", "Duplex=None", ""));
    first.write_input(raster.substr(0, at[0].end));
    ASSERT_TRUE(first.wait_for_log("DEBUG: Page 1 read"));
    filter_process second(job_call("603", "1", "Duplex=None", ""));
    // Written in the background so that the test can go on to finish the first job, however little
    // of its input the waiting one takes.
    second.write_input_async(raster);
    ASSERT_TRUE(second.wait_for_log("DEBUG: input copies is 1 \n"));
    // The second job can't have touched the directory: the first job's
    // page file is still there and the second has printed nothing.
    EXPECT_TRUE(fs::exists("/tmp/marisdal/603_1_gs.pbm"));
    // A check that something does not happen, so the wait has to be a short one; it runs out in
    // the good case.
    EXPECT_FALSE(second.wait_for_log("INFO: Printing page 1", 100));
    first.write_input(raster.substr(at[0].end));
    // The first job has to be finished first: the second one can't end while it waits for it.
    filter_result r1 = first.finish();
    filter_result r2 = second.finish();
    EXPECT_EQ(r1.status, 0);
    EXPECT_EQ(r2.status, 0);
    EXPECT_EQ(r1.out, r2.out);
    EXPECT_EQ(describe_records(parse_stream(r1.out), pages), "P1(1,0,1) P2(0,1,2)");
}
