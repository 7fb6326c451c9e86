// The in-process coder against JBIG-KIT's own tools: the JBIG spool file is
// what pbmtojbg makes of the same PBM spool file, and jbgtopbm decodes it
// to the page that went in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "convert/capture.h"
#include "convert/encode.h"
#include "filter/spool.h"
#include "tests/filter_run.h"
#include "tests/raster_fixture.h"
#include "tests/stream_reader.h"

using namespace zovozezuv::test;

namespace {

// Sets the last bit of each row. That is padding only when the width isn't a multiple of 8: at 101
// pixels a row has 13 bytes, or 104 bits, and the last three are padding. At a multiple of 8 it
// would change a real pixel.
raster_page with_padding_set(raster_page p) {
    for (unsigned y = 0; y < p.height; ++y) p.rows[static_cast<std::size_t>(y) * p.bytes_per_line + p.bytes_per_line - 1] |= 0x01;
    return p;
}

raster_page text_like(unsigned w, unsigned h) { return make_page(w, h, 5); }

// The page with the bits beyond its width cleared, as a decoder gives it.
std::string rows_without_padding(const raster_page& p) {
    std::string rows(reinterpret_cast<const char*>(p.rows.data()), p.rows.size());
    if (p.width % 8) {
        // For a width of 333 the remainder is 5 and the mask 0xf8, which keeps the five real
        // pixels of the last byte.
        const auto mask = static_cast<char>(0xff << (8 - p.width % 8));
        for (unsigned y = 0; y < p.height; ++y) rows[static_cast<std::size_t>(y) * p.bytes_per_line + p.bytes_per_line - 1] &= mask;
    }
    return rows;
}

}  // namespace

// Each row runs the whole filter as job 321 and then works on the spool files found under
// /tmp/marisdal. The JBIG file is compared with the printer stream, with pbmtojbg's output for the
// same PBM file, and, once decoded, with the page itself. All rows use the same file names, so a
// row's checks must be done before the next run.
TEST(Encode, SpoolFileEqualsPbmtojbgAndDecodesToThePage) {
    struct row {
        const char* name;
        raster_page page;
    };
    // Sizes are picked around the 128-row stripe and the 8-pixel byte: 129 rows leave a second
    // stripe of a single row, and 101 or 333 pixels leave padding bits.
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
        const std::string ours = read_file("/tmp/marisdal/321-1.jbg");
        // read_file also returns an empty string for a missing file, so without this check two
        // missing files could pass as equal.
        ASSERT_FALSE(ours.empty());
        parsed_stream s = parse_stream(r.out);
        ASSERT_EQ(s.records.size(), 1u);
        EXPECT_EQ(s.records[0].data, ours);

        const std::string ref = (tmp / "ref.jbg").string(), dec = (tmp / "dec.pbm").string();
        // The size limits are given in whole bytes, so a 333-pixel page passes 336. They must not
        // be below the page's size, or pbmtojbg would add reduced layers and the bytes would
        // differ.
        const std::string cmd = "pbmtojbg -q -x " + std::to_string(t.page.bytes_per_line * 8) + " -y " +
                                std::to_string(t.page.height) + " -r -s 128 -o 0 -p 8 -m 0 /tmp/marisdal/321_1_gs.pbm " +
                                ref + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(ours, read_file(ref)) << "ours " << hex(ours) << "\nref  " << hex(read_file(ref));

        ASSERT_EQ(std::system(("jbgtopbm /tmp/marisdal/321-1.jbg " + dec).c_str()), 0);
        const std::string decoded = read_file(dec);
        unsigned width = 0, height = 0;
        int rows_at = 0;
        // %n stores the offset reached but isn't counted, hence the 2. For "P4\n333 140\n" it
        // gives 10, and the one whitespace byte after the height puts the rows at 11.
        ASSERT_EQ(std::sscanf(decoded.c_str(), "P4 %u %u%n", &width, &height, &rows_at), 2);
        EXPECT_EQ(width, t.page.width);
        EXPECT_EQ(height, t.page.height);
        EXPECT_EQ(decoded.substr(static_cast<std::size_t>(rows_at) + 1), rows_without_padding(t.page));
    }
    std::filesystem::remove_all(tmp);
}

// Calls the encoder directly on a folder of its own. The messages are still expected to show
// /tmp/marisdal paths, although the files are created in `dir`.
TEST(Encode, UnreadableSpoolFilesAreErrorsThatNameThePage) {
    char pattern[] = "/tmp/zz-encode-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    zovozezuv::spool_directory spool;
    ASSERT_TRUE(zovozezuv::reset_spool_directory(31, spool, dir + "/"));
    zovozezuv::page_encoder encoder{&spool, 31, nullptr};
    zovozezuv::jbig_page page;
    struct row {
        const char* pbm;  // content of page 2's PBM spool file, or nullptr for none
        const char* message;
    };
    // The short file declares 16 × 4 pixels, which takes 2 × 4 = 8 bytes, but holds 2. The last
    // one ends before the height. Contents are written as C strings, so a zero byte would end them
    // early.
    const row table[] = {
        {nullptr, "ERROR: Page 2: /tmp/marisdal/31_2_gs.pbm can't be encoded: its PBM spool file can't be opened"},
        {"P5\n1 1\n\x01", "can't be encoded: not a raw PBM (P4) file"},
        {"P4\n16 4\n\xff\xff", "can't be encoded: the PBM file holds fewer rows than its header says"},
        {"P4\n0 4\n", "can't be encoded: the PBM image is empty"},
        {"P4 # comment\n16", "can't be encoded: the PBM header is malformed"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.message);
        // Clears away the previous row's file, so that a row with nullptr really finds none.
        // Removing a file that doesn't exist is no error.
        std::filesystem::remove(dir + "/31_2_gs.pbm");
        if (t.pbm) std::ofstream(dir + "/31_2_gs.pbm", std::ios::binary) << t.pbm;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(zovozezuv::encode_page(encoder, 2, zovozezuv::page_kind::raster, page));
        // Ends the capture, which must happen before the next one starts, as googletest allows one
        // at a time.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(t.message), std::string::npos) << err;
        // The equivalent command is still logged, after the error.
        EXPECT_NE(err.find("DEBUG: pbmtojbg: pbmtojbg -q -x "), std::string::npos);
    }

    // A JBIG spool file that is not there, or is a directory.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zovozezuv::read_jbg(spool, "/tmp/marisdal/31-5.jbg", 5, zovozezuv::page_kind::blank_back, page));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: Page 5: JBIG spool file /tmp/marisdal/31-5.jbg can't be opened"), std::string::npos) << err;
    // On Linux a directory can be opened for reading but not read, so the failure may come at a
    // later step than for a missing file. Only the start of the message is checked.
    std::filesystem::create_directory(dir + "/31-6.jbg");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zovozezuv::read_jbg(spool, "/tmp/marisdal/31-6.jbg", 6, zovozezuv::page_kind::raster, page));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: Page 6"), std::string::npos) << err;

    // An empty JBIG spool file is an empty page record's data.
    std::ofstream(dir + "/31-7.jbg").close();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(zovozezuv::read_jbg(spool, "/tmp/marisdal/31-7.jbg", 7, zovozezuv::page_kind::blank_back, page));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(page.size, 0);
    // Compares the whole log, so any extra line fails the test; the space before the newline
    // counts too.
    EXPECT_EQ(err, "DEBUG: extra page 7 jbg file size: 0 \n");
    std::filesystem::remove_all(dir);
}

TEST(Encode, OneCpuGivesTheSameJobAsEveryCore) {
    // On one CPU the stripes are coded on the filter's own thread.
    std::vector<raster_page> pages = {make_page(4960, 1000, 1), noise_page(1000, 1300, 2), make_page(2000, 129, 3)};
    const std::string raster = raster_stream(pages);
    filter_call all = job_call("322", "2", "Duplex=DuplexNoTumble", raster);
    // Copied so that the two calls differ in the CPU setting alone; job number, options and raster
    // stay the same, which lets the logs be compared as well.
    filter_call one = all;
    one.one_cpu = true;
    filter_result every_core = run_filter(all);
    filter_result one_cpu = run_filter(one);
    // Both runs must succeed first, since two runs failing in the same way would also give equal
    // output.
    ASSERT_EQ(every_core.status, 0);
    ASSERT_EQ(one_cpu.status, 0);
    EXPECT_EQ(one_cpu.out, every_core.out);
    // Equal logs mean that no message, nor the order of messages, may depend on how many threads
    // code the stripes.
    EXPECT_EQ(one_cpu.err, every_core.err);
    // Three pages in duplex fill two sheets, the second with a blank back. Two copies of two
    // sheets with two sides each make 8 records.
    EXPECT_EQ(parse_stream(one_cpu.out).records.size(), 8u);
}
