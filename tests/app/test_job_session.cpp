// The printer application's job path in memory: a job_session driven as
// PAPPL's raster callbacks drive it, its stream caught by a memory writer
// and read back into records named after the pages they carry, against
// the record oracle the filter's tests use.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "printer_app/app_messages.h"
#include "printer_app/job_session.h"
#include "tests/support/job_oracle.h"
#include "tests/support/raster_fixture.h"
#include "tests/support/record_labels.h"
#include "tests/support/stream_reader.h"

namespace zovozezuv::app {
namespace {

using test::raster_page;

int append_to(void* ctx, const void* data, std::size_t n) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), n);
    return 0;
}

void keep_line(void* ctx, const char* line) { static_cast<std::string*>(ctx)->append(line); }

struct session_case {
    int pages;
    int copies;
    bool collated;
    bool duplex;
    bool one_page_per_copy;  // the image path: the one page comes once per copy
    int cancel_at;           // the job is cancelled once this page is complete; 0: never
};

std::string name_of(const session_case& c) {
    std::ostringstream out;
    out << c.pages << " pages, " << c.copies << " copies" << (c.collated ? ", collated" : ", uncollated")
        << (c.duplex ? ", duplex" : ", simplex") << (c.one_page_per_copy ? ", one page per copy" : "");
    if (c.cancel_at) out << ", cancelled at page " << c.cancel_at;
    return out.str();
}

std::vector<std::string> tokens_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

std::string joined(const std::vector<std::string>& tokens) {
    std::string out;
    for (const std::string& t : tokens) out += (out.empty() ? "" : " ") + t;
    return out;
}

// "P2(0,0,3)" with its lastpage set.
std::string with_lastpage(const std::string& token, int lastpage) {
    std::string out = token;
    const auto comma = out.rfind(',');
    out[comma - 1] = static_cast<char>('0' + lastpage);
    return out;
}

// The records the job must give. Collated copies reach the core as pages
// (each copy padded to an even count in duplex) and go out once each, as
// the filter's collated raster does; the oracle's page names are then
// those of the pages fed. A cancel after page k ends the job as if it had
// k pages, the page in hand (or its sheet) going out once, as the last.
std::string expected(const session_case& c) {
    const int document = c.one_page_per_copy ? 1 : c.pages;
    const bool collate = c.copies > 1 && c.collated;
    const bool pad = c.duplex && document % 2 == 1;
    if (!collate) {
        const int pages = c.cancel_at ? c.cancel_at : document;
        std::vector<std::string> records = tokens_of(test::expected_records(pages, c.copies, false, c.duplex));
        if (c.cancel_at && c.copies > 1) {
            const std::size_t per_copy = c.duplex ? 2 : 1;
            records.resize(records.size() - per_copy * static_cast<std::size_t>(c.copies - 1));
            records.back() = with_lastpage(records.back(), 1);
        }
        return joined(records);
    }
    std::vector<std::string> fed;
    for (int copy = 1; copy <= c.copies; ++copy) {
        for (int i = 1; i <= document; ++i) fed.push_back("P" + std::to_string(i));
        if (pad) fed.push_back("B");
    }
    const int pages = c.cancel_at ? c.cancel_at : static_cast<int>(fed.size());
    std::vector<std::string> records = tokens_of(test::expected_records(pages, c.copies, true, c.duplex));
    for (std::size_t i = 0; i < records.size() && i < fed.size(); ++i) {
        if (records[i][0] == 'B') continue;  // the oracle's own blank back page
        records[i] = fed[i] + records[i].substr(records[i].find('('));
    }
    return joined(records);
}

struct session_result {
    session_end end = session_end::failed;
    std::string error;
    std::string records;
    std::string log;
    test::parsed_stream stream;
};

session_result run_session(const session_case& c, const std::vector<raster_page>& pages, const std::string& dir) {
    job_choices choices;
    choices.job_id = 31;
    choices.media = "iso_a4_210x297mm";
    choices.source = "auto";
    choices.sides = c.duplex ? sides_choice::long_edge : sides_choice::one_sided;
    choices.copies = c.copies;
    choices.collated = c.collated;
    session_result result;
    std::string bytes;
    session_io io;
    io.write = append_to;
    io.write_ctx = &bytes;
    io.log = keep_line;
    io.log_ctx = &result.log;
    bool cancelled = false;
    io.is_cancelled = [](void* ctx) { return *static_cast<bool*>(ctx); };
    io.cancel_ctx = &cancelled;
    job_session session(choices, c.one_page_per_copy, dir, io);

    // PAPPL's image path gives the one page once per copy.
    const int given = c.one_page_per_copy ? c.copies : c.pages;
    for (int n = 1; n <= given; ++n) {
        const raster_page& page = pages[c.one_page_per_copy ? 0 : static_cast<std::size_t>(n - 1)];
        const auto page_no = static_cast<unsigned>(c.one_page_per_copy ? 1 : n);
        if (cancelled) {  // as the driver does on each callback of a cancelled job
            session.stop();
            continue;
        }
        const status begun = session.begin_page(page_no, page.width, page.height, page.bytes_per_line);
        EXPECT_TRUE(begun) << begun.text;
        for (unsigned y = 0; y < page.height; ++y) session.put_line(y, page.rows.data() + y * page.bytes_per_line);
        const status ended = session.end_page();
        EXPECT_TRUE(ended) << ended.text;
        if (n == c.cancel_at) cancelled = true;
    }
    if (cancelled) session.stop();
    result.end = session.finish();
    result.error = session.failure().text;
    result.stream = test::parse_stream(bytes);
    const raster_page blank = test::blank_page(pages[0].width, pages[0].height);
    result.records = test::describe_records(result.stream, pages, &blank);
    return result;
}

std::vector<session_case> cases() {
    std::vector<session_case> out;
    for (const int pages : {1, 2, 3, 4}) {
        for (const int copies : {1, 2, 3}) {
            for (const bool collated : {false, true}) {
                if (copies == 1 && collated) continue;  // one copy prints the same either way
                for (const bool duplex : {false, true}) {
                    out.push_back({pages, copies, collated, duplex, false, 0});
                    for (int k = 1; k <= pages; ++k) out.push_back({pages, copies, collated, duplex, false, k});
                }
            }
        }
    }
    for (const int copies : {1, 2, 3}) {
        for (const bool collated : {false, true}) {
            for (const bool duplex : {false, true}) {
                out.push_back({1, copies, collated, duplex, true, 0});
                out.push_back({1, copies, collated, duplex, true, 1});
            }
        }
    }
    return out;
}

class JobSession : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(::mkdtemp(dir_), nullptr); }
    void TearDown() override { EXPECT_EQ(::rmdir(dir_), 0); }
    char dir_[32] = "/tmp/zz-session-XXXXXX";
};

// Every case of the table: the records, their order and flags, the job's
// end, and one page accounting line for each record written.
TEST_F(JobSession, RecordsFollowTheOracle) {
    const std::vector<raster_page> pages = test::numbered_pages(4, 200, 150);
    for (const session_case& c : cases()) {
        SCOPED_TRACE(name_of(c));
        const session_result result = run_session(c, pages, dir_);
        ASSERT_TRUE(result.stream.ok) << result.stream.error;
        EXPECT_TRUE(result.stream.has_job_record);
        EXPECT_EQ(result.records, expected(c));
        EXPECT_EQ(result.end, c.cancel_at ? session_end::cancelled : session_end::printed) << result.error;
        EXPECT_EQ(test::count_of(result.log, "PAGE: "), static_cast<int>(result.stream.records.size()));
    }
}

// The fixture that shows a collated duplex job's copies best: three pages,
// two copies, the blank back page after each copy, the job's last record
// the second copy's blank.
TEST_F(JobSession, CollatedDuplexCopiesEachEndOnTheirBlankBackPage) {
    const std::vector<raster_page> pages = test::numbered_pages(3, 200, 150);
    const session_result result = run_session({3, 2, true, true, false, 0}, pages, dir_);
    ASSERT_TRUE(result.stream.ok) << result.stream.error;
    EXPECT_EQ(result.records, "P1(1,0,1) P2(0,0,2) P3(0,0,3) B(0,0,4) P1(0,0,5) P2(0,0,6) P3(0,0,7) B(0,1,8)");
    EXPECT_EQ(result.end, session_end::printed) << result.error;
}

// A device that holds what it is given and loses it when it is flushed
// (PAPPL's buffer on a full disk): the stream is flushed after each page
// record and at its end, after every byte, and a flush that tells a loss
// fails the job with the write failure.
struct held_device {
    std::string bytes;
    std::size_t flushed_at = 0;  // the bytes given when the flush came
    int flushes = 0;
    int flush_result = 0;
};

session_end print_one_page(held_device& device, std::string& error) {
    job_choices choices;
    choices.job_id = 32;
    choices.media = "iso_a4_210x297mm";
    choices.source = "auto";
    session_io io;
    io.write = [](void* ctx, const void* data, std::size_t n) {
        return append_to(&static_cast<held_device*>(ctx)->bytes, data, n);
    };
    io.flush = [](void* ctx) {
        auto* d = static_cast<held_device*>(ctx);
        d->flushed_at = d->bytes.size();
        ++d->flushes;
        return d->flush_result;
    };
    io.write_ctx = &device;
    job_session session(choices, false, "/tmp", io);
    const raster_page page = test::numbered_pages(1, 200, 150)[0];
    EXPECT_TRUE(session.begin_page(1, page.width, page.height, page.bytes_per_line));
    for (unsigned y = 0; y < page.height; ++y) session.put_line(y, page.rows.data() + y * page.bytes_per_line);
    EXPECT_TRUE(session.end_page());
    const session_end end = session.finish();
    error = session.failure().text;
    return end;
}

TEST(JobSessionDevice, TheStreamEndsWithAFlushWhoseLossFailsTheJob) {
    for (const int flush_result : {0, ENOSPC}) {
        SCOPED_TRACE(flush_result);
        held_device device;
        device.flush_result = flush_result;
        std::string error;
        const session_end end = print_one_page(device, error);
        EXPECT_GE(device.flushes, 1);
        EXPECT_EQ(device.flushed_at, device.bytes.size());
        EXPECT_TRUE(test::parse_stream(device.bytes).ok);
        if (flush_result == 0) {
            EXPECT_EQ(end, session_end::printed) << error;
        } else {
            EXPECT_EQ(end, session_end::failed);
            EXPECT_EQ(error, APP_MSG_WRITE_FAILED);
        }
    }
}

}  // namespace
}  // namespace zovozezuv::app
