// Duplex sheets on the real binary: pairing, sheet copies, the blank back
// page, cancellation and pages larger than the sheet buffers.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/filter_run.h"
#include "tests/support/job_oracle.h"
#include "tests/support/raster_fixture.h"
#include "tests/support/record_labels.h"
#include "tests/support/stream_reader.h"

using namespace zovozezuv::test;

namespace {

// CUPS reads a boolean option with "no" in front as false, so "noCollate" means Collate=False.
// Both states are given explicitly, and no job here depends on a default for either option.
std::string options_for(bool duplex, bool collate) {
    return std::string(duplex ? "Duplex=DuplexNoTumble" : "Duplex=None") + (collate ? " Collate=True" : " noCollate");
}

// The log's page accounting lines, in order.
std::string page_lines(const std::string& log) {
    std::string lines;
    for (std::size_t at = log.find("PAGE: "); at != std::string::npos; at = log.find("PAGE: ", at + 1)) {
        // Counts a match only at the start of a line, so "PAGE: " inside another message is
        // skipped. The length includes the newline: a line from 40 with its newline at 50 gives 11
        // characters. Without a newline, npos + 1 wraps to 0 and the length becomes huge, which
        // substr cuts to the end of the log.
        if (at == 0 || log[at - 1] == '\n') lines += log.substr(at, log.find('\n', at) + 1 - at);
    }
    return lines;
}

// One "PAGE: N 1" line for each record sent, numbered as the records are.
std::string page_lines_of(const parsed_stream& s) {
    std::string lines;
    for (const auto& r : s.records) lines += "PAGE: " + std::to_string(r.pageno) + " 1\n";
    return lines;
}

}  // namespace

// Runs the filter once for each mix of duplex, collation, copies and page count, and compares the
// records with the oracle. The log is then checked against the records and against counts worked
// out from the same four values, so a change in the filter's messages fails here even if the
// output stays right.
TEST(Duplex, EveryJobOfTheTablePrintsItsRecords) {
    const raster_page blank = blank_page(200, 150);
    for (bool duplex : {false, true}) {
        for (bool collate : {false, true}) {
            for (int copies : {0, 1, 2, 3, -1}) {
                for (int n = 1; n <= 4; ++n) {
                    SCOPED_TRACE(testing::Message() << "duplex " << duplex << " collate " << collate << " copies "
                                                    << copies << " pages " << n);
                    auto pages = numbered_pages(n);
                    filter_result r = run_filter(
                        job_call("401", std::to_string(copies), options_for(duplex, collate), raster_stream(pages)));
                    ASSERT_EQ(r.status, 0) << r.err;
                    parsed_stream s = parse_stream(r.out);
                    ASSERT_TRUE(s.ok) << s.error;
                    EXPECT_EQ(describe_records(s, pages, &blank), expected_records(n, copies, collate, duplex));
                    EXPECT_EQ(page_lines(r.err), page_lines_of(s));

                    // Copies of 0 and -1 print once, like 1. They still differ in the log: the
                    // "force lastpage to 1" line is expected only from 1 copy up.
                    const int each = copies > 1 ? copies : 1;
                    const bool sheets = duplex && !collate;
                    // Uncollated copies repeat the last page, and only its final copy may end the
                    // job. With 3 copies the flag is forced to 0 twice and then to 1 once.
                    // Collated jobs log neither line.
                    EXPECT_EQ(count_of(r.err, "DEBUG: force lastpage to 0\n"), collate ? 0 : each - 1);
                    EXPECT_EQ(count_of(r.err, "DEBUG: force lastpage to 1\n"), collate || copies < 1 ? 0 : 1);
                    // One line for each front page held until its back page arrives. Three pages
                    // give 3 / 2 = 1: page 1 waits for page 2, while page 3 has no document page
                    // behind it.
                    EXPECT_EQ(count_of(r.err, "DEBUG: not handle in even page "), sheets ? n / 2 : 0);
                    EXPECT_EQ(count_of(r.err, "DEBUG: force extra lastpage 1 to 0 as the first print when copies is "),
                              duplex && collate && n % 2 == 1 && copies > 1 ? 1 : 0);
                    // An odd page count still fills a whole last sheet, so sheets are rounded up:
                    // 3 pages make 2 sheets, and 2 copies of each give 4 lines.
                    EXPECT_EQ(count_of(r.err, "#####################write 2pages duplex done\n"),
                              sheets ? each * ((n + 1) / 2) : 0);
                }
            }
        }
    }
}

TEST(Duplex, LogLinesOfASheetWithTwoCopies) {
    auto pages = numbered_pages(2);
    filter_result r = run_filter(job_call("402", "2", options_for(true, false), raster_stream(pages)));
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("DEBUG: m_page 1 buff load collate 0 duplex 1 lastpage is 0\nDEBUG: m_page 1 buff1 load \n"),
              std::string::npos);
    EXPECT_NE(r.err.find("DEBUG: not handle in even page 1, pass\n"), std::string::npos);
    EXPECT_NE(r.err.find("DEBUG: m_page 2 buff load collate 0 duplex 1 lastpage is 1\nDEBUG: m_page 2 buff2 load \n"),
              std::string::npos);
    // Searched for as one string, so the order counts and no other line may come between. Page 2
    // was loaded with lastpage 1, but the first copy must send 0 because another copy follows. The
    // second copy's records continue the numbering with 3 and 4, which is why its back page is
    // "page2 4" while m_page stays 2.
    const std::string first_copy =
        "DEBUG: -----------------------------print m_page 2 collate 0 duplex 1 copies 2\n"
        "DEBUG: write page1 1 header done, m_page 1 lastpage is 0\n"
        "PAGE: 1 1\n"
        "DEBUG: write page1 data done\n"
        "DEBUG: page2 lastpage is 1,copies 2,pageno is 2\n"
        "DEBUG: force lastpage to 0\n"
        "DEBUG: current lastpage is 0,pageno is 2\n"
        "DEBUG: write page2 2 header done, m_page 2 lastpage is 0\n"
        "PAGE: 2 1\n"
        "DEBUG: write page2 data done\n"
        "DEBUG: #####################write 2pages duplex done\n";
    EXPECT_NE(r.err.find(first_copy), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DEBUG: force lastpage to 1\nDEBUG: current lastpage is 1,pageno is 2\n"
                         "DEBUG: write page2 4 header done, m_page 2 lastpage is 1\n"),
              std::string::npos);
}

TEST(Duplex, BlankBackPageTakesTheFirstPageSizeAndTheNextNumber) {
    // Last page of another size: the blank page still has the first page's
    // rows (bytes per line × 8 wide) and height.
    std::vector<raster_page> pages = {make_page(203, 150, 1), make_page(200, 150, 2), make_page(96, 40, 3)};
    filter_result r = run_filter(job_call("403", "1", options_for(true, false), raster_stream(pages)));
    ASSERT_EQ(r.status, 0) << r.err;
    // 203 pixels need 26 bytes, and 26 × 8 = 208. Pages 2 and 3 would give 200 and 96, so a blank
    // sized from either of them fails the comparison.
    const raster_page blank = blank_page(208, 150);
    EXPECT_EQ(describe_records(parse_stream(r.out), pages, &blank), "P1(1,0,1) P2(0,0,2) P3(0,0,3) B(0,1,4)");
    // The spool name is made of the job id and the page number: the blank after page 3 of job 403
    // is 403_4.
    EXPECT_NE(r.err.find("DEBUG: extra file /tmp/marisdal/403_4_gs.pbm not exists, ignore, create a empty pbm file, "
                         "cupsheight 150, width 208 bytesperline 26\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("DEBUG: extra page 4 jbg file size: "), std::string::npos);
    EXPECT_NE(r.err.find("DEBUG: extra page 4 lastpage to 1\nDEBUG: extra_page m_page 4 buff2 load lastpage is 1\n"
                         "DEBUG: print extra m_page 4 write jbg done\n"),
              std::string::npos);
}

TEST(Duplex, CollatedBlankBackPageIsSentAtOnce) {
    auto pages = numbered_pages(3);
    const raster_page blank = blank_page(200, 150);
    filter_result r = run_filter(job_call("404", "2", options_for(true, true), raster_stream(pages)));
    ASSERT_EQ(r.status, 0);
    // The raster brings each page once, so one set of four records comes out although two copies
    // are asked for. The blank would carry lastpage 1, but with 2 copies it is sent with 0.
    EXPECT_EQ(describe_records(parse_stream(r.out), pages, &blank), "P1(1,0,1) P2(0,0,2) P3(0,0,3) B(0,0,4)");
    EXPECT_NE(r.err.find("DEBUG: current lastpage is 1 pageno 4\n"
                         "DEBUG: force extra lastpage 1 to 0 as the first print when copies is 2\n"
                         "DEBUG: write page 4 header done\n"
                         "PAGE: 4 1\n"
                         "DEBUG: print extra m_page 4 write jbg done\n"),
              std::string::npos);
}

TEST(Duplex, ExistingSpoolFileOfTheBlankPageIsEncodedInstead) {
    // A job holding its lock makes the files it finds its own; plant the
    // file while the filter waits for its raster.
    auto pages = numbered_pages(1);
    // Made with a seed of its own, so its record can't be taken for page 1 or for a blank page.
    raster_page planted = make_page(200, 150, 9);
    filter_process p(job_call("405", "1", options_for(true, false), ""));
    // Once it waits for the raster, the spool directory has been reset.
    ASSERT_TRUE(p.wait_until_reading_input());
    {
        std::ofstream f("/tmp/marisdal/405_2_gs.pbm", std::ios::binary);
        f << pbm_bytes(planted);
    }
    p.write_input(raster_stream(pages));
    filter_result r = p.finish();
    ASSERT_EQ(r.status, 0);
    // The planted page is second in the list given to describe_records, hence the name P2. Had the
    // filter made a blank page instead, the record would not match.
    EXPECT_EQ(describe_records(parse_stream(r.out), {pages[0], planted}), "P1(1,0,1) P2(0,1,2)");
    EXPECT_EQ(r.err.find("DEBUG: extra file"), std::string::npos);
}

TEST(Duplex, SigtermPlacements) {
    auto pages = numbered_pages(3);
    const raster_page blank = blank_page(200, 150);
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    struct placement {
        std::size_t hold;  // raster bytes given before the signal
        const char* wait;  // log line that shows the filter is there
        const char* copies;
        const char* records;
    };
    // A cancelled sheet goes out once, whatever the copies.
    const placement table[] = {
        // Page 1 in hand, before its cancel test: P1 then the blank back.
        {at[0].end, "DEBUG: Page 1 read", "1", "P1(1,0,1) B(0,1,2)"},
        {at[0].end, "DEBUG: Page 1 read", "3", "P1(1,0,1) B(0,1,2)"},
        // Page 2 in hand: the sheet closes with P2 as the last page.
        {at[1].end, "DEBUG: Page 2 read", "1", "P1(1,0,1) P2(0,1,2)"},
        {at[1].end, "DEBUG: Page 2 read", "3", "P1(1,0,1) P2(0,1,2)"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(testing::Message() << t.wait << ", copies " << t.copies);
        filter_process p(job_call("406", t.copies, options_for(true, false), ""));
        p.write_input(raster.substr(0, t.hold));
        ASSERT_TRUE(p.wait_for_log(t.wait));
        p.send_signal(SIGTERM);
        // The rest of the raster is held back until the filter has logged the signal; otherwise it
        // could read on into the next page first. Giving it afterwards shows that the filter stops
        // by itself and not for want of input.
        ASSERT_TRUE(p.wait_for_log("SIGTERM"));
        p.write_input(raster.substr(t.hold));
        filter_result r = p.finish();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(describe_records(parse_stream(r.out), pages, &blank), t.records);
        if (t.hold == at[0].end) {
            // Page 2's pixels were never read, so the blank page was made.
            EXPECT_EQ(r.err.find("Page2 begin"), std::string::npos);
            EXPECT_NE(r.err.find("DEBUG: extra file /tmp/marisdal/406_2_gs.pbm not exists"), std::string::npos);
        }
    }
}

TEST(Duplex, SigtermWhileASheetCopyIsWrittenMakesTheNextCopyTheLast) {
    // The front page codes to more than a pipe holds, so the first copy's
    // data write blocks while standard output is not read.
    std::vector<raster_page> pages = {noise_page(1000, 800, 1), make_page(200, 150, 2), make_page(200, 150, 3)};
    // The false leaves standard output unread until start_reading_output is called.
    filter_process p(job_call("410", "500", options_for(true, false), ""), false);
    // The first page's rows alone are 125 × 800 = 100,000 bytes, more than a pipe holds by default
    // on Linux. A plain write could block the test while the filter is itself blocked on its
    // output.
    p.write_input_async(raster_stream(pages));
    ASSERT_TRUE(p.wait_for_log("DEBUG: write page1 1 header done"));
    p.send_signal(SIGTERM);
    ASSERT_TRUE(p.wait_for_log("SIGTERM"));
    // Reading starts only once the signal is logged. Any earlier, the filter could send an unknown
    // number of the 500 copies before the cancel, and the records couldn't be predicted.
    p.start_reading_output();
    filter_result r = p.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,0,1) P2(0,0,2) P1(1,0,3) P2(0,1,4)");
    // The first copy is finished rather than cut off, and one more full sheet follows to carry
    // lastpage 1. With one of the 500 copies out, the line says 499.
    EXPECT_NE(r.err.find("DEBUG: cancel job, m_page 2 copies 499: this copy is the last\n"), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "PAGE: "), 4);
    EXPECT_EQ(r.err.find("Page3 begin"), std::string::npos);
}

TEST(Duplex, PagesLargerThanTheSheetBuffersPrintWhole) {
    // Noise at 600 dpi A4 codes to more than 4 MiB.
    std::vector<raster_page> pages = {noise_page(4960, 7016, 1), noise_page(4960, 7016, 2)};
    filter_result r = run_filter(job_call("408", "2", options_for(true, false), raster_stream(pages)));
    // Shows only the last 2000 characters of the log. The test on the size keeps the subtraction
    // from wrapping when the log is shorter.
    ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    parsed_stream s = parse_stream(r.out);
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_EQ(s.records.size(), 4u);
    EXPECT_GT(s.records[0].data.size(), 4194304u);
    EXPECT_GT(s.records[1].data.size(), 4194304u);
    EXPECT_EQ(describe_records(s, pages), "P1(1,0,1) P2(0,0,2) P1(1,0,3) P2(0,1,4)");
}
