// The in-process coder against JBIG-KIT's own tools: a page record's JBIG
// data is what pbmtojbg makes of the page's PBM, and jbgtopbm decodes it
// to the page that went in.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "convert/capture.h"
#include "convert/encode.h"
#include "services/spool.h"
#include "tests/support/filter_run.h"
#include "tests/support/raster_fixture.h"
#include "tests/support/stream_reader.h"
#include "tests/support/status_text.h"

using namespace zovozezuv::test;

namespace {

raster_page with_padding_set(raster_page p) {
    for (unsigned y = 0; y < p.height; ++y) p.rows[static_cast<std::size_t>(y) * p.bytes_per_line + p.bytes_per_line - 1] |= 0x01;
    return p;
}

raster_page text_like(unsigned w, unsigned h) { return make_page(w, h, 5); }

// The page with the bits beyond its width cleared, as a decoder gives it.
std::string rows_without_padding(const raster_page& p) {
    std::string rows(reinterpret_cast<const char*>(p.rows.data()), p.rows.size());
    if (p.width % 8) {
        const auto mask = static_cast<char>(0xff << (8 - p.width % 8));
        for (unsigned y = 0; y < p.height; ++y) rows[static_cast<std::size_t>(y) * p.bytes_per_line + p.bytes_per_line - 1] &= mask;
    }
    return rows;
}

}  // namespace

TEST(Encode, RecordEqualsPbmtojbgOfThePageAndDecodesToIt) {
    struct row {
        const char* name;
        raster_page page;
    };
    const row table[] = {
        {"blank", blank_page(640, 300)},
        {"text-like", text_like(1200, 700)},
        {"noise", noise_page(512, 260, 3)},
        {"width not a multiple of 8", text_like(333, 140)},
        {"height not a multiple of 128", text_like(256, 129)},
        {"single row", text_like(100, 1)},
        {"padding bits set beyond the width", with_padding_set(text_like(101, 130))},
    };
    const std::filesystem::path tmp = std::filesystem::temp_directory_path() / "zz-encode-test";
    std::filesystem::create_directories(tmp);
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        filter_result r = run_filter(job_call("321", "1", "Duplex=None", raster_stream({t.page})));
        ASSERT_EQ(r.status, 0) << r.err;
        parsed_stream s = parse_stream(r.out);
        ASSERT_EQ(s.records.size(), 1u);
        const std::string ours = s.records[0].data;
        ASSERT_FALSE(ours.empty());

        // The page's PBM spool file is the page as P4 (the spool tests
        // show it); pbmtojbg codes that to the same bytes.
        const std::string pbm = (tmp / "page.pbm").string(), jbg = (tmp / "ours.jbg").string();
        const std::string ref = (tmp / "ref.jbg").string(), dec = (tmp / "dec.pbm").string();
        std::ofstream(pbm, std::ios::binary) << pbm_bytes(t.page);
        std::ofstream(jbg, std::ios::binary) << ours;
        const std::string cmd = "pbmtojbg -q -x " + std::to_string(t.page.bytes_per_line * 8) + " -y " +
                                std::to_string(t.page.height) + " -r -s 128 -o 0 -p 8 -m 0 " + pbm + " " + ref +
                                " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(ours, read_file(ref)) << "ours " << hex(ours) << "\nref  " << hex(read_file(ref));

        ASSERT_EQ(std::system(("jbgtopbm " + jbg + " " + dec).c_str()), 0);
        const std::string decoded = read_file(dec);
        unsigned width = 0, height = 0;
        int rows_at = 0;
        ASSERT_EQ(std::sscanf(decoded.c_str(), "P4 %u %u%n", &width, &height, &rows_at), 2);
        EXPECT_EQ(width, t.page.width);
        EXPECT_EQ(height, t.page.height);
        EXPECT_EQ(decoded.substr(static_cast<std::size_t>(rows_at) + 1), rows_without_padding(t.page));
    }
    std::filesystem::remove_all(tmp);
}

// A spool directory of the test's own: on the disk the suite runs on, or
// on a small tmpfs mounted there (as root), where a directory in place of
// a spool file behaves differently under fseek.
struct encode_spool {
    std::string dir;
    bool on_tmpfs = false;
    zovozezuv::spool_directory spool;

    explicit encode_spool(bool tmpfs) {
        char pattern[] = "/tmp/zz-encode-XXXXXX";
        dir = mkdtemp(pattern);
        if (tmpfs) on_tmpfs = geteuid() == 0 && mount("zz-encode", dir.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    }
    ~encode_spool() {
        spool = zovozezuv::spool_directory();
        if (on_tmpfs) umount(dir.c_str());
        std::filesystem::remove_all(dir);
    }
};

TEST(Encode, UnreadableSpoolFilesAreErrorsThatNameThePage) {
    for (bool tmpfs : {false, true}) {
        encode_spool t(tmpfs);
        if (tmpfs && !t.on_tmpfs) continue;  // needs root to mount
        SCOPED_TRACE(tmpfs ? "on tmpfs" : "on the suite's disk");
        const std::string& dir = t.dir;
        ASSERT_TRUE(zovozezuv::reset_spool_directory(zovozezuv::log_target(), 31, t.spool, dir + "/"));
        const zovozezuv::spool_directory& spool = t.spool;
        const zovozezuv::log_target log;
        zovozezuv::page_encoder encoder{&spool, 31, {16, 4}, nullptr, &log};
        zovozezuv::jbig_page page;
        struct row {
            const char* pbm;  // content of page 2's PBM spool file, or nullptr for none
            std::string message;
        };
        const row table[] = {
            {nullptr, "ERROR: Page 2: " + dir + "/31_2_gs.pbm can't be encoded: its PBM spool file can't be opened"},
            {"P5\n1 1\n\x01", "can't be encoded: not a raw PBM (P4) file"},
            {"P4\n16 4\n\xff\xff", "can't be encoded: the PBM file holds fewer rows than its header says"},
            {"P4\n0 4\n", "can't be encoded: the PBM image is empty"},
            {"P4 # comment\n16", "can't be encoded: the PBM header is malformed"},
            {"", "ERROR: Page 2: " + dir + "/31_2_gs.pbm can't be encoded: not a regular file"},
        };
        for (const auto& r : table) {
            SCOPED_TRACE(r.message);
            std::filesystem::remove_all(dir + "/31_2_gs.pbm");
            if (r.pbm && *r.pbm) std::ofstream(dir + "/31_2_gs.pbm", std::ios::binary) << r.pbm;
            if (r.pbm && !*r.pbm) std::filesystem::create_directory(dir + "/31_2_gs.pbm");
            testing::internal::CaptureStderr();
            zovozezuv::coder_buffers buffers;
            EXPECT_FALSE(
                zovozezuv::test::said(zovozezuv::encode_page(encoder, 2, zovozezuv::page_kind::raster, buffers, page)));
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find(r.message), std::string::npos) << err;
            EXPECT_EQ(count_of(err, "ERROR: "), 1) << err;
            // The equivalent command is still logged, after the error.
            EXPECT_NE(err.find("DEBUG: pbmtojbg: pbmtojbg -q -x 16 -y 4 "), std::string::npos);
        }

        // A JBIG spool file that is not there, or that is a directory: one
        // error that names the page, the file and the cause.
        const struct {
            int page;
            bool make_directory;
            std::string message;
        } unreadable[] = {
            {5, false, "ERROR: Page 5: JBIG spool file " + dir + "/31-5.jbg can't be opened: No such file or directory\n"},
            {6, true, "ERROR: Page 6: JBIG spool file " + dir + "/31-6.jbg can't be read back: not a regular file\n"},
        };
        for (const auto& u : unreadable) {
            const auto file = spool.jbg_file(31, u.page);
            if (u.make_directory) std::filesystem::create_directory(file.path);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(
                zovozezuv::test::said(zovozezuv::read_jbg(log, spool, file, u.page, zovozezuv::page_kind::raster, page)));
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find(u.message), std::string::npos) << err;
            EXPECT_EQ(count_of(err, "ERROR: "), 1) << err;
        }

        // An empty JBIG spool file is an empty page record's data.
        std::ofstream(dir + "/31-7.jbg").close();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(zovozezuv::test::said(
            zovozezuv::read_jbg(log, spool, spool.jbg_file(31, 7), 7, zovozezuv::page_kind::blank_back, page)));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(page.size, 0);
        EXPECT_EQ(err, "DEBUG: extra page 7 jbg file size: 0 \n");
    }
}

TEST(Encode, OneCpuGivesTheSameJobAsEveryCore) {
    // On one CPU the stripes are coded on the filter's own thread.
    std::vector<raster_page> pages = {make_page(4960, 1000, 1), noise_page(1000, 1300, 2), make_page(2000, 129, 3)};
    const std::string raster = raster_stream(pages);
    filter_call all = job_call("322", "2", "Duplex=DuplexNoTumble", raster);
    filter_call one = all;
    one.one_cpu = true;
    filter_result every_core = run_filter(all);
    filter_result one_cpu = run_filter(one);
    ASSERT_EQ(every_core.status, 0);
    ASSERT_EQ(one_cpu.status, 0);
    EXPECT_EQ(one_cpu.out, every_core.out);
    EXPECT_EQ(one_cpu.err, every_core.err);
    EXPECT_EQ(parse_stream(one_cpu.out).records.size(), 8u);
}
