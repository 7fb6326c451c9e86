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

using namespace zovozezuv;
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


}  // namespace
TEST(Mkdirs, CreatesEachMissingComponent) {
    temp_dir t;
    const std::string rel = (t.path / "a/b/c").string();
    EXPECT_EQ(mkdirs(rel.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(t.path / "a/b/c"));
    EXPECT_EQ(fs::status(t.path / "a").permissions() & fs::perms::all, fs::perms(0755) & ~fs::perms(umask(0) & 0777));
    umask(022);
    EXPECT_EQ(mkdirs((t.path.string() + "/d/e/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(t.path / "d/e"));

    EXPECT_EQ(mkdirs(""), 1);
    touch(t.path / "file");
    const auto before = fs::last_write_time(t.path / "file");
    EXPECT_EQ(mkdirs((t.path / "file").c_str()), 1);
    EXPECT_TRUE(fs::is_regular_file(t.path / "file"));
    EXPECT_EQ(fs::last_write_time(t.path / "file"), before);
}

TEST(Mkdirs, RelativePathOfThreeComponents) {
    temp_dir t;
    const auto cwd = fs::current_path();
    fs::current_path(t.path);
    EXPECT_EQ(mkdirs("a/b/c"), 0);
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_directory(t.path / "a/b/c"));
}

TEST(SpoolNames, TemplatesCarryTheJobNumberBelowTheDirectoryInUse) {
    EXPECT_STREQ(spool_dir_path, "/tmp/marisdal/");
    temp_dir t;
    spool_directory spool;
    ASSERT_TRUE(reset_spool_directory(57, spool, (t.path / "spool").string()));
    const std::string dir = (t.path / "spool").string() + "/";
    const struct {
        spool_file file;
        const char* name;
    } cases[] = {
        {spool.pbm_file(57, 1), "57_1_gs.pbm"},
        {spool.jbg_file(57, 1), "57-1.jbg"},
        {spool.pbm_file(-3, 12), "-3_12_gs.pbm"},
        {spool.jbg_file(-3, 12), "-3-12.jbg"},
        {spool.jbg_file(-2147483647 - 1, 2147483647), "-2147483648-2147483647.jbg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.file.name, c.name);
        EXPECT_EQ(c.file.path, dir + c.name);
    }
}

TEST(SpoolReset, EmptiesFinishedJobsAndMakesAPrivateDirectory) {
    temp_dir t;
    const fs::path dir = t.path / "spool";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0777));
    for (const char* f : {"57_1_gs.pbm", "57-1.jbg", "9_3_gs.pbm", "-4-2.jbg", "stray"}) touch(dir / f);
    fs::create_directories(dir / "subdir/deeper");
    touch(dir / "subdir/deeper/f");
    spool_directory spool;
    ASSERT_TRUE(reset_spool_directory(57, spool, dir.string() + "/"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{".lock"});
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));

    unique_fd f = spool.create(spool.pbm_file(57, 1));
    ASSERT_TRUE(f);
    EXPECT_EQ(fs::status(dir / "57_1_gs.pbm").permissions() & fs::perms::all, fs::perms(0600));
}

TEST(SpoolReset, CreatesAMissingDirectory) {
    temp_dir t;
    const fs::path dir = t.path / "x/spool";
    spool_directory spool;
    ASSERT_TRUE(reset_spool_directory(1, spool, dir.string() + "/"));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
}

TEST(SpoolReset, KeepsTheFilesOfAJobThatStillRuns) {
    temp_dir t;
    const std::string dir = t.path.string() + "/";
    spool_directory running;
    ASSERT_TRUE(reset_spool_directory(7, running, dir));
    touch(t.path / "7_1_gs.pbm");
    touch(t.path / "8_1_gs.pbm");
    spool_directory other;
    ASSERT_TRUE(reset_spool_directory(9, other, dir));
    EXPECT_TRUE(fs::exists(t.path / "7_1_gs.pbm"));
    EXPECT_FALSE(fs::exists(t.path / "8_1_gs.pbm"));
    running = spool_directory();  // job 7 ends
    spool_directory later;
    ASSERT_TRUE(reset_spool_directory(10, later, dir));
    EXPECT_FALSE(fs::exists(t.path / "7_1_gs.pbm"));
}

TEST(SpoolReset, RefusesWhatIsNotItsOwnDirectory) {
    temp_dir t;
    // A link to a directory holding a file: the file and the link stay.
    fs::create_directory(t.path / "target");
    touch(t.path / "target/keep");
    fs::create_directory_symlink(t.path / "target", t.path / "link");
    spool_directory spool;
    testing::internal::CaptureStderr();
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
    EXPECT_EQ(fs::file_size(t.path / "plain"), 1u);

    // A directory of another user.
    if (geteuid() == 0) {
        passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        fs::create_directory(t.path / "theirs");
        touch(t.path / "theirs/1_1_gs.pbm");
        ASSERT_EQ(chown((t.path / "theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(reset_spool_directory(1, spool, (t.path / "theirs").string() + "/"));
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("is a directory of another user"), std::string::npos);
        EXPECT_NE(err.find("remove it"), std::string::npos);
        EXPECT_TRUE(fs::exists(t.path / "theirs/1_1_gs.pbm"));
    }
}
