// How the end of the raster input decides the job, on the real binary: a
// SIGTERM while the input stays open and silent (before the first page,
// inside the first header, inside page 1), a raster file that is a FIFO
// without a writer, and a read that fails right after a whole page.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "services/holders.h"
#include "tests/support/filter_run.h"
#include "tests/support/raster_fixture.h"
#include "tests/support/record_labels.h"
#include "tests/support/stream_reader.h"

using namespace zovozezuv;
using namespace zovozezuv::test;

namespace {

// A filter still running this long after its SIGTERM is taken for one
// that does not hear it.
constexpr int hang_ms = 10000;

constexpr const char* cancelled_before_first_page = "DEBUG: Job cancelled before its first page arrived\n";

std::string job_record_of(const std::string& params) {
    std::string s("qz7341_param\0\0\0\0", 16);
    const auto n = static_cast<std::uint32_t>(params.size());
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(n >> (8 * i)));
    return s + params;
}

// Sends SIGTERM and waits for the end with the input left open; a filter
// that does not end is killed, so that the test fails instead of hanging.
filter_result cancel_and_finish(filter_process& p) {
    p.send_signal(SIGTERM);
    if (!p.wait_for_exit(hang_ms)) {
        ADD_FAILURE() << "the filter still runs " << hang_ms << " ms after SIGTERM";
        p.send_signal(SIGKILL);
    }
    return p.finish();
}

struct temp_fifo {
    std::string path;
    temp_fifo() {
        char pattern[] = "/tmp/zz-fifo-XXXXXX";
        if (::mkdtemp(pattern)) {
            path = std::string(pattern) + "/raster";
            if (::mkfifo(path.c_str(), 0600) != 0) path.clear();
        }
    }
    ~temp_fifo() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
    }
};

}  // namespace

TEST(InputEnds, SigtermWhileStandardInputStaysOpenAndSilent) {
    const auto pages = numbered_pages(2, 800, 300);
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    const std::size_t inside_page_1 = at[0].pixels + 120 * 100 + 7;
    raster_page partial = pages[0];
    std::fill(partial.rows.begin() + static_cast<long>(inside_page_1 - at[0].pixels), partial.rows.end(), 0);
    struct placement {
        const char* name;
        std::size_t hold;  // raster bytes written before the signal; the input stays open
        const char* wait;  // the log line that shows the filter got them
        const char* records;
    };
    const placement table[] = {
        {"nothing written", 0, "DEBUG: input copies is 2 \n", ""},
        {"inside the first header", at[0].header + 300, "DEBUG: input copies is 2 \n", ""},
        // The page in hand is the last, its rows that never came white.
        {"inside page 1", inside_page_1, "DEBUG: Page1 begin", "P1(1,1,1)"},
        // Page 1 read whole and in hand: its first copy is the last record.
        {"inside page 2's header", at[1].header + 300, "DEBUG: Page 1 read", "P1(1,1,1)"},
    };
    for (const placement& t : table) {
        SCOPED_TRACE(t.name);
        filter_process p(job_call("851", "2", "Duplex=None", ""));
        p.write_input(raster.substr(0, t.hold));
        ASSERT_TRUE(p.wait_for_log(t.wait));
        ASSERT_TRUE(p.wait_until_reading_input());
        const filter_result r = cancel_and_finish(p);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
        if (std::string(t.records).empty()) {
            EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes written";
            EXPECT_NE(r.err.find(cancelled_before_first_page), std::string::npos) << r.err;
        } else {
            const parsed_stream s = parse_stream(r.out);
            EXPECT_TRUE(s.ok) << s.error;
            const std::string record = job_record_of("Duplex=None copies=1 jobId=851");
            EXPECT_EQ(r.out.substr(0, record.size()), record);
            const bool page_1_whole = t.hold > at[0].end;
            EXPECT_EQ(describe_records(s, {page_1_whole ? pages[0] : partial, pages[1]}), t.records);
            EXPECT_NE(r.err.find("DEBUG: Job cancelled while waiting for its raster; page 1 is the last\n"),
                      std::string::npos);
        }
    }
}

TEST(InputEnds, SigtermWhileTheRasterFileIsAFifoWithoutWriter) {
    temp_fifo fifo;
    ASSERT_FALSE(fifo.path.empty());
    filter_call call = job_call("852", "1", "Duplex=None", "");
    call.args.push_back(fifo.path);
    filter_process p(call);
    ASSERT_TRUE(p.wait_for_log("DEBUG: input copies is 1 \n"));
    // A filter that opens the FIFO waiting for its writer never gets to
    // read: the signal then comes after this wait.
    (void)p.wait_until_reading_input(3000);
    const filter_result r = cancel_and_finish(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find(cancelled_before_first_page), std::string::npos) << r.err;
}

TEST(InputEnds, FifoWhoseWriterComesLaterIsReadWhole) {
    // The FIFO is opened before its writer comes: the filter waits for
    // the writer, and does not take the FIFO for an empty job.
    temp_fifo fifo;
    ASSERT_FALSE(fifo.path.empty());
    const auto pages = numbered_pages(2);
    filter_call call = job_call("853", "1", "Duplex=None", "");
    call.args.push_back(fifo.path);
    filter_process p(call);
    ASSERT_TRUE(p.wait_until_reading_input());
    {
        unique_fd writer(::open(fifo.path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(writer);
        const std::string raster = raster_stream(pages);
        ASSERT_EQ(::write(writer.get(), raster.data(), raster.size()), static_cast<ssize_t>(raster.size()));
    }
    const filter_result r = p.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,0,1) P2(0,1,2)");
}

TEST(InputEnds, ReadErrorRightAfterAWholePageEndsTheJobAsBroken) {
    // The raster lies in this process's memory, its last byte the last of
    // a mapping: read through /proc/self/mem, its bytes come, then EIO, as
    // from a disk that fails. The raster is whole up to there, so only the
    // read error tells that pages may be missing.
    const auto pages = numbered_pages(2);
    const std::string raster = raster_stream(pages);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t span = (raster.size() + page - 1) / page * page;
    auto* map = static_cast<unsigned char*>(
        ::mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    unsigned char* start = map + span - raster.size();
    std::memcpy(start, raster.data(), raster.size());
    ASSERT_EQ(::munmap(map + span, page), 0);
    unique_fd mem(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(mem);
    const auto offset = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(start));
    ASSERT_EQ(::lseek(mem.get(), offset, SEEK_SET), offset);

    filter_call call = job_call("854", "1", "Duplex=None", "");
    call.stdin_fd = mem.get();
    const filter_result r = run_filter(call);
    ::munmap(map, span);
    EXPECT_EQ(r.status, 1);
    // The pages before it go out as a complete stream, page 2 the last.
    EXPECT_EQ(describe_records(parse_stream(r.out), pages), "P1(1,0,1) P2(0,1,2)");
    EXPECT_EQ(count_of(r.err, "ERROR: "), 1) << r.err;
    EXPECT_NE(r.err.find("ERROR: Page 3: its raster header can't be read"), std::string::npos) << r.err;
}
