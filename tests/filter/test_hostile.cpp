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

std::vector<raster_page> two_pages() { return {make_page(64, 40, 1), make_page(64, 40, 2)}; }

// A stream a printer can walk: records whole, numbered 1, 2, 3, flags 0/1,
// lastpage only on the last record.
void expect_well_formed(const filter_result& r, bool cancelled = false) {
    parsed_stream s = parse_stream(r.out);
    ASSERT_TRUE(s.ok) << s.error;
    for (std::size_t i = 0; i < s.records.size(); ++i) {
        const page_record& rec = s.records[i];
        EXPECT_EQ(rec.pageno, static_cast<int>(i) + 1);
        EXPECT_TRUE(rec.firstpage == 0 || rec.firstpage == 1);
        EXPECT_EQ(rec.lastpage, !cancelled && i + 1 == s.records.size() ? 1 : 0) << "record " << i + 1;
    }
}

void expect_clean_end(const filter_result& r) {
    EXPECT_LT(r.status, 128) << "killed by a signal";
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos);
    if (r.status != 0) {
        EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
    }
}

template <typename T>
void patch(std::string& raster, std::size_t header_at, std::size_t field, T value) {
    std::memcpy(raster.data() + header_at + field, &value, sizeof value);
}

#define FIELD(name) offsetof(cups_page_header2_t, name)

}  // namespace

TEST(HostileRaster, EveryTruncationEndsCleanly) {
    auto pages = two_pages();
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    std::vector<std::size_t> cuts;
    for (const auto& o : at) {
        for (std::size_t c : {o.header - 1, o.header, o.header + 1, o.pixels - 1, o.pixels, o.pixels + 1, o.end - 1, o.end})
            cuts.push_back(c);
    }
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
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(parse_stream(r.out).records.size(), cut >= at[1].pixels ? 4u : 2u);
        }
    }
}

TEST(HostileRaster, GarbageIsNoRaster) {
    std::mt19937 rng(5);
    std::string noise(5000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    const std::string good = raster_stream(two_pages());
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

TEST(HostileRaster, AbsurdGeometryIsRefusedBeforeAnyAllocation) {
    const std::string good = raster_stream({make_page(64, 40, 1)});
    struct geometry {
        const char* name;
        unsigned width, height, bytes_per_line;
    };
    const geometry table[] = {
        {"width near 2^31", 0x7ffffff8u, 40, 0x0fffffffu},
        {"byte count past 4 GiB", 0x80000u, 0x10001u, 0x10000u},
        {"bytes per line times height wraps to 64 KiB", 0x80000u, 0x10001u, 0x10000u},
        {"bytes per line not matching the width", 64, 40, 9},
        {"height past the longest sheet", 64, 0x7fffffffu, 8},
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
        EXPECT_LT(r.max_rss_kb, 64 * 1024);
        expect_clean_end(r);
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(r.err.find("no memory"), std::string::npos);
        // Refused by libcups (no page in the input) or by the filter.
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.find("ERROR: Page 1 ") != std::string::npos ||
                    r.err.find("is not a CUPS raster stream") != std::string::npos)
            << r.err;
    }
}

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
    // As a later page: the pages before it are complete, status 255.
    auto pages = std::vector<raster_page>{make_page(64, 40, 1), gray};
    filter_result later = run_filter(job_call("615", "2", "Duplex=None", raster_stream(pages)));
    EXPECT_EQ(later.status, 255);
    EXPECT_NE(later.err.find("ERROR: Page 2 has 8 bits per pixel"), std::string::npos);
    parsed_stream s = parse_stream(later.out);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(describe_records(s, pages), "P1(1,0,1) P1(1,0,2)");
    EXPECT_FALSE(fs::exists("/tmp/marisdal/615_2_gs.pbm"));
}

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

    std::string options = "Duplex=None";
    while (options.size() < 100 * 1024) options += " opt" + std::to_string(options.size()) + "=value";
    filter_result huge = run_filter(job_call("617", "1", options, raster));
    EXPECT_EQ(huge.status, 0);
    parsed_stream s = parse_stream(huge.out);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.job_params, options + " copies=1 jobId=617");
    EXPECT_EQ(s.records.size(), 1u);
}

TEST(HostileArguments, PpdThatCantBeRead) {
    const fs::path dir = fs::temp_directory_path() / "zz-ppd-test";
    fs::create_directories(dir);
    std::ofstream(dir / "empty.ppd").close();
    fs::copy_file(fixture_path("duplex.ppd"), dir / "locked.ppd", fs::copy_options::overwrite_existing);
    fs::permissions(dir / "locked.ppd", fs::perms::owner_write);
    fs::permissions(dir, fs::perms(0755));
    struct row {
        std::string ppd;
        bool as_nobody;
    };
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
    fs::remove_all("/tmp/marisdal");
    fs::create_directory("/tmp/marisdal");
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
    std::ofstream(theirs / "619_1_gs.pbm") << "theirs";
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(theirs, "/tmp/marisdal");
    const auto pages = std::vector<raster_page>{make_page(64, 40, 1)};
    filter_result r = run_filter(job_call("619", "1", "Duplex=None", raster_stream(pages)));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,1,1)");
    EXPECT_NE(r.err.find("WARNING: Spool directory /tmp/marisdal is a symbolic link"), std::string::npos);
    std::ifstream in(theirs / "619_1_gs.pbm");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "theirs");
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
    if (!mounted) call.file_size_limit = 64 * 1024;
    filter_result r = run_filter(call);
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
    std::vector<raster_page> pages = {noise_page(1000, 800, 1), noise_page(1000, 800, 2)};
    filter_process p(job_call("621", "3", "Duplex=None", ""), false);
    p.write_input_async(raster_stream(pages));
    ASSERT_TRUE(p.wait_for_log("DEBUG: write page 1 header done\n"));
    p.close_output();
    filter_result r = p.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_of(r.err, "ERROR: The printer stream could not be written: Broken pipe\n"), 1) << r.err;
    // It stopped at the next test: page 2 was never captured.
    EXPECT_EQ(r.err.find("Page2 begin"), std::string::npos);
}

TEST(StreamFaults, FullDiskBehindTheStreamFailsTheJob) {
    const fs::path out = fs::temp_directory_path() / "zz-full-stream.prn";
    // Each spool file fits the limit, the stream of ten copies does not.
    filter_call call = job_call("622", "10", "Duplex=None", raster_stream({noise_page(200, 160, 1)}));
    call.stdout_file = out.string();
    call.file_size_limit = 20000;
    filter_result r = run_filter(call);
    fs::remove(out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: The printer stream could not be written: File too large\n"), std::string::npos) << r.err;
}

TEST(StreamFaults, CancelledJobWhoseWritesFailStillEndsWithZero) {
    std::vector<raster_page> pages = {noise_page(1000, 800, 1), make_page(64, 40, 2)};
    filter_process p(job_call("623", "2", "Duplex=None", ""), false);
    p.write_input_async(raster_stream(pages));
    ASSERT_TRUE(p.wait_for_log("DEBUG: write page 1 header done\n"));
    p.send_signal(SIGTERM);
    ASSERT_TRUE(p.wait_for_log("SIGTERM"));
    p.close_output();
    filter_result r = p.finish();
    EXPECT_EQ(r.status, 0);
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
    EXPECT_EQ(slow + r.out, fast.out);
}

TEST(StreamFaults, BurstOfSigtermsEndsTheJobOnce) {
    auto pages = std::vector<raster_page>{make_page(64, 40, 1), make_page(64, 40, 2), make_page(64, 40, 3)};
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    filter_process p(job_call("625", "1", "Duplex=None", ""));
    p.write_input(raster.substr(0, at[0].end));
    ASSERT_TRUE(p.wait_for_log("DEBUG: Page 1 read"));
    for (int i = 0; i < 100; ++i) p.send_signal(SIGTERM);
    ASSERT_TRUE(p.wait_for_log("SIGTERM"));
    p.write_input(raster.substr(at[0].end));
    filter_result r = p.finish();
    EXPECT_EQ(r.status, 0);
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
    for (int i = 0; i < 8; ++i) {
        std::vector<raster_page> pages;
        for (int p = 0; p <= i % 3; ++p) pages.push_back(make_page(300 + 8 * i, 200, static_cast<unsigned>(10 * i + p)));
        jobs.push_back({std::to_string(700 + i), pages, i % 2 ? "Duplex=DuplexNoTumble" : "Duplex=None"});
    }
    for (int i = 0; i < 4; ++i) jobs.push_back({"710", {make_page(200, 300, static_cast<unsigned>(50 + i))}, "Duplex=None"});

    std::vector<std::string> alone;
    for (const auto& j : jobs) alone.push_back(run_filter(job_call(j.number, "2", j.options, raster_stream(j.pages))).out);

    std::vector<filter_result> together(jobs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        threads.emplace_back([&, i] {
            together[i] = run_filter(job_call(jobs[i].number, "2", jobs[i].options, raster_stream(jobs[i].pages)));
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(together[i].status, 0) << jobs[i].number;
        EXPECT_EQ(together[i].out, alone[i]) << "job " << jobs[i].number;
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
        for (int i = 1; i < 200; ++i) many.write(one.data() + 4, static_cast<std::streamsize>(one.size() - 4));
    }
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
    ASSERT_GT(short_job.max_rss_kb, 0);
    ASSERT_EQ(short_job.status, 0);
    ASSERT_EQ(long_job.status, 0);
    EXPECT_EQ(parse_stream(long_job.out).records.size(), 200u);
    EXPECT_LE(long_job.max_rss_kb, short_job.max_rss_kb * 11 / 10)
        << "1 page: " << short_job.max_rss_kb << " KiB, 200 pages: " << long_job.max_rss_kb << " KiB";
}
