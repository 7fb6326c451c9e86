// libFuzzer entry over the filter's page path: the bytes are the job's
// raster stream as libcups reads it, and the job core runs on it as the
// filter runs it (first header check, then the page loop with capture,
// spool files, JBIG coding and records), with the printer stream in
// memory and a spool directory of the fuzzer's own. The input's length
// picks one of the plans, so that copies, collation and duplex sheets are
// all driven.
//
// The filter's log goes nowhere while fuzzing; set ZOVOZEZUV_FUZZ_LOG to
// see it.

#include <cups/raster.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "convert/capture.h"
#include "convert/raster_pages.h"
#include "convert/stripe_pool.h"
#include "job/job_run.h"
#include "services/file_io.h"
#include "services/holders.h"
#include "services/log.h"
#include "services/raster_input.h"
#include "services/spool.h"

// While fuzzing, allocations above a limit fail (fuzz.sh). The
// sanitizer's own operator new ends the run on such a failure instead of
// throwing, so that the filter's out-of-memory paths could not be reached:
// here operator new takes its memory from malloc, which returns null past
// the limit, and throws std::bad_alloc as the language says it does.
void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace zovozezuv;

namespace {

// The input as a file of its own, read as the filter reads standard input.
unique_fd input_file(const std::uint8_t* data, std::size_t size) {
    unique_fd fd(memfd_create("zz-fuzz-raster", MFD_CLOEXEC));
    if (!fd) return fd;
    if (!write_all(fd.get(), data, size)) return unique_fd();
    if (lseek(fd.get(), 0, SEEK_SET) != 0) return unique_fd();
    return fd;
}

void drop_line(void*, const char*, const char*) {}

std::string spool_path;

job_plan plan_for(std::size_t size) {
    job_plan plan;
    plan.job_id = 5;
    plan.copies = static_cast<int>(size % 3);  // 0, 1 or 2
    plan.collate = (size / 3) % 2 != 0;
    plan.duplex = static_cast<int>((size / 6) % 2);
    return plan;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/zz-fuzz-spool-XXXXXX";
    if (const char* dir = mkdtemp(pattern)) spool_path = std::string(dir) + "/spool";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const log_target log = std::getenv("ZOVOZEZUV_FUZZ_LOG") ? log_target() : log_target(drop_line, nullptr);
    job_plan plan = plan_for(size);
    spool_directory spool;
    if (!reset_spool_directory(log, plan.job_id, spool, spool_path)) return 0;

    unique_fd fd = input_file(data, size);
    if (!fd) return 0;
    raster_input raster(fd.get());
    if (!raster.stream()) return 0;
    cups_page_header2_t first{};
    if (!cupsRasterReadHeader2(raster.stream(), &first) || !check_page_header(first, 1)) return 0;

    static stripe_pool pool(2);
    raster_pages pages(raster, first, spool, plan.job_id, &pool, log);
    duplex_state sheets;
    if (!allocate_sheet_buffers(sheets)) return 0;
    memory_sink stream;
    cancel_flag cancel;
    (void)print_job(plan, make_job_params("", "5"), sheets, pages, stream, cancel, log);
    return 0;
}
