// The job core run in this process: the filter's raster page source over
// a spool directory of the test's own, the printer stream in memory, the
// log caught line by line, and the cancel flag set at a chosen log line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "convert/raster_pages.h"
#include "convert/stripe_pool.h"
#include "job/job_run.h"
#include "services/log.h"
#include "services/raster_input.h"
#include "services/spool.h"
#include "tests/support/job_oracle.h"
#include "tests/support/raster_fixture.h"
#include "tests/support/record_labels.h"
#include "tests/support/stream_reader.h"
#include "tests/support/temp_dir.h"

using namespace zovozezuv;
using namespace zovozezuv::test;
namespace fs = std::filesystem;

namespace {

struct caught_log {
    std::string text;
    const char* cancel_at = nullptr;  // a format: the cancel flag is set right after it
    cancel_flag* cancel = nullptr;

    static void take(void* context, const char* format, const char* line) {
        auto* self = static_cast<caught_log*>(context);
        self->text += line;
        if (self->cancel_at && std::strcmp(format, self->cancel_at) == 0) self->cancel->set.store(1);
    }
};

struct in_process_result {
    loop_end end = loop_end::page_failed;
    std::string stream;
    std::string log;
};

// Runs a job of `raster` through print_job as the filter sets it up.
in_process_result run_job(const std::string& raster, job_plan plan, const char* cancel_at = nullptr) {
    temp_dir t;
    const fs::path input = t.path / "job.ras";
    std::ofstream(input, std::ios::binary) << raster;
    unique_fd fd(open(input.c_str(), O_RDONLY | O_CLOEXEC));

    cancel_flag cancel;
    caught_log log{{}, cancel_at, &cancel};
    const log_target target(caught_log::take, &log);

    in_process_result result;
    spool_directory spool;
    raster_input in(fd.get());
    cups_page_header2_t first{};
    if (reset_spool_directory(target, plan.job_id, spool, (t.path / "spool").string()) && in.stream() &&
        cupsRasterReadHeader2(in.stream(), &first)) {
        stripe_pool pool(2);
        raster_pages pages(in, first, spool, plan.job_id, &pool, target);
        duplex_state sheets;
        memory_sink sink;
        if (allocate_sheet_buffers(sheets)) {
            result.end = print_job(plan, make_job_params("Duplex=DuplexNoTumble", "7"), sheets, pages, sink, cancel,
                                   target);
        }
        result.stream = sink.bytes();
    }
    result.log = log.text;
    return result;
}

job_plan plan_of(int copies, bool collate, int duplex) {
    job_plan plan;
    plan.job_id = 7;
    plan.copies = copies;
    plan.collate = collate;
    plan.duplex = duplex;
    return plan;
}

}  // namespace

TEST(PageLoop, InProcessJobsGiveTheRecordsOfTheRules) {
    const raster_page blank = blank_page(200, 150);
    for (bool duplex : {false, true}) {
        for (bool collate : {false, true}) {
            for (int copies : {1, 2}) {
                for (int n : {1, 3}) {
                    SCOPED_TRACE(testing::Message() << "duplex " << duplex << " collate " << collate << " copies "
                                                    << copies << " pages " << n);
                    auto pages = numbered_pages(n);
                    in_process_result r = run_job(raster_stream(pages), plan_of(copies, collate, duplex));
                    EXPECT_EQ(r.end, loop_end::finished) << r.log;
                    parsed_stream s = parse_stream(r.stream);
                    ASSERT_TRUE(s.ok) << s.error;
                    EXPECT_EQ(describe_records(s, pages, &blank), expected_records(n, copies, collate, duplex));
                }
            }
        }
    }
}

TEST(PageLoop, CancelWhileTheFrontPageIsBufferedLeavesTheJobRecordAlone) {
    // The cancel lands after page 1's tests of the flag, while it is loaded
    // into buff1: the loop ends at its next test and the half sheet is
    // never sent.
    auto pages = numbered_pages(3);
    in_process_result r = run_job(raster_stream(pages), plan_of(1, false, 1),
                                  "DEBUG: m_page %d buff load collate %d duplex %d lastpage is %d\n");
    EXPECT_EQ(r.end, loop_end::finished);
    EXPECT_NE(r.log.find("DEBUG: m_page 1 buff1 load \n"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("DEBUG: cancel job"), std::string::npos);
    parsed_stream s = parse_stream(r.stream);
    EXPECT_TRUE(s.has_job_record);
    EXPECT_TRUE(s.records.empty());
    EXPECT_EQ(r.log.find("Page2 begin"), std::string::npos);
}
