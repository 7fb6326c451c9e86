// Job setup on the real binary: arguments, options, PPD, collation,
// copies and job numbers, the raster file argument, empty input, SIGTERM
// during setup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "filter/job_setup.h"
#include "tests/support/filter_run.h"
#include "tests/support/job_oracle.h"
#include "tests/support/raster_fixture.h"
#include "tests/support/record_labels.h"
#include "tests/support/stream_reader.h"

using namespace zovozezuv::test;

namespace {

// The smallest job most tests here need: a raster stream of a single page, 64 pixels wide and 40
// high. It is built once during static initialization and never changed, so every test sees the
// same bytes.
const std::string one_page = raster_stream({make_page(64, 40, 1)});

// Builds the bytes a job's output must begin with: a 16-byte tag, the length of params as four
// bytes with the lowest first, then params itself. For "PageSize=A4 copies=1 jobId=805" the length
// is 30, written 1e 00 00 00, and the whole record takes 50 bytes.
std::string job_record_of(const std::string& params) {
    // The explicit length of 16 keeps the four NULs after the 12 visible characters; without it
    // the string would end at the first NUL and the length field would move.
    std::string s("qz7341_param\0\0\0\0", 16);
    const auto n = static_cast<std::uint32_t>(params.size());
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(n >> (8 * i)));
    return s + params;
}

}  // namespace

// Accepted calls have five arguments, or six with a file, so 0, 4 and 7 lie outside that range on
// both sides. The PPD and the raster given are usable, which leaves the count as the only reason
// to refuse.
TEST(JobSetup, WrongArgumentCountsAreRefusedBeforeAnythingElse) {
    struct stat before {};
    const bool had_spool = stat("/tmp/marisdal", &before) == 0;
    for (std::size_t n : {0u, 4u, 7u}) {
        filter_call call;
        for (std::size_t i = 0; i < n; ++i) call.args.push_back("a" + std::to_string(i));
        call.ppd = fixture_path("duplex.ppd");
        call.input = one_page;
        filter_result r = run_filter(call);
        EXPECT_EQ(r.status, 1) << n;
        EXPECT_TRUE(r.out.empty());
        // The log is compared whole, not searched: one echo line for each argument, argv[0]
        // included, then the usage line. Any other message, such as one from the PPD or the spool,
        // would fail the test.
        std::string want = "DEBUG: velmor_corvantel argv[0]=" + filter_path() + " \n";
        for (std::size_t i = 0; i < n; ++i)
            want += "DEBUG: velmor_corvantel argv[" + std::to_string(i + 1) + "]=a" + std::to_string(i) + " \n";
        want += "Usage: " + filter_path() + " job user title copies options [file]\n";
        EXPECT_EQ(r.err, want);
    }
    // The spool directory must be left as it was: still absent if it was absent, and otherwise the
    // same inode. A directory removed and made again would normally show another inode number.
    struct stat after {};
    ASSERT_EQ(had_spool, stat("/tmp/marisdal", &after) == 0);
    if (had_spool) {
        EXPECT_EQ(before.st_ino, after.st_ino);
    }
}

// Runs the job with PPD paths that can't give a usable PPD. Each must end with status 1, no output
// and the same error line, logged after the collate line, so the options are searched for
// collation before the PPD is opened.
TEST(JobSetup, MissingOrBrokenPpdEndsWithStatusOne) {
    for (std::string ppd : {std::string(), fixture_path("broken.ppd"), fixture_path("no-such.ppd"), fixture_path("")}) {
        filter_call call = job_call("801", "1", "Collate=True PageSize=A4", one_page, "");
        call.ppd = ppd;
        filter_result r = run_filter(call);
        EXPECT_EQ(r.status, 1) << ppd;
        EXPECT_TRUE(r.out.empty());
        const auto collate = r.err.find("DEBUG: collate is 1\n");
        const auto error = r.err.find("ERROR: Unable to open PPD file!\n");
        ASSERT_NE(error, std::string::npos) << r.err;
        // This also proves that the collate line is there: if it were missing, collate would be
        // npos, the largest value, and the comparison would fail.
        EXPECT_LT(collate, error);
        EXPECT_EQ(r.err.find("PageSize"), r.err.find("PageSize=A4"));  // no option line
    }
}

// Each spelling is run as a job with no input, which is enough because the collate lines are
// logged during setup. Where both forms are given the later one wins: "Collate noCollate" gives 0,
// and the reverse order gives 1. A longer word that merely contains Collate does not count.
TEST(JobSetup, CollateFollowsHowCupsSpellsIt) {
    struct spelling {
        const char* options;
        int collate;
        // A nullptr means that neither found line may appear, which tells a default of 0 from a 0
        // that an option asked for.
        const char* found;  // the found line, or nullptr
    };
    const spelling table[] = {
        {"", 0, nullptr},
        {"PageSize=A4", 0, nullptr},
        {"Collate", 1, "collate"},
        {"collate", 1, "collate"},
        {"Collate=True", 1, "collate"},
        {"collate=true", 1, "collate"},
        {"Collate=False", 0, "nocollate"},
        {"collate=false", 0, "nocollate"},
        {"noCollate", 0, "nocollate"},
        {"nocollate", 0, "nocollate"},
        {"Collate noCollate", 0, "nocollate"},
        {"noCollate Collate", 1, "collate"},
        {"multiple-document-handling=separate-documents-collated-copies", 1, "collate"},
        {"multiple-document-handling=separate-documents-uncollated-copies", 0, "nocollate"},
        // One document of all the files: pdftopdf makes its copies collated.
        {"multiple-document-handling=single-document", 1, "collate"},
        {"multiple-document-handling=single-document-new-sheet", 1, "collate"},
        {"finishings=3 number-up=1 collate job-uuid=urn:uuid:x", 1, "collate"},
        {"MyCollateThing=1", 0, nullptr},
    };
    for (const auto& s : table) {
        filter_result r = run_filter(job_call("802", "2", s.options, ""));
        SCOPED_TRACE(s.options);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("DEBUG: collate is " + std::to_string(s.collate) + "\n"), std::string::npos) << r.err;
        const bool yes = r.err.find("DEBUG: option collate found\n") != std::string::npos;
        const bool no = r.err.find("DEBUG: option nocollate found\n") != std::string::npos;
        // The pointer is tested first because making a std::string from a null pointer is
        // undefined. With nullptr both expectations become false.
        EXPECT_EQ(yes, s.found && std::string(s.found) == "collate");
        EXPECT_EQ(no, s.found && std::string(s.found) == "nocollate");
    }
}

// Both tumble and no-tumble give 1, so the logged value only tells whether duplex is on, not which
// edge is bound. With duplex.ppd and no option the result is 0, while noduplex.ppd gives 1 without
// any option, so a changed PPD fixture changes what this table expects.
TEST(JobSetup, DuplexComesFromThePpdMarking) {
    struct row {
        const char* ppd;
        const char* options;
        int duplex;
    };
    const row table[] = {
        {"duplex.ppd", "", 0},
        {"duplex.ppd", "Duplex=None", 0},
        {"duplex.ppd", "Duplex=DuplexNoTumble", 1},
        {"duplex.ppd", "Duplex=DuplexTumble", 1},
        {"noduplex.ppd", "", 1},
    };
    for (const auto& t : table) {
        filter_result r = run_filter(job_call("803", "1", t.options, "", t.ppd));
        EXPECT_NE(r.err.find("DEBUG: duplex is " + std::to_string(t.duplex) + " \n"), std::string::npos)
            << t.ppd << " " << t.options;
    }
}

// The job text has two uses that must stay apart: jobId in the parameters keeps it as given, while
// the spool file name uses its converted number. "0042" thus gives jobId=0042 but the file
// 42_1_gs.pbm. The parameters say copies=1 whatever the copies argument is, and a count of 0 or
// below still succeeds and spools page 1.
TEST(JobSetup, CopiesAndJobTextsAreConvertedLikeAtoi) {
    struct row {
        const char* job;
        const char* copies;
        int copies_value;
        const char* pbm;  // first page's spool file
    };
    // For " +2x" the blank and the sign are accepted and the conversion stops at x, giving 2. For
    // 99999999999, taking away 23 times 4294967296 leaves 1215752191; for 4294967298 one such step
    // leaves 2.
    const row table[] = {
        {"abc", "abc", 0, "0_1_gs.pbm"},
        {"-3", "-3", -3, "-3_1_gs.pbm"},
        {"0042", "3", 3, "42_1_gs.pbm"},
        {"57", " +2x", 2, "57_1_gs.pbm"},
        {"99999999999", "4294967298", 2, "1215752191_1_gs.pbm"},  // beyond 32 bits: the low bits
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.job);
        filter_result r = run_filter(job_call(t.job, t.copies, "PageSize=A4", one_page));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("DEBUG: input copies is " + std::to_string(t.copies_value) + " \n"), std::string::npos);
        const std::string params = std::string("PageSize=A4 copies=1 jobId=") + t.job;
        // The 20 bytes before the parameters are the 16-byte tag and the 4-byte length. Only the
        // start of the output is compared, since the page records follow it.
        EXPECT_EQ(r.out.substr(0, 20 + params.size()), job_record_of(params));
        EXPECT_NE(r.err.find("DEBUG: job_params=" + params + " \n"), std::string::npos);
        EXPECT_NE(r.err.find("DEBUG: job_params_size=" + std::to_string(params.size()) + " \n"), std::string::npos);
        EXPECT_NE(r.err.find(std::string(" /tmp/marisdal/") + t.pbm + " "), std::string::npos) << r.err;
    }
}

// 2147483648 has only the top bit of 32 set and so becomes the lowest int, while -2147483649 has
// all but that bit set and becomes 2147483647. The 20-digit values saturate first: the low half of
// the largest long is all ones, which is -1, and that of the smallest is 0.
TEST(JobSetup, Atoi32MatchesGlibcAtoi) {
    // Beyond 32 bits glibc's atoi keeps the low bits of the saturated long.
    const struct {
        const char* text;
        std::int32_t value;
    } table[] = {
        {"0", 0},
        {"17", 17},
        {"-17", -17},
        {"  42abc", 42},
        {"+8", 8},
        {"2147483647", 2147483647},
        {"2147483648", -2147483647 - 1},
        {"-2147483649", 2147483647},
        {"4294967298", 2},
        {"99999999999999999999", -1},
        {"-99999999999999999999", 0},
        {"", 0},
        {"x1", 0},
    };
    for (const auto& t : table) {
        EXPECT_EQ(zovozezuv::atoi32(t.text), t.value) << t.text;
        // The second check compares with the atoi of the machine the test runs on, so the overflow
        // rows depend on glibc and a 64-bit long.
        EXPECT_EQ(zovozezuv::atoi32(t.text), std::atoi(t.text)) << t.text;
    }
}

// A leftover page file under the same job number is planted first. It must be gone afterwards
// although the job prints nothing, so the spool is cleared during setup and not when a first page
// arrives; the directory itself must exist at the end.
TEST(JobSetup, EmptyInputResetsTheSpoolAndWritesNothing) {
    std::filesystem::create_directories("/tmp/marisdal");
    { std::FILE* f = std::fopen("/tmp/marisdal/804_9_gs.pbm", "w"); std::fclose(f); }
    filter_result r = run_filter(job_call("804", "1", "", ""));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.empty());
    const std::string tail = "DEBUG: First page header is null \n";
    // Guards the subtraction below: with a log shorter than the tail it would wrap around and
    // substr would throw instead of reporting a failure.
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    EXPECT_FALSE(std::filesystem::exists("/tmp/marisdal/804_9_gs.pbm"));
    EXPECT_TRUE(std::filesystem::is_directory("/tmp/marisdal"));
}

TEST(JobSetup, RasterStreamWithoutPagesIsAnEmptyJob) {
    // libcups's writer opens a stream with its sync word even when no page follows.
    for (cups_mode_t mode : {CUPS_RASTER_WRITE, CUPS_RASTER_WRITE_COMPRESSED}) {
        const std::string no_pages = raster_stream({}, mode);
        // Confirms the premise of the test: the stream is just the 4-byte sync word, so the filter
        // gets some input but no page header.
        ASSERT_EQ(no_pages.size(), 4u);
        filter_result r = run_filter(job_call("806", "1", "", no_pages));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos);
        EXPECT_NE(r.err.find("DEBUG: First page header is null \n"), std::string::npos);
    }
}

// With empty options the separating blank stays in front, so the parameters are 19 bytes long;
// with the 20 bytes of tag and length that makes the 39 compared here.
TEST(JobSetup, EmptyOptionsGiveParamsThatStartWithTheBlank) {
    filter_result r = run_filter(job_call("123", "1", "", one_page));
    EXPECT_EQ(r.out.substr(0, 39), job_record_of(" copies=1 jobId=123"));
}

TEST(JobSetup, SigtermDuringSetupLeavesTheJobRecordAlone) {
    // The PPD is a FIFO: the filter's setup waits in its open until the
    // test writes the PPD, so the signal lands inside the setup, with the
    // job's raster already there.
    char dir[] = "/tmp/zz-ppd-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/job.ppd";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ifstream ppd_file(fixture_path("duplex.ppd"), std::ios::binary);
    const std::string ppd((std::istreambuf_iterator<char>(ppd_file)), std::istreambuf_iterator<char>());
    filter_call call = job_call("805", "1", "PageSize=A4", "");
    call.ppd = fifo;
    filter_process p(call);
    p.write_input(one_page);
    // The collate line comes before the PPD is opened, so once it is seen the filter is at or just
    // before the blocking open.
    ASSERT_TRUE(p.wait_for_log("DEBUG: collate is 0\n"));
    p.send_signal(SIGTERM);
    // The PPD is released only after the signal has been logged; otherwise setup could finish and
    // the page start before the signal takes effect.
    ASSERT_TRUE(p.wait_for_log("SIGTERM"));
    {
        // Opening the FIFO for writing waits until the filter has it open for reading. The
        // temporary stream closes at the end of the statement, which gives the filter the end of
        // its PPD.
        std::ofstream(fifo, std::ios::binary) << ppd;
    }
    filter_result r = p.finish();
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.status, 0);
    // Setup still completes and writes the job record, but no page record may follow, so the
    // output is compared whole.
    EXPECT_EQ(r.out, job_record_of("PageSize=A4 copies=1 jobId=805"));
    EXPECT_EQ(r.err.find("INFO: Printing page"), std::string::npos);
    EXPECT_NE(r.err.find("DEBUG: \xe6\x8d\x95\xe8\x8e\xb7SIGTERM\xe4\xbf\xa1\xe5\x8f\xb7,\xe7\xbb\x88\xe6\xad\xa2\xe4\xb8\xad\n"),
              std::string::npos);
}

TEST(JobInput, RasterFileArgumentIsReadInPlaceOfStandardInput) {
    // As cupsd starts the first filter of a chain: the document's path as
    // argv[6], nothing on standard input. The name is never given to a
    // shell.
    const auto pages = numbered_pages(3);
    const std::string raster = raster_stream(pages);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zz-input-test";
    std::filesystem::create_directories(dir);
    // The same job fed through standard input serves as the reference: a file argument must not
    // change a single output byte.
    const filter_result from_stdin = run_filter(job_call("807", "2", "Duplex=None", raster));
    ASSERT_EQ(from_stdin.status, 0);
    for (const char* name : {"doc.ras", "a b; touch x $(touch y) `touch z`.ras"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path file = dir / name;
        std::ofstream(file, std::ios::binary) << raster;
        // Standard input carries text that is no raster, so a filter that read it instead of the
        // file could not produce the reference output.
        filter_call call = job_call("807", "2", "Duplex=None", "not a raster");
        call.args.push_back(file.string());
        filter_result r = run_filter(call);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, from_stdin.out);
        EXPECT_EQ(describe_records(parse_stream(r.out), pages), expected_records(3, 2, false, false));
        std::filesystem::remove(file);
    }
    // Each raster was removed inside the loop, so anything still here would have been left by a
    // run of the filter.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

// Each job also gets a good page on standard input. The empty output therefore shows that a bad
// file argument never makes the filter fall back to that page.
TEST(JobInput, FileThatCantBeOpenedOrReadIsAnError) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zz-input-errors";
    std::filesystem::create_directories(dir);
    // Other users must be able to pass through the directory, so that the locked file is refused
    // for its own mode and not for its parent's.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    std::ofstream(dir / "locked.ras", std::ios::binary) << one_page;
    // The mode is set after the content is written, and it leaves reading to the owner alone.
    std::filesystem::permissions(dir / "locked.ras", std::filesystem::perms::owner_read);
    std::ofstream(dir / "empty.ras").close();
    std::ofstream(dir / "garbage.ras") << std::string(3000, 'x');
    struct row {
        std::string file;
        // Root passes file permission checks, so the locked file is refused only when the filter
        // runs as another user.
        bool as_nobody;
        int status;
        std::string error;  // the ERROR line, or "" for none
    };
    const std::string d = dir.string();
    // A directory can be opened for reading and fails only at the read, so its error line is the
    // "can't be read" one and not the "can't be opened" one.
    const row table[] = {
        {d + "/missing.ras", false, 1,
         "ERROR: The job's raster file " + d + "/missing.ras can't be opened: No such file or directory\n"},
        {d, false, 1, "ERROR: The job's raster can't be read from " + d + ": Is a directory\n"},
        {d + "/locked.ras", true, 1,
         "ERROR: The job's raster file " + d + "/locked.ras can't be opened: Permission denied\n"},
        {d + "/garbage.ras", false, 1, "ERROR: The job's input is not a CUPS raster stream with a page\n"},
        // No byte at all is a job without pages, as on standard input.
        {d + "/empty.ras", false, 0, ""},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.file);
        if (t.as_nobody && geteuid() != 0) continue;  // only root can run it as another user
        filter_call call = job_call("808", "1", "Duplex=None", one_page);
        call.args.push_back(t.file);
        call.as_nobody = t.as_nobody;
        filter_result r = run_filter(call);
        EXPECT_EQ(r.status, t.status);
        EXPECT_TRUE(r.out.empty());
        if (t.error.empty()) {
            EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
        } else {
            // Exactly one error line is wanted, so a failed open must not be followed by a second
            // complaint about missing raster data.
            EXPECT_EQ(count_of(r.err, "ERROR: "), 1) << r.err;
            EXPECT_NE(r.err.find(t.error), std::string::npos) << r.err;
        }
    }
    std::filesystem::remove_all(dir);
}
