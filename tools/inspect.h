// The printer-stream inspector: reads a whole job stream as the filter
// writes it (one job record, then page records that each carry one JBIG1
// image entity), checks every field and decodes every page.
//
// Layout, every integer a signed 32-bit little-endian value:
//   job record   "qz7341_param" 0 0 0 0, job_params_size, the params text
//   page record  "qz7341_printer" 0 0, firstpage, lastpage, datasize,
//                pageno, then datasize bytes of JBIG1 data
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zovozezuv {

inline constexpr std::string_view job_magic{"qz7341_param\0\0\0\0", 16};
inline constexpr std::string_view page_magic{"qz7341_printer\0\0", 16};
inline constexpr std::size_t job_header_size = 16 + 4;
inline constexpr std::size_t page_header_size = 16 + 4 * 4;

// A decoded page: `height` rows of (width + 7) / 8 bytes, leftmost pixel in
// the most significant bit, a set bit black; the padding bits of each row
// are clear.
struct page_bitmap {
    unsigned long width = 0;
    unsigned long height = 0;
    std::vector<unsigned char> rows;
    std::size_t row_bytes() const { return (width + 7) / 8; }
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

struct inspect_result {
    bool job_record_read = false;
    std::string job_params;
    std::vector<page_record> records;
    std::vector<stream_finding> warnings;
    std::optional<stream_finding> error;  // the first fault; reading stops there

    bool ok() const { return !error.has_value(); }
};

struct inspect_options {
    bool keep_bitmaps = false;
    // Pages larger than this are refused before the decoder allocates them
    // (A3 at 1200 dpi is 14031 x 19843).
    unsigned long max_width = 16384;
    unsigned long max_height = 32768;
    // Called for every page record that passed its checks, in stream order.
    std::function<void(const page_record&, const page_bitmap&)> on_page;
};

inspect_result inspect_stream(std::span<const unsigned char> stream, const inspect_options& options = {});

// The report the command prints: the job parameters, one line per record,
// the warnings and the error, each line ending in '\n'.
std::string format_report(const inspect_result& result);
// "record 2 at byte 1283: what" or "job record at byte 16: what".
std::string format_finding(const stream_finding& finding);

}  // namespace zovozezuv
