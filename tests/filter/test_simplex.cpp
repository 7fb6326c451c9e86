// Simplex printing end to end on the real binary: records, copies,
// collation, the last-page flag, the log, cancellation and cut rasters.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/filter_run.h"
#include "tests/support/job_oracle.h"
#include "tests/support/raster_fixture.h"
#include "tests/support/record_labels.h"
#include "tests/support/stream_reader.h"

using namespace zovozezuv::test;

// Runs small jobs over page count, copies and collation, with copies of 0 and -1 among them, and
// compares their records with the sequence that expected_records works out. The last-page lines in
// the log are counted as well, because the records alone don't show how the flag was set.
TEST(Simplex, RecordSequencesForCopiesAndCollation) {
    struct job {
        int pages, copies;
        bool collate;
        // How often the log must force the last-page flag to 0 and to 1. Without collation the
        // final page of n copies gives n - 1 lines with 0 and one with 1: three copies of one page
        // give 2 and 1. Collated jobs and copy counts below 1 give none.
        int force0, force1;
    };
    const job table[] = {
        {3, 2, false, 1, 1}, {1, 3, false, 2, 1}, {1, 1, false, 0, 1}, {2, 0, false, 0, 0},
        {2, -1, false, 0, 0}, {3, 2, true, 0, 0}, {4, 3, true, 0, 0}, {1, 1, true, 0, 0},
    };
    for (const auto& j : table) {
        SCOPED_TRACE(testing::Message() << j.pages << " pages, copies " << j.copies << ", collate " << j.collate);
        auto pages = numbered_pages(j.pages);
        std::string options = std::string("Duplex=None ") + (j.collate ? "Collate=True" : "Collate=False");
        filter_result r = run_filter(job_call("311", std::to_string(j.copies), options, raster_stream(pages)));
        ASSERT_EQ(r.status, 0) << r.err;
        parsed_stream s = parse_stream(r.out);
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_EQ(describe_records(s, pages), expected_records(j.pages, j.copies, j.collate, false));
        EXPECT_EQ(count_of(r.err, "DEBUG: force lastpage to 0\n"), j.force0);
        EXPECT_EQ(count_of(r.err, "DEBUG: force lastpage to 1\n"), j.force1);
        // Each record sent must have its own PAGE line, so copies are accounted for one by one.
        EXPECT_EQ(count_of(r.err, "PAGE: "), static_cast<int>(s.records.size()));
    }
}

// Three pages in two copies give six records, so page 2 has numbers 3 and 4 and page 3 has 5 and
// 6. Each search string spans several lines, which also proves that nothing is logged between
// them.
TEST(Simplex, PrintLinesCountCopiesDownAndForceLinesComeBeforeTheirRecords) {
    auto pages = numbered_pages(3);
    filter_result r = run_filter(job_call("312", "2", "Duplex=None", raster_stream(pages)));
    ASSERT_EQ(r.status, 0);
    // Page 2's copies: the current-lastpage line shows m_page, the header line the pageno.
    EXPECT_NE(r.err.find("DEBUG: print m_page 2 collate 0 duplex 0 copies 2\n"
                         "DEBUG: current lastpage is 0 pageno is 2\n"
                         "DEBUG: write page 3 header done\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("DEBUG: print m_page 2 collate 0 duplex 0 copies 1\n"
                         "DEBUG: current lastpage is 0 pageno is 2\n"
                         "DEBUG: write page 4 header done\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("DEBUG: force lastpage to 0\nDEBUG: current lastpage is 0 pageno is 3\n"
                         "DEBUG: write page 5 header done\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("DEBUG: force lastpage to 1\nDEBUG: current lastpage is 1 pageno is 3\n"
                         "DEBUG: write page 6 header done\n"),
              std::string::npos);

    filter_result collated = run_filter(job_call("312", "2", "Duplex=None Collate", raster_stream(pages)));
    // Each of the three pages is printed once while the copy count is 2, hence three matches. The
    // buff load line, which an uncollated job logs, must not appear at all.
    EXPECT_EQ(count_of(collated.err, "copies 2\n"), 3);
    EXPECT_EQ(count_of(collated.err, "buff load"), 0);
}

// Compares everything from the start of page 1 to the end of the log, so an added, missing or
// moved line fails. The 3750 in the read line is a count of bytes: 200 pixels take 25 bytes a
// line, times 150 lines.
TEST(Simplex, OnePageJobLogsInTheDocumentedOrder) {
    auto pages = numbered_pages(1);
    filter_result r = run_filter(job_call("313", "1", "Duplex=None", raster_stream(pages)));
    ASSERT_EQ(r.status, 0);
    const std::string pbm = "/tmp/marisdal/313_1_gs.pbm", jbg = "/tmp/marisdal/313-1.jbg";
    // The page is coded here by the test's own support code, so the logged file size is checked
    // against a separately made result and not a fixed number.
    const std::string coded = jbig_of(pages[0]);
    const std::string want =
        "DEBUG: Page1 begin ,page_width = 200,page_height=150, page_line_bytes=25 \n"
        "INFO: Printing page 1\n"
        "DEBUG: Page 1 read 3750 pixels\n"
        "DEBUG: page 1 handleImg done,pring m_page=1 begin\n"
        "DEBUG: pbmtojbg: pbmtojbg -q -x 200 -y 150 -r -s 128 -o 0 -p 8 -m 0 " + pbm + " " + jbg + "\n"
        "DEBUG: page 1 jbg file size: " + std::to_string(coded.size()) + " \n"
        "DEBUG: m_page 1 buff load collate 0 duplex 0 \n"
        "DEBUG: print m_page 1 collate 0 duplex 0 copies 1\n"
        "DEBUG: force lastpage to 1\n"
        "DEBUG: current lastpage is 1 pageno is 1\n"
        "DEBUG: write page 1 header done\n"
        "PAGE: 1 1\n"
        "DEBUG: write page data done\n"
        "DEBUG: print m_page 1 write jbg done\n";
    // The setup lines before this point are left out, since other tests cover them.
    const auto start = r.err.find("DEBUG: Page1 begin");
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(r.err.substr(start), want);
    parsed_stream s = parse_stream(r.out);
    EXPECT_EQ(describe_records(s, pages), "P1(1,1,1)");
}

TEST(Simplex, SigtermWhilePageTwoIsInHandMakesItTheLast) {
    auto pages = numbered_pages(4);
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    filter_process p(job_call("314", "2", "Duplex=None", ""));
    // Hold the raster after page 2's pixels: the filter waits in its
    // look-ahead read, before page 2's cancel test.
    p.write_input(raster.substr(0, at[1].end));
    ASSERT_TRUE(p.wait_for_log("DEBUG: Page 2 read"));
    p.send_signal(SIGTERM);
    // Waiting for the handler's log line before sending more raster is what makes the order
    // certain; otherwise the filter could reach its cancel test before the signal.
    ASSERT_TRUE(p.wait_for_log("SIGTERM"));
    // The look-ahead now finds page 3, so page 2 becomes the last through the cancel and not
    // because the input ended.
    p.write_input(raster.substr(at[1].end));
    filter_result r = p.finish();
    EXPECT_EQ(r.status, 0);
    parsed_stream s = parse_stream(r.out);
    // Page 2 is the last, and its first copy ends the job: a cancel waits
    // for no more copies.
    EXPECT_EQ(describe_records(s, pages), "P1(1,0,1) P1(1,0,2) P2(0,1,3)");
    EXPECT_NE(r.err.find("DEBUG: cancel job, page 2 handleImg done,pring m_page=2 is last page,\n"), std::string::npos);
    EXPECT_EQ(r.err.find("Page3 begin"), std::string::npos);
    // Page 3 was available but must not even be spooled. The check is reliable because setup
    // clears leftovers of earlier runs.
    EXPECT_FALSE(std::filesystem::exists("/tmp/marisdal/314_3_gs.pbm"));
}

TEST(Simplex, SigtermWhileACopyIsWrittenMakesTheNextCopyTheLast) {
    // Page 2 codes to more than a pipe holds, so its first copy's data
    // write blocks while standard output is not read.
    std::vector<raster_page> pages = {make_page(200, 150, 1), noise_page(1000, 800, 2), make_page(200, 150, 3),
                                      make_page(200, 150, 4)};
    // The false leaves standard output unread until start_reading_output is called, which is what
    // lets the filter block in its write.
    filter_process p(job_call("315", "2", "Duplex=None", ""), false);
    // The noise page alone has 100000 bytes of pixels. A plain write here could wait for a filter
    // that is itself stuck on its output, and the test would hang.
    p.write_input_async(raster_stream(pages));
    // Page 1 used records 1 and 2, so the header of record 3 is that of page 2's first copy, whose
    // data write comes next.
    ASSERT_TRUE(p.wait_for_log("DEBUG: write page 3 header done\n"));
    p.send_signal(SIGTERM);
    ASSERT_TRUE(p.wait_for_log("SIGTERM"));
    p.start_reading_output();
    filter_result r = p.finish();
    EXPECT_EQ(r.status, 0);
    parsed_stream s = parse_stream(r.out);
    // The copy in progress goes out whole; the next one carries the last
    // page flag and ends the job.
    EXPECT_EQ(describe_records(s, pages), "P1(1,0,1) P1(1,0,2) P2(0,0,3) P2(0,1,4)");
    EXPECT_NE(r.err.find("DEBUG: cancel job, m_page 2 copies 1: this copy is the last\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Page3 begin"), std::string::npos);
}

// Without the signal page 2 would go out twice, as records 3 and 4. The cancel cuts that to one,
// and record 3 must carry the last-page flag itself.
TEST(Simplex, SigtermWhileTheLastPageIsInHandSendsItOnce) {
    auto pages = numbered_pages(2);
    const std::string raster = raster_stream(pages);
    filter_process p(job_call("316", "2", "Duplex=None", ""));
    p.write_input(raster);
    ASSERT_TRUE(p.wait_for_log("DEBUG: Page 2 read"));
    p.send_signal(SIGTERM);
    ASSERT_TRUE(p.wait_for_log("SIGTERM"));
    filter_result r = p.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,0,1) P1(1,0,2) P2(0,1,3)");
    EXPECT_NE(r.err.find("DEBUG: cancel job, page 2"), std::string::npos);
}

TEST(Simplex, CutRasterEndsTheJobAtTheCut) {
    auto pages = numbered_pages(3);
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);

    // Cut inside page 2's pixels: page 2 is the last, its missing rows white.
    const std::size_t cut = at[1].pixels + 25 * 60 + 7;
    filter_result inside = run_filter(job_call("317", "2", "Duplex=None", raster.substr(0, cut)));
    EXPECT_EQ(inside.status, 0);
    raster_page partial = pages[1];
    // The expected page keeps its first 1507 bytes and is zero, which is white, from there on,
    // including the rest of the line that was cut.
    std::fill(partial.rows.begin() + static_cast<long>(cut - at[1].pixels), partial.rows.end(), 0);
    // A cut is not a cancel: the status is 0 and page 2 still gets both copies, with the last-page
    // flag on the second only.
    EXPECT_EQ(describe_records(parse_stream(inside.out), {pages[0], partial}),
              "P1(1,0,1) P1(1,0,2) P2(0,0,3) P2(0,1,4)");
    // A page that came in short is logged with 0 and not with the number of bytes that arrived.
    EXPECT_NE(inside.err.find("DEBUG: Page 2 read 0 pixels\n"), std::string::npos);

    // Cut inside page 2's header: page 1 is the last, and the job fails
    // on the broken rest.
    filter_result header = run_filter(job_call("317", "2", "Duplex=None", raster.substr(0, at[1].header + 100)));
    EXPECT_EQ(header.status, 1);
    EXPECT_EQ(describe_records(parse_stream(header.out), pages), "P1(1,0,1) P1(1,1,2)");
    EXPECT_NE(header.err.find("ERROR: Page 2: its raster header can't be read"), std::string::npos);
}

// The records are matched against each page's own bitmap, so page 2 must come out as 333 by 77
// although the job began with a page of 200 by 150.
TEST(Simplex, LaterPageOfAnotherSizeKeepsItsOwnBitmap) {
    std::vector<raster_page> pages = {make_page(200, 150, 1), make_page(333, 77, 2)};
    filter_result r = run_filter(job_call("318", "1", "Duplex=None", raster_stream(pages)));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,0,1) P2(0,1,2)");
    // The logged command for page 2's file still names the size of page 1, so this line can't be
    // used to learn a later page's size.
    EXPECT_NE(r.err.find("pbmtojbg -q -x 200 -y 150 -r -s 128 -o 0 -p 8 -m 0 /tmp/marisdal/318_2_gs.pbm"),
              std::string::npos);
}
