// libFuzzer entry over the filter's raster input: the bytes are the job's
// raster stream as libcups reads it, and each page takes the filter's path
// through header check, pixel read and JBIG coding. The spool files and
// the printer stream are left out: they only copy bytes already checked.
//
// The filter's log goes to /dev/null while fuzzing; set ZOVOZEZUV_FUZZ_LOG
// to see it.

#include <cups/raster.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/holders.h"
#include "convert/capture.h"
#include "convert/jbig_codec.h"

using namespace zovozezuv;

namespace {

// Enough pages to reach the second page's header and data and a third
// header after them.
constexpr int max_pages = 4;
// Larger pages are read but not coded, to keep each input fast.
constexpr std::size_t max_coded_bytes = 1u << 20;

void close_raster(cups_raster_t* r) { cupsRasterClose(r); }
using unique_raster = c_handle<cups_raster_t, close_raster>;

struct memory_source {
    const unsigned char* at;
    std::size_t left;
};

ssize_t read_memory(void* context, unsigned char* buffer, std::size_t length) {
    auto* source = static_cast<memory_source*>(context);
    const std::size_t n = std::min(length, source->left);
    if (n > 0) std::memcpy(buffer, source->at, n);
    source->at += n;
    source->left -= n;
    return static_cast<ssize_t>(n);
}

// A copy of a page bitmap that ends where an inaccessible page begins.
// libjbig isn't built with the sanitizers; the guard page turns a read or
// write of it past the last row into a fault.
class guarded_copy {
public:
    guarded_copy(const unsigned char* data, std::size_t size) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t data_pages = (size + page - 1) / page;
        length_ = (data_pages + 1) * page;
        void* p = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            length_ = 0;
            return;
        }
        base_ = static_cast<unsigned char*>(p);
        if (mprotect(base_ + data_pages * page, page, PROT_NONE) != 0) return;
        data_ = base_ + data_pages * page - size;
        std::memcpy(data_, data, size);
    }
    ~guarded_copy() {
        if (base_) munmap(base_, length_);
    }
    guarded_copy(const guarded_copy&) = delete;
    guarded_copy& operator=(const guarded_copy&) = delete;

    unsigned char* data() const { return data_; }

private:
    unsigned char* base_ = nullptr;
    unsigned char* data_ = nullptr;
    std::size_t length_ = 0;
};

// One raster page as the filter takes it. False where the filter would
// end the job.
bool take_page(cups_raster_t* raster, const cups_page_header2_t& header, int page) {
    if (!check_page_header(header, page)) return false;
    byte_buffer pixels;
    unsigned got = 0;
    if (!read_page_pixels(raster, header, page, pixels, got)) return false;
    const std::size_t bytes = static_cast<std::size_t>(header.cupsHeight) * header.cupsBytesPerLine;
    if (bytes > max_coded_bytes) return true;
    guarded_copy rows(pixels.data(), bytes);
    if (!rows.data()) return false;
    std::vector<unsigned char> jbig;
    std::string error;
    return jbig_encode(bitmap_view{rows.data(), header.cupsWidth, header.cupsHeight}, jbig, error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The filter logs through stdio's stderr. Pointing that stream at
    // /dev/null silences it, while libFuzzer and the sanitizers keep
    // writing their reports to file descriptor 2.
    if (!std::getenv("ZOVOZEZUV_FUZZ_LOG")) {
        if (std::FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    memory_source source{data, size};
    unique_raster raster(cupsRasterOpenIO(read_memory, &source, CUPS_RASTER_READ));
    if (!raster) return 0;
    cups_page_header2_t header;
    for (int page = 1; page <= max_pages; ++page) {
        std::memset(&header, 0, sizeof header);
        if (!cupsRasterReadHeader2(raster.get(), &header)) break;
        if (!take_page(raster.get(), header, page)) break;
    }
    return 0;
}
