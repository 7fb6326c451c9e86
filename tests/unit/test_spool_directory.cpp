// The spool directory: mkdirs, the reset, refusal of paths that are not
// the filter's own directory, and jobs that run side by side.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "services/spool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/status_text.h"

using namespace zovozezuv;
using zovozezuv::test::said;
using zovozezuv::test::temp_dir;
namespace fs = std::filesystem;

namespace {

// Leaves a file of one byte, replacing what was there. The temporary stream closes at the end of
// the statement, so the file is complete when the call returns.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }


}  // namespace
TEST(Mkdirs, CreatesEachMissingComponent) {
    temp_dir t;
    const std::string rel = (t.path / "a/b/c").string();
    EXPECT_EQ(mkdirs(rel.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(t.path / "a/b/c"));
    // umask tells the old mask only by setting a new one, so the mask is 0 from here until the
    // next line sets 022. With a mask of 077, for example, 0755 & ~077 leaves 0700.
    EXPECT_EQ(fs::status(t.path / "a").permissions() & fs::perms::all, fs::perms(0755) & ~fs::perms(umask(0) & 0777));
    umask(022);
    // A slash at the end must not count as one more, empty component.
    EXPECT_EQ(mkdirs((t.path.string() + "/d/e/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(t.path / "d/e"));

    // Both an empty path and a path held by a file give 1. The unchanged write time shows that the
    // file was not opened for writing on the way.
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
    // The working directory belongs to the whole process and must be put back. EXPECT, unlike
    // ASSERT, goes on after a failure, so the line that restores it is still reached.
    EXPECT_EQ(mkdirs("a/b/c"), 0);
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_directory(t.path / "a/b/c"));
}

TEST(SpoolNames, TemplatesCarryTheJobNumberBelowTheDirectoryInUse) {
    EXPECT_STREQ(spool_dir_path, "/tmp/marisdal/");
    temp_dir t;
    spool_directory spool;
    // The directory is given without a slash at its end, yet the paths below must have one between
    // it and the name.
    ASSERT_TRUE(reset_spool_directory(log_target(), 57, spool, (t.path / "spool").string()));
    const std::string dir = (t.path / "spool").string() + "/";
    // The two kinds of file differ in their separators as well as their endings: underscores for
    // pbm, hyphens for jbg. The last case is the smallest int, written as -2147483647 - 1 because
    // 2147483648 itself doesn't fit an int.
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
    // The mode is set in a step of its own, since the umask cuts the mode a directory is created
    // with.
    fs::permissions(dir, fs::perms(0777));
    // Files of this job, of other jobs, of a negative job number and of no job at all: with no
    // other job running, the reset must clear them all, and the tree below as well.
    for (const char* f : {"57_1_gs.pbm", "57-1.jbg", "9_3_gs.pbm", "-4-2.jbg", "stray"}) touch(dir / f);
    fs::create_directories(dir / "subdir/deeper");
    touch(dir / "subdir/deeper/f");
    spool_directory spool;
    ASSERT_TRUE(reset_spool_directory(log_target(), 57, spool, dir.string() + "/"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
    // The lock file is the one entry that stays, and the running job adds no other file of its
    // own.
    EXPECT_EQ(left, std::vector<std::string>{".lock"});
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));

    unique_fd f = spool.create(spool.pbm_file(57, 1));
    ASSERT_TRUE(f);
    EXPECT_EQ(fs::status(dir / "57_1_gs.pbm").permissions() & fs::perms::all, fs::perms(0600));
}

TEST(SpoolReset, MakesItsOwnDirectoryPrivateWhateverItsMode) {
    // Open to the group only, readable by it, or missing the owner's own
    // bits: each comes back 0700, the special bits cleared too.
    for (const unsigned mode : {0770u, 0750u, 0710u, 0701u, 0500u, 01700u, 02700u}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        temp_dir t;
        const fs::path dir = t.path / "spool";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // mkdir's mode passes through the umask, while chmod sets exactly the bits listed.
        ASSERT_EQ(chmod(dir.c_str(), mode), 0);
        spool_directory spool;
        ASSERT_TRUE(reset_spool_directory(log_target(), 57, spool, dir.string() + "/"));
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        // The mask takes in the special bits: with 0777 in its place, a directory left at 02700
        // would pass as 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

TEST(SpoolReset, CreatesAMissingDirectory) {
    temp_dir t;
    // Two levels are missing here, so the reset has to make the parent as well.
    const fs::path dir = t.path / "x/spool";
    spool_directory spool;
    ASSERT_TRUE(reset_spool_directory(log_target(), 1, spool, dir.string() + "/"));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
}

TEST(SpoolReset, KeepsTheFilesOfAJobThatStillRuns) {
    temp_dir t;
    const std::string dir = t.path.string() + "/";
    // Job 7 counts as running for as long as this object holds it, so it must outlive the reset
    // for job 9. No object holds job 8, whose file is therefore a leftover.
    spool_directory running;
    ASSERT_TRUE(reset_spool_directory(log_target(), 7, running, dir));
    touch(t.path / "7_1_gs.pbm");
    touch(t.path / "8_1_gs.pbm");
    spool_directory other;
    ASSERT_TRUE(reset_spool_directory(log_target(), 9, other, dir));
    EXPECT_TRUE(fs::exists(t.path / "7_1_gs.pbm"));
    EXPECT_FALSE(fs::exists(t.path / "8_1_gs.pbm"));
    // Assigning an empty object ends the job without waiting for the end of the scope. The check
    // below comes after job 10's reset, so it doesn't tell which of the two steps removed the
    // file.
    running = spool_directory();  // job 7 ends
    spool_directory later;
    ASSERT_TRUE(reset_spool_directory(log_target(), 10, later, dir));
    EXPECT_FALSE(fs::exists(t.path / "7_1_gs.pbm"));
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    // The iterator gives entries in no set order; without the sort, comparing with a fixed list
    // could fail by chance.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// TMPDIR for one test.
struct tmpdir_set {
    // Null means that the variable is unset, which is a different case from an empty value.
    explicit tmpdir_set(const char* value) {
        if (value) {
            setenv("TMPDIR", value, 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    // TMPDIR is left unset afterwards, whatever it held before.
    ~tmpdir_set() { unsetenv("TMPDIR"); }
};

// A directory nobody may make anything in: a read-only tmpfs for root,
// whom modes don't stop, mode 0555 otherwise.
struct read_only_dir {
    fs::path path;
    bool mounted = false;
    explicit read_only_dir(const fs::path& at) : path(at) {
        fs::create_directory(path);
        // The mount is tried only as root. If it fails, `mounted` stays false and the mode is used
        // instead; the flag then decides both the clean-up and the expected error text.
        mounted = geteuid() == 0 && mount("zz-ro", path.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
        if (!mounted) fs::permissions(path, fs::perms(0555));
    }
    ~read_only_dir() {
        // The unmount has to come first: changing the mode on a read-only file system fails,
        // fs::permissions throws on failure, and an exception leaving a destructor ends the
        // program.
        if (mounted) umount(path.c_str());
        fs::permissions(path, fs::perms(0700));
    }
    // These are the system's texts for EROFS and EACCES, as they appear at the end of the logged
    // message.
    const char* cause() const { return mounted ? "Read-only file system" : "Permission denied"; }
};

TEST(SpoolReset, ForeignPathGivesTheJobADirectoryOfItsOwn) {
    struct row {
        const char* what;
        void (*make)(const fs::path& at, const fs::path& elsewhere);
        bool needs_root;
    };
    // `what` is also part of the expected warning, so its wording must match the message to the
    // letter.
    const row table[] = {
        {"a symbolic link",
         [](const fs::path& at, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, at); }, false},
        {"not a directory", [](const fs::path& at, const fs::path&) { touch(at); }, false},
        {"a directory of another user",
         [](const fs::path& at, const fs::path&) {
             passwd* nobody = getpwnam("nobody");
             // A failed ASSERT leaves only the lambda, not the test, and needs a function that
             // returns void.
             ASSERT_NE(nobody, nullptr);
             fs::create_directory(at);
             touch(at / "1_1_gs.pbm");
             ASSERT_EQ(chown(at.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         true},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.what);
        // Giving a directory to another user takes root, so other users skip this row.
        if (t.needs_root && geteuid() != 0) continue;
        temp_dir work;
        const fs::path at = work.path / "spool", elsewhere = work.path / "elsewhere", tmp = work.path / "tmp";
        fs::create_directory(elsewhere);
        // This has the name of a job file, so a reset that followed the symbolic link would delete
        // it.
        touch(elsewhere / "1_1_gs.pbm");
        fs::create_directory(tmp);
        t.make(at, elsewhere);
        // Taken after the foreign entry is made and before the reset, so that the entry itself
        // must still be there at the end.
        const auto before = names_in(work.path);
        tmpdir_set env(tmp.c_str());
        {
            spool_directory spool;
            testing::internal::CaptureStderr();
            ASSERT_TRUE(said(reset_spool_directory(log_target(), 1, spool, at.string() + "/")));
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(spool.is_private());
            // The rest of the name is random, so only the start of the path can be compared.
            const std::string own = tmp.string() + "/marisdal-";
            ASSERT_EQ(spool.path().compare(0, own.size(), own), 0) << spool.path();
            EXPECT_EQ(err, "WARNING: Spool directory " + at.string() + " is " + t.what +
                               ", not a directory of the user the filter runs as (uid " + std::to_string(geteuid()) +
                               "); this job spools in " + spool.path().substr(0, spool.path().size() - 1) +
                               " instead. An administrator should remove " + at.string() +
                               " so that jobs share one spool directory again.\n");
            EXPECT_EQ(fs::status(spool.path()).permissions() & fs::perms::all, fs::perms(0700));
            EXPECT_EQ(spool.pbm_file(1, 1).path, spool.path() + "1_1_gs.pbm");
            unique_fd f = spool.create(spool.pbm_file(1, 1));
            EXPECT_TRUE(f);
        }
        // The job's own directory went with it; nothing else changed.
        EXPECT_TRUE(fs::is_empty(tmp));
        // These names cover one level only, which is why `tmp` is checked for emptiness on its
        // own.
        EXPECT_EQ(names_in(work.path), before);
        EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"1_1_gs.pbm"});
        // Still one byte: the file was neither emptied nor written through the link.
        EXPECT_EQ(fs::file_size(elsewhere / "1_1_gs.pbm"), 1u);
    }
}

TEST(SpoolReset, DirectoryOfItsOwnGoesUnderAnAbsoluteTmpdirOnly) {
    temp_dir work;
    touch(work.path / "file");
    touch(work.path / "spool");  // the spool path, held by a file
    const std::string dir = work.path.string();
    struct row {
        std::string tmpdir;  // "-" for unset
        std::string base;
    };
    // The first two rows use TMPDIR, the second without its extra slashes. An unset, empty or
    // relative value, a missing directory and a file all lead to /tmp.
    const row table[] = {
        {dir, dir},
        {dir + "//", dir},
        {"-", "/tmp"},
        {"", "/tmp"},
        {"relative/dir", "/tmp"},
        {dir + "/missing", "/tmp"},
        {dir + "/file", "/tmp"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.tmpdir);
        tmpdir_set env(t.tmpdir == "-" ? nullptr : t.tmpdir.c_str());
        spool_directory spool;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(said(reset_spool_directory(log_target(), 3, spool, dir + "/spool")));
        // The text is dropped, but the call is needed: it ends the capture, and googletest allows
        // only one capture of stderr at a time.
        testing::internal::GetCapturedStderr();
        const std::string own = t.base + "/marisdal-";
        EXPECT_EQ(spool.path().compare(0, own.size(), own), 0) << spool.path();
        EXPECT_EQ(spool.path().size(), own.size() + 7);  // six random characters and the slash
        // The path is copied first, because the next line replaces the object that gives it.
        const std::string made = spool.path();
        spool = spool_directory();
        EXPECT_FALSE(fs::exists(made));
    }
}

TEST(SpoolReset, CauseOfAFailedMkdirIsLogged) {
    temp_dir work;
    // Declared after `work`, so it is destroyed first, and the mount is gone before the directory
    // around it.
    read_only_dir locked(work.path / "locked");
    touch(work.path / "file");
    struct row {
        std::string path;
        std::string cause;
    };
    // Nothing foreign holds these paths; they just can't be made. That is an error, with no move
    // to a directory of the job's own: the first parent refuses new entries, the second is a file.
    const row table[] = {
        {locked.path.string() + "/spool", locked.cause()},
        {(work.path / "file/spool").string(), "Not a directory"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.path);
        spool_directory spool;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(said(reset_spool_directory(log_target(), 1, spool, t.path + "/")));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ERROR: Spool directory " + t.path + " can't be created: " + t.cause + "\n");
    }
    // Held by a file, with no room for a directory of the job's own.
    touch(work.path / "spool");
    // This TMPDIR is absolute and is a directory, so it is chosen even though nothing can be made
    // in it. The failure there is final: /tmp is not tried next, as it is for a missing TMPDIR.
    tmpdir_set env(locked.path.c_str());
    spool_directory spool;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(said(reset_spool_directory(log_target(), 1, spool, (work.path / "spool").string())));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Spool directory " + (work.path / "spool").string() +
                  " is not a directory, and no spool directory of the job's own can be made in " +
                  locked.path.string() + ": " + locked.cause() + "\n");
}

TEST(SpoolRelease, TheJobsFilesGoWithItsDirectoryAndNoOthers) {
    temp_dir t;
    const std::string dir = t.path.string() + "/";
    // Jobs 8 and 78 run beside job 7 all along.
    spool_directory job8, job78;
    ASSERT_TRUE(reset_spool_directory(log_target(), 8, job8, dir));
    // 78 begins with a 7, so a release that matched names by their first digits would take
    // 78_1_gs.pbm along with job 7's files.
    ASSERT_TRUE(reset_spool_directory(log_target(), 78, job78, dir));
    touch(t.path / "8_1_gs.pbm");
    touch(t.path / "78_1_gs.pbm");
    {
        spool_directory job;
        ASSERT_TRUE(reset_spool_directory(log_target(), 7, job, dir));
        // The files are made without the spool object, so the release has to find them by the job
        // number in their names.
        for (const char* f : {"7_1_gs.pbm", "7-1.jbg", "7_12_gs.pbm"}) touch(t.path / f);
        // A move hands the files over: the one moved from lets nothing go.
        spool_directory moved(std::move(job));
        // `job` was moved from and holds nothing now, so replacing it must leave job 7's files
        // alone; `moved` answers for them.
        job = spool_directory();
        EXPECT_TRUE(fs::exists(t.path / "7-1.jbg"));
        // Assigned another job, it lets the first one's files go.
        spool_directory next;
        ASSERT_TRUE(reset_spool_directory(log_target(), 9, next, dir));
        touch(t.path / "9_1_gs.pbm");
        // `moved` gives up job 7 before it stands for job 9: the three files of job 7 go, and
        // 9_1_gs.pbm stays.
        moved = std::move(next);
        EXPECT_EQ(names_in(t.path), (std::vector<std::string>{".lock", "78_1_gs.pbm", "8_1_gs.pbm", "9_1_gs.pbm"}));
        // Job 7's lock went with its files: the number is free at once.
        spool_directory again;
        testing::internal::CaptureStderr();
        // The empty stderr matters as much as the result: a number still held would not go by in
        // silence.
        ASSERT_TRUE(said(reset_spool_directory(log_target(), 7, again, dir)));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // The end of the block released job 9 through `moved` and job 7 through `again`. Jobs 8 and 78
    // still run, so their files remain beside the lock file.
    EXPECT_EQ(names_in(t.path), (std::vector<std::string>{".lock", "78_1_gs.pbm", "8_1_gs.pbm"}));
}
