// Hostile and broken input, faults and load: every case ends in a complete
// job or a clear "ERROR: " line with a non-zero status, never a crash, a
// hang or a record cut short.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/filter_run.h"
#include "tests/support/job_oracle.h"
#include "tests/support/raster_fixture.h"
#include "tests/support/record_labels.h"
#include "tests/support/stream_reader.h"

using namespace zovozezuv::test;
namespace fs = std::filesystem;

namespace {

// Two small pages of 8 bytes per line, 320 bytes of pixels each. The seeds differ so that
// describe_records can tell one page from the other in the output.
std::vector<raster_page> two_pages() { return {make_page(64, 40, 1), make_page(64, 40, 2)}; }

// A stream a printer can walk: records whole, numbered 1, 2, 3, flags 0/1,
// lastpage only on the last record.
void expect_well_formed(const filter_result& r, bool cancelled = false) {
    parsed_stream s = parse_stream(r.out);
    // ASSERT_TRUE leaves only this helper, not the test that called it, so a caller that goes on
    // to use the stream has to parse and check it itself. Output without records passes, which the
    // truncation test relies on for cuts before the first page.
    ASSERT_TRUE(s.ok) << s.error;
    for (std::size_t i = 0; i < s.records.size(); ++i) {
        const page_record& rec = s.records[i];
        EXPECT_EQ(rec.pageno, static_cast<int>(i) + 1);
        EXPECT_TRUE(rec.firstpage == 0 || rec.firstpage == 1);
        // The conditional applies to the whole && expression. Of four records only the one at i =
        // 3 must carry 1, and with cancelled set every record must carry 0.
        EXPECT_EQ(rec.lastpage, !cancelled && i + 1 == s.records.size() ? 1 : 0) << "record " << i + 1;
    }
}

// Any status from 128 up counts as death by a signal here, so the tests that expect status 255
// check status and errors themselves instead of calling this.
void expect_clean_end(const filter_result& r) {
    EXPECT_LT(r.status, 128) << "killed by a signal";
    // UBSan by default reports a "runtime error" and lets the program run on, so the exit status
    // alone would not show it.
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos);
    if (r.status != 0) {
        EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
    }
}

// Overwrites sizeof(T) bytes in place, in host byte order. T is deduced from the value, so the
// caller must pass the type of the header field (unsigned for the cups fields patched here). A
// wider type would spill into the next field. There is no bounds check: header_at must be the
// start of a whole header.
template <typename T>
void patch(std::string& raster, std::size_t header_at, std::size_t field, T value) {
    std::memcpy(raster.data() + header_at + field, &value, sizeof value);
}

// Works as an offset into the raster text because an uncompressed stream holds the header struct
// as it lies in memory. Page 1's header starts at byte 4, after the sync word.
#define FIELD(name) offsetof(cups_page_header2_t, name)

}  // namespace

// Cuts a two-page stream at chosen lengths and runs a two-copy simplex job on each. What is
// expected depends only on where the cut falls: before page 1's pixels, inside page 2's header, or
// anywhere else.
TEST(HostileRaster, EveryTruncationEndsCleanly) {
    auto pages = two_pages();
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    std::vector<std::size_t> cuts;
    // One byte either side of each boundary catches off-by-one reads. Page 1's header - 1 falls
    // inside the sync word, and the last page's end leaves the stream whole.
    for (const auto& o : at) {
        for (std::size_t c : {o.header - 1, o.header, o.header + 1, o.pixels - 1, o.pixels, o.pixels + 1, o.end - 1, o.end})
            cuts.push_back(c);
    }
    // The stride adds cuts in the middle of headers and pixels, and starts at 0, the empty input.
    for (std::size_t c = 0; c < raster.size(); c += 53) cuts.push_back(c);
    for (std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        filter_result r = run_filter(job_call("611", "2", "Duplex=None", raster.substr(0, cut)));
        expect_clean_end(r);
        expect_well_formed(r);
        if (cut < at[0].pixels) {
            // No page: an empty job (nothing, or the sync word alone) is
            // done, a broken one is an error.
            EXPECT_EQ(r.status, cut == 0 || cut == 4 ? 0 : 1);
            EXPECT_TRUE(r.out.empty());
        } else if (cut > at[1].header && cut < at[1].pixels) {
            // A cut inside page 2's header: page 1 goes out whole, as the
            // job's last page, then the job fails on the unreadable rest.
            EXPECT_EQ(r.status, 1);
            // Each label reads page(firstpage,lastpage,pageno). Here page 1 goes out twice, as
            // records 1 and 2, and only the second copy carries the lastpage flag.
            EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,0,1) P1(1,1,2)");
            EXPECT_EQ(count_of(r.err, "ERROR: "), 1) << r.err;
            EXPECT_NE(r.err.find("ERROR: Page 2: its raster header can't be read"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 0);
            // Once its header is whole, a page counts even if its pixels are cut short or absent,
            // and the status stays 0. Two copies make 2 records for one page and 4 for two.
            EXPECT_EQ(parse_stream(r.out).records.size(), cut >= at[1].pixels ? 4u : 2u);
        }
    }
}

TEST(HostileRaster, GarbageIsNoRaster) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    std::string noise(5000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    const std::string good = raster_stream(two_pages());
    // The inputs fail at different depths: no sync word at all, a sync word spelled in either
    // version with noise for a header, and a sync word as this host writes it followed by a full
    // 1796-byte header of 0xff.
    const std::string inputs[] = {noise, std::string(4000, '\0'), "RaS3" + noise, "RaS2" + noise,
                                  good.substr(0, 4) + std::string(1796, '\xff') + noise};
    for (const auto& input : inputs) {
        filter_result r = run_filter(job_call("612", "1", "Duplex=None", input));
        expect_clean_end(r);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("ERROR: The job's input is not a CUPS raster stream with a page\n"), std::string::npos);
    }
}

// Only the header of a good 64 x 40 page is changed and its 320 bytes of pixels stay, so the
// refusal has to come from the header's numbers. Each row names the exact error line.
TEST(HostileRaster, AbsurdGeometryIsRefusedBeforeAnyAllocation) {
    const std::string good = raster_stream({make_page(64, 40, 1)});
    struct geometry {
        const char* name;
        unsigned width, height, bytes_per_line;
        const char* error;  // the whole error line
    };
    // Except in the mismatch row, bytes per line is width / 8, so that check passes and another
    // one must refuse the page. In the wrapping row 32768 * 131074 is 4295032832, which is 65536
    // in 32 bits and would slip under the 536870912 limit; the product has to be taken in 64 bits.
    // The row before it leaves 2147483648 in 32 bits, still over the limit. Its width of 262144
    // passes the side limit, while 300000 doesn't.
    const geometry table[] = {
        {"width near 2^31", 0x7ffffff8u, 40, 0x0fffffffu,
         "ERROR: Page 1 of 2147483640 x 40 pixels with 268435455 bytes per line is not a usable bitmap (longer than "
         "any sheet)\n"},
        {"byte count past 4 GiB, still past the limit in 32 bits", 0x40000u, 0x30000u, 0x8000u,
         "ERROR: Page 1 needs 6442450944 bytes of bitmap, more than the 536870912 bytes the filter holds for one "
         "page\n"},
        {"bytes per line times height wraps to 64 KiB in 32 bits", 0x40000u, 0x20002u, 0x8000u,
         "ERROR: Page 1 needs 4295032832 bytes of bitmap, more than the 536870912 bytes the filter holds for one "
         "page\n"},
        {"bytes per line not matching the width", 64, 40, 9,
         "ERROR: Page 1 of 64 x 40 pixels with 9 bytes per line is not a usable bitmap (bytes per line don't match "
         "the width)\n"},
        {"height past the longest sheet", 64, 0x7fffffffu, 8,
         "ERROR: Page 1 of 64 x 2147483647 pixels with 8 bytes per line is not a usable bitmap (longer than any "
         "sheet)\n"},
        // Narrow and long: few bytes, but each side is bounded on its own.
        {"8 pixels wide and 300000 rows high", 8, 300000, 1,
         "ERROR: Page 1 of 8 x 300000 pixels with 1 bytes per line is not a usable bitmap (longer than any "
         "sheet)\n"},
        {"300000 pixels wide and 8 rows high", 300000, 8, 37500,
         "ERROR: Page 1 of 300000 x 8 pixels with 37500 bytes per line is not a usable bitmap (longer than any "
         "sheet)\n"},
    };
    for (const auto& g : table) {
        SCOPED_TRACE(g.name);
        std::string raster = good;
        patch(raster, 4, FIELD(cupsWidth), g.width);
        patch(raster, 4, FIELD(cupsHeight), g.height);
        patch(raster, 4, FIELD(cupsBytesPerLine), g.bytes_per_line);
        filter_call call = job_call("613", "1", "Duplex=None", raster);
        call.measure_rss = true;
        filter_result r = run_filter(call);
        // 64 MiB is far below the gigabytes some rows ask for, so a buffer of that size that was
        // filled would show.
        EXPECT_LT(r.max_rss_kb, 64 * 1024);
        expect_clean_end(r);
        EXPECT_TRUE(r.out.empty());
        // A large request that fails adds nothing to the resident size, so the bound above can't
        // see it; the log is searched for it instead.
        EXPECT_EQ(r.err.find("no memory"), std::string::npos);
        // libcups hands each of these headers over: the filter refuses the page.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(count_of(r.err, "ERROR: "), 1) << r.err;
        EXPECT_NE(r.err.find(g.error), std::string::npos) << r.err;
    }
}

// Page 2's height is zeroed while its pixels stay in the stream. Page 1 must still carry lastpage
// 1, so the filter can't send a page's final record before it has tried to read the next header.
TEST(HostileRaster, ZeroRowsAfterTheFirstPageEndTheJobThere) {
    auto pages = two_pages();
    std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    patch(raster, at[1].header, FIELD(cupsHeight), 0u);
    filter_result r = run_filter(job_call("614", "1", "Duplex=None", raster));
    expect_clean_end(r);
    expect_well_formed(r);
    EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,1,1)");
}

// The gray page keeps its fields in step: 64 pixels of 8 bits are 64 bytes per line, and 40 rows
// make 2560 bytes. The bit depth is then the only thing to refuse.
TEST(HostileRaster, PagesThatAreNotOneBitAreRefused) {
    raster_page gray = make_page(64, 40, 3);
    gray.bits_per_pixel = 8;
    gray.bytes_per_line = 64;
    gray.rows.assign(64 * 40, 0x80);
    // As the first page: nothing is sent, status 1.
    filter_result first = run_filter(job_call("615", "1", "Duplex=None", raster_stream({gray})));
    EXPECT_EQ(first.status, 1);
    EXPECT_TRUE(first.out.empty());
    EXPECT_NE(first.err.find("ERROR: Page 1 has 8 bits per pixel"), std::string::npos) << first.err;
    // As a later page: the pages before it go out as a complete stream,
    // the page in hand as the last (in duplex with its blank back page),
    // status 255.
    auto pages = std::vector<raster_page>{make_page(64, 40, 1), gray};
    const raster_page blank = blank_page(64, 40);
    const struct {
        const char* options;
        const char* records;
    } cases[] = {
        {"Duplex=None", "P1(1,0,1) P1(1,1,2)"},
        {"Duplex=DuplexNoTumble", "P1(1,0,1) B(0,0,2) P1(1,0,3) B(0,1,4)"},
    };
    // With two copies, simplex sends page 1 twice. Duplex gives each copy a blank back, so the
    // same page makes four records and the lastpage flag lands on the second blank.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        filter_result later = run_filter(job_call("615", "2", c.options, raster_stream(pages)));
        EXPECT_EQ(later.status, 255);
        EXPECT_EQ(count_of(later.err, "ERROR: "), 1) << later.err;
        EXPECT_NE(later.err.find("ERROR: Page 2 has 8 bits per pixel"), std::string::npos);
        parsed_stream s = parse_stream(later.out);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(describe_records(s, pages, &blank), c.records);
        // Page 2's pixels are never taken in (in duplex its number goes
        // to the blank back page).
        if (std::string(c.options) == "Duplex=None") {
            // The path is built from the job number and the page number. Another test that spools
            // a second page under job 615 could leave this file behind and make the check fail.
            EXPECT_FALSE(fs::exists("/tmp/marisdal/615_2_gs.pbm"));
        }
    }
}

TEST(HostileRaster, UnreadableLaterHeaderEndsTheJobAfterTheGoodPages) {
    // Page 2's header is one libcups refuses to read while its bytes are
    // still there: the pages before it form a complete stream, then one
    // error names page 2, and the job fails.
    const raster_page blank = blank_page(64, 40);
    const struct {
        const char* what;
        std::size_t field;
        unsigned value;
    } faults[] = {
        {"no bits per colour", FIELD(cupsBitsPerColor), 0},
        {"height 0", FIELD(cupsHeight), 0},
        {"no bytes per line", FIELD(cupsBytesPerLine), 0},
    };
    // Each fault runs in simplex and duplex from a freshly built raster, so no patch carries over
    // into the next case.
    for (const auto& f : faults) {
        for (const char* options : {"Duplex=None", "Duplex=DuplexNoTumble"}) {
            SCOPED_TRACE(testing::Message() << f.what << ", " << options);
            auto pages = std::vector<raster_page>{make_page(64, 40, 1), make_page(64, 40, 2)};
            std::string raster = raster_stream(pages);
            const auto at = ras3_offsets(pages);
            std::memcpy(&raster[at[1].header + f.field], &f.value, sizeof f.value);
            filter_result r = run_filter(job_call("617", "1", options, raster));
            expect_clean_end(r);
            // A header that can't be read ends with 1, while a header that reads well but
            // describes an 8-bit page ends with 255 in the test above. The two cases must not be
            // merged.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(count_of(r.err, "ERROR: "), 1) << r.err;
            EXPECT_NE(r.err.find("ERROR: Page 2: its raster header can't be read"), std::string::npos) << r.err;
            parsed_stream s = parse_stream(r.out);
            ASSERT_TRUE(s.ok) << s.error;
            EXPECT_EQ(describe_records(s, pages, &blank),
                      std::string(options) == "Duplex=None" ? "P1(1,1,1)" : "P1(1,0,1) B(0,1,2)");
        }
    }
}

// The three pages need two sheets in duplex, the third page with a blank back: 4 sides, and 8
// records for two copies. Both runs use job number 616 because the number is part of the job
// parameters in the stream, and different numbers would make the outputs differ.
TEST(HostileRaster, CompressedAndUncompressedStreamsGiveTheSameRecords) {
    std::vector<raster_page> pages = {make_page(203, 150, 1), noise_page(96, 300, 2), blank_page(64, 64)};
    filter_result ras3 = run_filter(job_call("616", "2", "Duplex=DuplexNoTumble", raster_stream(pages, CUPS_RASTER_WRITE)));
    filter_result ras2 =
        run_filter(job_call("616", "2", "Duplex=DuplexNoTumble", raster_stream(pages, CUPS_RASTER_WRITE_COMPRESSED)));
    ASSERT_EQ(ras3.status, 0);
    ASSERT_EQ(ras2.status, 0);
    EXPECT_EQ(ras2.out, ras3.out);
    EXPECT_EQ(parse_stream(ras3.out).records.size(), 8u);
}

TEST(HostileArguments, NumbersOutOfRangeAndAHugeOptionsArgument) {
    const std::string raster = raster_stream({make_page(64, 40, 1)});
    // Beyond 32 bits: converted as atoi does on this system, without
    // undefined behaviour; a huge copy count that wraps negative prints once.
    filter_result big = run_filter(job_call("99999999999999999999", "-99999999999999999999", "Duplex=None", raster));
    EXPECT_EQ(big.status, 0);
    expect_well_formed(big);
    // The lowest 32-bit count, however it is spelled, is a count below one:
    // one copy, simplex or duplex.
    for (const char* copies : {"2147483648", "-2147483648"}) {
        // 2147483648 is 2^31 and wraps to -2147483648, so both spellings must log the same count.
        // That value has no positive counterpart in 32 bits, so negating it or subtracting one
        // from it would overflow.
        for (const char* duplex : {"Duplex=None", "Duplex=DuplexNoTumble"}) {
            SCOPED_TRACE(testing::Message() << copies << " " << duplex);
            filter_result lowest = run_filter(job_call("618", copies, duplex, raster));
            EXPECT_EQ(lowest.status, 0);
            EXPECT_NE(lowest.err.find("DEBUG: input copies is -2147483648 \n"), std::string::npos);
            EXPECT_EQ(parse_stream(lowest.out).records.size(), std::string(duplex) == "Duplex=None" ? 1u : 2u);
        }
    }

    // Each option is named after the length so far: "Duplex=None" has 11 characters, so the first
    // one added is opt11 and the next opt23. Names never repeat, and 100 KiB stays under the 128
    // KiB that Linux allows for a single argument.
    std::string options = "Duplex=None";
    while (options.size() < 100 * 1024) options += " opt" + std::to_string(options.size()) + "=value";
    filter_result huge = run_filter(job_call("617", "1", options, raster));
    EXPECT_EQ(huge.status, 0);
    parsed_stream s = parse_stream(huge.out);
    ASSERT_TRUE(s.ok);
    // The comparison covers the whole string, so options that were shortened or reordered anywhere
    // would fail it.
    EXPECT_EQ(s.job_params, options + " copies=1 jobId=617");
    EXPECT_EQ(s.records.size(), 1u);
}

TEST(HostileArguments, PpdThatCantBeRead) {
    const fs::path dir = fs::temp_directory_path() / "zz-ppd-test";
    fs::create_directories(dir);
    std::ofstream(dir / "empty.ppd").close();
    // The copy is a valid PPD, so the permissions set next are the only reason it can't be opened.
    fs::copy_file(fixture_path("duplex.ppd"), dir / "locked.ppd", fs::copy_options::overwrite_existing);
    fs::permissions(dir / "locked.ppd", fs::perms::owner_write);
    // The directory must stay open to other users. Otherwise the run as nobody would fail on the
    // directory and never reach the locked file.
    fs::permissions(dir, fs::perms(0755));
    struct row {
        std::string ppd;
        bool as_nobody;
    };
    // Root can read a file whatever its mode, so the locked file is tried as nobody when the suite
    // runs as root. Any other user owns the file and is stopped by its write-only mode.
    const row table[] = {{(dir / "empty.ppd").string(), false},
                         {dir.string(), false},
                         {(dir / "missing.ppd").string(), false},
                         {(dir / "locked.ppd").string(), geteuid() == 0}};
    for (const auto& t : table) {
        SCOPED_TRACE(t.ppd);
        filter_call call = job_call("618", "1", "", raster_stream({make_page(64, 40, 1)}), "");
        call.ppd = t.ppd;
        call.as_nobody = t.as_nobody;
        filter_result r = run_filter(call);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("ERROR: Unable to open PPD file!\n"), std::string::npos);
    }
    fs::remove_all(dir);
}

TEST(SpoolPath, OwnDirectoryOpenToAllIsMadePrivateAgain) {
    // The spool path is fixed and shared by the filter runs, so tests that remove or replace it
    // must not run at the same time as other tests that start the filter.
    fs::remove_all("/tmp/marisdal");
    fs::create_directory("/tmp/marisdal");
    // The mode is set in a separate step because the umask would take bits away from the one given
    // at creation.
    fs::permissions("/tmp/marisdal", fs::perms(0777));
    filter_result r = run_filter(job_call("619", "1", "Duplex=None", raster_stream({make_page(64, 40, 1)})));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fs::status("/tmp/marisdal").permissions() & fs::perms::all, fs::perms(0700));
}

TEST(SpoolPath, LinkToAnotherUsersDirectoryIsNeverWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's directory";
    fs::remove_all("/tmp/marisdal");
    const fs::path theirs = fs::temp_directory_path() / "zz-theirs";
    fs::remove_all(theirs);
    fs::create_directory(theirs);
    // The file has the name that job 619 uses for page 1's spool file, so a filter that followed
    // the link would overwrite it.
    std::ofstream(theirs / "619_1_gs.pbm") << "theirs";
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(theirs, "/tmp/marisdal");
    const auto pages = std::vector<raster_page>{make_page(64, 40, 1)};
    filter_result r = run_filter(job_call("619", "1", "Duplex=None", raster_stream(pages)));
    // A link in place of the spool directory costs a warning, not the job: the page must still
    // come out whole.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,1,1)");
    EXPECT_NE(r.err.find("WARNING: Spool directory /tmp/marisdal is a symbolic link"), std::string::npos);
    std::ifstream in(theirs / "619_1_gs.pbm");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "theirs");
    // Removes the link itself, not the directory behind it, so later tests don't find the link at
    // the spool path.
    fs::remove("/tmp/marisdal");
    fs::remove_all(theirs);
}

TEST(SpoolPath, FullSpoolFilesystemEndsTheJobAtThePageThatDoesNotFit) {
    // Page 1 fits, page 2 does not.
    std::vector<raster_page> pages = {make_page(64, 40, 1), noise_page(1024, 1024, 2)};
    filter_call call = job_call("620", "2", "Duplex=None", raster_stream(pages));
    bool mounted = false;
    fs::remove_all("/tmp/marisdal");
    fs::create_directory("/tmp/marisdal");
    if (geteuid() == 0) {
        mounted = mount("zz-full", "/tmp/marisdal", "tmpfs", 0, "size=64k,mode=0700") == 0;
    }
    // Without root the limit applies to each file rather than to the directory as a whole. Page
    // 2's bitmap exceeds it by itself, so the job ends at the same page.
    if (!mounted) call.file_size_limit = 64 * 1024;
    filter_result r = run_filter(call);
    // The unmount has to come before remove_all, since a mount point can't be removed, and before
    // the checks, so that a failing one doesn't leave the tmpfs mounted.
    if (mounted) umount("/tmp/marisdal");
    fs::remove_all("/tmp/marisdal");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("ERROR: Page 2: spool file /tmp/marisdal/620_2_gs.pbm can't be written in full"),
              std::string::npos)
        << r.err;
    parsed_stream s = parse_stream(r.out);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(describe_records(s, pages), "P1(1,0,1) P1(1,0,2)");
}

TEST(StreamFaults, ReaderThatGoesAwayMidRecordFailsTheJob) {
    // A page has 125 * 800 = 100000 bytes of noise, which barely compresses. Its record is larger
    // than the 64 KiB a Linux pipe holds by default, so the filter is still writing it when the
    // reader goes away.
    std::vector<raster_page> pages = {noise_page(1000, 800, 1), noise_page(1000, 800, 2)};
    filter_process p(job_call("621", "3", "Duplex=None", ""), false);
    p.write_input_async(raster_stream(pages));
    // Closing the output only after this log line makes the break fall inside page 1's record and
    // not before it.
    ASSERT_TRUE(p.wait_for_log("DEBUG: write page 1 header done\n"));
    p.close_output();
    filter_result r = p.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_of(r.err, "ERROR: The printer stream could not be written: Broken pipe\n"), 1) << r.err;
    // It stopped at the next test: page 2 was never captured.
    EXPECT_EQ(r.err.find("Page2 begin"), std::string::npos);
}

TEST(StreamFaults, FullDiskBehindTheStreamFailsTheJob) {
    const fs::path file = fs::temp_directory_path() / "zz-full-stream.prn";
    const struct {
        const char* name;
        std::string out;
        long limit;  // RLIMIT_FSIZE, or -1
        const char* copies;
        raster_page page;
        const char* cause;
    } table[] = {
        // Each spool file fits the limit, the stream of ten copies does not.
        {"ten copies past the file size limit", file.string(), 20000, "10", noise_page(200, 160, 1), "File too large"},
        // The whole stream fits stdio's buffer: nothing reaches the disk
        // before a flush, and the flush fails.
        {"a small job on a full disk", "/dev/full", -1, "1", make_page(64, 40, 1), "No space left on device"},
    };
    // In the first case a page is 25 * 160 = 4000 bytes of noise, so one spool file stays below
    // 20000 bytes while ten records come to about 40000.
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        filter_call call = job_call("622", t.copies, "Duplex=None", raster_stream({t.page}));
        call.stdout_file = t.out;
        call.file_size_limit = t.limit;
        filter_result r = run_filter(call);
        // Only the regular file is read back. Reading /dev/full yields zero bytes without end, so
        // that case is parsed as an empty stream with no whole record.
        const parsed_stream s = parse_stream(t.out == file.string() ? read_file(t.out) : "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(count_of(r.err, "ERROR: "), 1) << r.err;
        EXPECT_NE(r.err.find(std::string("ERROR: The printer stream could not be written: ") + t.cause + "\n"),
                  std::string::npos)
            << r.err;
        // The scheduler counts only the records that went out whole, and
        // no copy is tried after the first failed write.
        int whole = 0;
        // A record that was cut short holds less data than its datasize says, so it isn't counted.
        for (const auto& record : s.records) whole += record.data.size() == static_cast<std::size_t>(record.datasize);
        EXPECT_EQ(count_of(r.err, "PAGE: "), whole) << r.err;
        // The one extra attempt is the copy whose write failed.
        EXPECT_LE(count_of(r.err, "DEBUG: print m_page 1 collate"), whole + 1);
    }
    fs::remove(file);

    // A full disk at once: not one page is counted, and 9999 copies end at
    // the first.
    filter_call full = job_call("622", "9999", "Duplex=None", raster_stream({noise_page(200, 160, 1)}));
    full.stdout_file = "/dev/full";
    filter_result none = run_filter(full);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(count_of(none.err, "PAGE: "), 0) << none.err;
    EXPECT_EQ(count_of(none.err, "DEBUG: print m_page 1 collate"), 1);
}

TEST(StreamFaults, CancelledJobWhoseWritesFailStillEndsWithZero) {
    std::vector<raster_page> pages = {noise_page(1000, 800, 1), make_page(64, 40, 2)};
    filter_process p(job_call("623", "2", "Duplex=None", ""), false);
    p.write_input_async(raster_stream(pages));
    ASSERT_TRUE(p.wait_for_log("DEBUG: write page 1 header done\n"));
    p.send_signal(SIGTERM);
    // The filter must have taken note of the signal before its output closes. If the write failed
    // first, the job would end with 1, as it does for a reader that simply goes away.
    ASSERT_TRUE(p.wait_for_log("SIGTERM"));
    p.close_output();
    filter_result r = p.finish();
    EXPECT_EQ(r.status, 0);
    // The write error is still reported; the cancellation changes only the exit status.
    EXPECT_NE(r.err.find("ERROR: The printer stream could not be written"), std::string::npos);
}

TEST(StreamFaults, SlowReaderGetsTheSameStream) {
    std::vector<raster_page> pages = {noise_page(1000, 800, 1), make_page(300, 200, 2)};
    const std::string raster = raster_stream(pages);
    filter_result fast = run_filter(job_call("624", "2", "Duplex=DuplexNoTumble", raster));
    filter_process p(job_call("624", "2", "Duplex=DuplexNoTumble", ""), false);
    p.write_input_async(raster);
    std::string slow = p.read_output_slowly(1024, 200);
    filter_result r = p.finish();
    EXPECT_EQ(r.status, 0);
    // What finish returns is the rest of the output after the slow read, so the two parts are
    // joined before comparing. The job number is the same in both runs because it is part of the
    // stream.
    EXPECT_EQ(slow + r.out, fast.out);
}

TEST(StreamFaults, BurstOfSigtermsEndsTheJobOnce) {
    auto pages = std::vector<raster_page>{make_page(64, 40, 1), make_page(64, 40, 2), make_page(64, 40, 3)};
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    filter_process p(job_call("625", "1", "Duplex=None", ""));
    // The input stops exactly at the end of page 1, without a byte of page 2's header, so the
    // signals arrive while the filter still lacks the next page.
    p.write_input(raster.substr(0, at[0].end));
    ASSERT_TRUE(p.wait_for_log("DEBUG: Page 1 read"));
    for (int i = 0; i < 100; ++i) p.send_signal(SIGTERM);
    ASSERT_TRUE(p.wait_for_log("SIGTERM"));
    // The remaining pages are sent only after the signal shows in the log. They must not be
    // printed, and page 1 goes out as the last page.
    p.write_input(raster.substr(at[0].end));
    filter_result r = p.finish();
    EXPECT_EQ(r.status, 0);
    // Signals of one kind merge while one is pending, so 100 sent can be delivered as fewer; only
    // the first is certain.
    EXPECT_GE(count_of(r.err, "SIGTERM"), 1);
    EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,1,1)");
}

TEST(Load, JobsSideBySideGiveWhatEachGivesAlone) {
    struct job {
        std::string number;
        std::vector<raster_page> pages;
        std::string options;
    };
    std::vector<job> jobs;
    // The jobs differ in length, width and duplex. For i = 5 that is three pages of 340 x 200 with
    // seeds 50 to 52, in duplex.
    for (int i = 0; i < 8; ++i) {
        std::vector<raster_page> pages;
        for (int p = 0; p <= i % 3; ++p) pages.push_back(make_page(300 + 8 * i, 200, static_cast<unsigned>(10 * i + p)));
        jobs.push_back({std::to_string(700 + i), pages, i % 2 ? "Duplex=DuplexNoTumble" : "Duplex=None"});
    }
    // Four jobs share number 710 but have different pages, so they would mix up their output if
    // spool files were told apart by job number alone.
    for (int i = 0; i < 4; ++i) jobs.push_back({"710", {make_page(200, 300, static_cast<unsigned>(50 + i))}, "Duplex=None"});

    std::vector<std::string> alone;
    for (const auto& j : jobs) alone.push_back(run_filter(job_call(j.number, "2", j.options, raster_stream(j.pages))).out);

    // Sized before the threads start and not resized afterwards, so each thread can write its own
    // element without a lock.
    std::vector<filter_result> together(jobs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference and must outlive the joins.
        threads.emplace_back([&, i] {
            together[i] = run_filter(job_call(jobs[i].number, "2", jobs[i].options, raster_stream(jobs[i].pages)));
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(together[i].status, 0) << jobs[i].number;
        EXPECT_EQ(together[i].out, alone[i]) << "job " << jobs[i].number;
        // Two empty outputs would compare equal, so this rules out jobs that all printed nothing.
        EXPECT_FALSE(together[i].out.empty());
    }
}

TEST(Memory, PeakIsFlatInJobLength) {
#ifdef ZZ_SANITIZED
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine; the plain build measures the peak";
#endif
    // A4 at 300 dpi, text-like: a leak of anything per page shows over 200.
    const std::string one = raster_stream({make_page(2480, 3508, 3)});
    const fs::path one_file = fs::temp_directory_path() / "zz-one-page.ras";
    const fs::path many_file = fs::temp_directory_path() / "zz-200-pages.ras";
    std::ofstream(one_file, std::ios::binary) << one;
    {
        std::ofstream many(many_file, std::ios::binary);
        many << one;
        // A raster stream has one sync word at its start, so the repeated pages leave out its 4
        // bytes.
        for (int i = 1; i < 200; ++i) many.write(one.data() + 4, static_cast<std::streamsize>(one.size() - 4));
    }
    // Takes the raster from a file, since 200 pages of 310 * 3508 bytes come to more than 200 MB.
    auto run = [](const fs::path& raster) {
        filter_call call = job_call("720", "1", "Duplex=None", "");
        call.stdin_file = raster.string();
        call.measure_rss = true;
        return run_filter(call);
    };
    filter_result short_job = run(one_file);
    filter_result long_job = run(many_file);
    fs::remove(one_file);
    fs::remove(many_file);
    // Without a real measurement both peaks could be 0 and the comparison at the end would pass
    // without proving anything.
    ASSERT_GT(short_job.max_rss_kb, 0);
    ASSERT_EQ(short_job.status, 0);
    ASSERT_EQ(long_job.status, 0);
    EXPECT_EQ(parse_stream(long_job.out).records.size(), 200u);
    // The raster read ahead holds up to a page and its slack of 1 MiB
    // more in a long job than in a job of one page.
    const long read_ahead_kb = (310L * 3508 + (1L << 20)) / 1024;
    // A one-page peak of 20000 KiB would allow 22000 + 2085 = 24085 KiB. Keeping even one bitmap
    // per page would add about 1062 KiB for each of the 199 further pages and go far past that.
    EXPECT_LE(long_job.max_rss_kb, short_job.max_rss_kb * 11 / 10 + read_ahead_kb)
        << "1 page: " << short_job.max_rss_kb << " KiB, 200 pages: " << long_job.max_rss_kb << " KiB";
}
