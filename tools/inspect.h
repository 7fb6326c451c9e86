// The printer-stream inspector: reads a job stream as the filter writes
// it (one job record, then page records that each carry one JBIG1 image
// entity), checks every field and decodes every page. It reads the stream
// record by record and holds one page at a time.
//
// Layout, every integer a signed 32-bit little-endian value:
//   job record   "qz7341_param" 0 0 0 0, job_params_size, the params text
//   page record  "qz7341_printer" 0 0, firstpage, lastpage, datasize,
//                pageno, then datasize bytes of JBIG1 data
//
// The inspector is the filter's test oracle, so it knows the format on
// its own and shares no code with the filter.
#pragma once

#include "tools/byte_source.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zovozezuv::inspect {

inline constexpr std::string_view job_magic{"qz7341_param\0\0\0\0", 16};
inline constexpr std::string_view page_magic{"qz7341_printer\0\0", 16};
inline constexpr std::size_t job_header_size = 16 + 4;
inline constexpr std::size_t page_header_size = 16 + 4 * 4;

// A page bitmap: `height` rows of (width + 7) / 8 bytes, leftmost pixel
// in the most significant bit, a set bit black; the padding bits of each
// row are clear.
struct page_bitmap {
    unsigned long width = 0;
    unsigned long height = 0;
    std::vector<unsigned char> rows;
    std::size_t row_bytes() const { return (width + 7) / 8; }
};

// A page bitmap held elsewhere: by the decoder while a page is handed
// on, or by a page_bitmap.
struct page_view {
    unsigned long width = 0;
    unsigned long height = 0;
    const unsigned char* rows = nullptr;

    page_view() = default;
    page_view(unsigned long w, unsigned long h, const unsigned char* r) : width(w), height(h), rows(r) {}
    page_view(const page_bitmap& page) : width(page.width), height(page.height), rows(page.rows.data()) {}
    std::size_t row_bytes() const { return (width + 7) / 8; }
    std::size_t size() const { return row_bytes() * height; }
};

// One page record that passed every check.
struct page_record {
    int number = 0;           // 1 for the first page record of the stream
    std::size_t offset = 0;   // byte offset of the record's magic
    std::int32_t firstpage = 0;
    std::int32_t lastpage = 0;
    std::int32_t datasize = 0;
    std::int32_t pageno = 0;
    unsigned long width = 0;  // decoded size in pixels
    unsigned long height = 0;
    std::uint64_t black_pixels = 0;
    page_bitmap bitmap;       // filled only with inspect_options::keep_bitmaps

    std::size_t data_offset() const { return offset + page_header_size; }
    // Share of black pixels, 0 to 1.
    double black_share() const;
};

// A fault or a remark about one place in the stream. Record 0 is the job
// record, record n the n-th page record.
struct stream_finding {
    int record = 0;
    std::size_t offset = 0;
    std::string what;
};

// What stopped the reading.
enum class fault_kind {
    malformed,   // the stream breaks the format
    unreadable,  // reading the input failed
    no_memory,   // the inspector can't get the memory a record needs
};

struct inspect_result {
    bool job_record_read = false;
    std::string job_params;
    std::vector<page_record> records;  // with inspect_options::keep_records
    std::vector<stream_finding> warnings;
    std::optional<stream_finding> error;  // the first fault; reading stops there
    fault_kind error_kind = fault_kind::malformed;

    bool ok() const { return !error.has_value(); }
};

struct inspect_options {
    bool keep_records = true;
    bool keep_bitmaps = false;
    // Called once the job record has passed its checks.
    std::function<void(const std::string& job_params)> on_job;
    // Called for every page record that passed its checks, in stream
    // order; the page is valid during the call only.
    std::function<void(const page_record&, const page_view&)> on_page;
};

inspect_result inspect_stream(std::span<const unsigned char> stream, const inspect_options& options = {});
inspect_result inspect_source(byte_source& source, const inspect_options& options = {});

// The report the command prints: the job line, one line per record, then
// the warnings and the error, each line ending in '\n'.
std::string format_report(const inspect_result& result);
// "job params (29 bytes): PageSize=A4 copies=1 jobId=57".
std::string format_job_line(const std::string& job_params);
// "record 1 at byte 49: pageno 1 firstpage 1 lastpage 1 datasize ...".
std::string format_record_line(const page_record& record);
// The warning lines and the error line.
std::string format_findings(const inspect_result& result);
// "record 2 at byte 1283: what" or "job record at byte 16: what".
std::string format_finding(const stream_finding& finding);

}  // namespace zovozezuv::inspect
