#include "tools/inspect.h"

#include "tools/jbig_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace zovozezuv {
namespace {

// Field offsets from the start of a page record.
constexpr std::size_t firstpage_field = 16;
constexpr std::size_t lastpage_field = 20;
constexpr std::size_t datasize_field = 24;
constexpr std::size_t pageno_field = 28;
constexpr std::size_t job_params_size_field = 16;

constexpr const char* no_lastpage_text =
    "no record has lastpage 1: the job was cancelled, or it is a collated duplex job with copies > 1 whose "
    "blank back page went out with lastpage 0";

std::int32_t read_le32(const unsigned char* p) {
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    return static_cast<std::int32_t>(v);
}

// Quotes bytes for a message: printable ASCII as it is, the rest as \xNN.
std::string quote_bytes(std::span<const unsigned char> bytes) {
    std::string text = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    return text + "\"";
}

std::span<const unsigned char> as_bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

struct stream_cursor {
    std::span<const unsigned char> stream;
    std::size_t pos = 0;

    std::size_t left() const { return stream.size() - pos; }
    const unsigned char* at(std::size_t offset) const { return stream.data() + pos + offset; }
};

bool fail(inspect_result& result, int record, std::size_t offset, std::string what) {
    result.error = stream_finding{record, offset, std::move(what)};
    return false;
}

bool starts_like(const stream_cursor& in, std::string_view magic) {
    const std::size_t n = std::min(in.left(), magic.size());
    return n == 0 || std::memcmp(in.at(0), magic.data(), n) == 0;
}

// Checks the magic and that the whole fixed-size header is present.
bool check_header_bytes(const stream_cursor& in, std::string_view magic, std::size_t header_size, int record,
                        inspect_result& result) {
    if (!starts_like(in, magic)) {
        const std::size_t n = std::min(in.left(), magic.size());
        return fail(result, record, in.pos,
                    "wrong magic " + quote_bytes({in.at(0), n}) + ", expected " + quote_bytes(as_bytes(magic)));
    }
    if (in.left() < header_size) {
        return fail(result, record, in.pos,
                    "the stream ends inside the record header, after " + std::to_string(in.left()) + " of " +
                        std::to_string(header_size) + " bytes");
    }
    return true;
}

bool read_job_record(stream_cursor& in, inspect_result& result) {
    if (!check_header_bytes(in, job_magic, job_header_size, 0, result)) return false;
    const std::int32_t size = read_le32(in.at(job_params_size_field));
    const std::size_t field = in.pos + job_params_size_field;
    if (size < 0) return fail(result, 0, field, "job_params_size is " + std::to_string(size));
    const std::size_t follow = in.left() - job_header_size;
    if (static_cast<std::size_t>(size) > follow) {
        return fail(result, 0, field,
                    "job_params_size " + std::to_string(size) + " runs past the end of the stream: " +
                        std::to_string(follow) + " bytes follow");
    }
    const auto* text = reinterpret_cast<const char*>(in.at(job_header_size));
    result.job_params.assign(text, static_cast<std::size_t>(size));
    const std::size_t nul = result.job_params.find('\0');
    if (nul != std::string::npos) {
        result.warnings.push_back({0, in.pos + job_header_size + nul, "the job params contain a NUL byte"});
    }
    in.pos += job_header_size + static_cast<std::size_t>(size);
    return true;
}

bool check_flag(const char* name, std::int32_t value, int record, std::size_t offset, inspect_result& result) {
    if (value == 0 || value == 1) return true;
    return fail(result, record, offset, std::string(name) + " is " + std::to_string(value) + "; a flag is 0 or 1");
}

// Reads and checks the header fields of page record `record.number`.
bool read_page_header(const stream_cursor& in, page_record& record, inspect_result& result) {
    const int n = record.number;
    if (!check_header_bytes(in, page_magic, page_header_size, n, result)) return false;
    record.offset = in.pos;
    record.firstpage = read_le32(in.at(firstpage_field));
    record.lastpage = read_le32(in.at(lastpage_field));
    record.datasize = read_le32(in.at(datasize_field));
    record.pageno = read_le32(in.at(pageno_field));
    if (!check_flag("firstpage", record.firstpage, n, in.pos + firstpage_field, result)) return false;
    if (!check_flag("lastpage", record.lastpage, n, in.pos + lastpage_field, result)) return false;
    if (record.datasize < 0) {
        return fail(result, n, in.pos + datasize_field, "datasize is " + std::to_string(record.datasize));
    }
    const std::size_t follow = in.left() - page_header_size;
    if (static_cast<std::size_t>(record.datasize) > follow) {
        return fail(result, n, in.pos + datasize_field,
                    "datasize " + std::to_string(record.datasize) + " runs past the end of the stream: " +
                        std::to_string(follow) + " bytes follow the header");
    }
    if (record.pageno != n) {
        return fail(result, n, in.pos + pageno_field,
                    "pageno is " + std::to_string(record.pageno) + ", expected " + std::to_string(n));
    }
    return true;
}

bool decode_page_data(const stream_cursor& in, const inspect_options& options, page_record& record,
                      page_bitmap& page, inspect_result& result) {
    const std::span<const unsigned char> data{in.at(page_header_size), static_cast<std::size_t>(record.datasize)};
    jbig_header header;
    jbig_fault fault;
    if (!jbig_decode(data, {options.max_width, options.max_height}, page, header, fault)) {
        return fail(result, record.number, record.data_offset() + fault.at, "JBIG data: " + fault.what);
    }
    if (!has_filter_coding(header)) {
        result.warnings.push_back({record.number, record.data_offset(),
                                   "JBIG coding " + describe_coding(header) + " differs from the filter's"});
    }
    record.width = page.width;
    record.height = page.height;
    record.black_pixels = count_black(page);
    return true;
}

bool read_page_record(stream_cursor& in, const inspect_options& options, inspect_result& result) {
    page_record record;
    record.number = static_cast<int>(result.records.size()) + 1;
    if (!read_page_header(in, record, result)) return false;
    page_bitmap page;
    if (!decode_page_data(in, options, record, page, result)) return false;
    if (options.on_page) options.on_page(record, page);
    if (options.keep_bitmaps) record.bitmap = std::move(page);
    in.pos += page_header_size + static_cast<std::size_t>(record.datasize);
    result.records.push_back(std::move(record));
    return true;
}

// Bytes after a record with lastpage 1: another record, or trailing data.
void report_after_last_page(const stream_cursor& in, inspect_result& result) {
    const page_record& last = result.records.back();
    if (starts_like(in, page_magic)) {
        fail(result, last.number, last.offset + lastpage_field,
             "lastpage is 1, but record " + std::to_string(last.number + 1) + " follows at byte " +
                 std::to_string(in.pos));
        return;
    }
    fail(result, last.number + 1, in.pos,
         std::to_string(in.left()) + " bytes of trailing data follow the last page record");
}

void check_job_end(const stream_cursor& in, inspect_result& result) {
    if (result.records.empty()) {
        result.warnings.push_back({0, in.pos, "the stream has no page records: the job was cancelled before its first page"});
        return;
    }
    const page_record& last = result.records.back();
    if (last.lastpage != 1) result.warnings.push_back({last.number, last.offset + lastpage_field, no_lastpage_text});
}

}  // namespace

double page_record::black_share() const {
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    return pixels > 0 ? static_cast<double>(black_pixels) / pixels : 0.0;
}

inspect_result inspect_stream(std::span<const unsigned char> stream, const inspect_options& options) {
    inspect_result result;
    stream_cursor in{stream};
    if (!read_job_record(in, result)) return result;
    result.job_record_read = true;
    while (in.left() > 0) {
        if (!result.records.empty() && result.records.back().lastpage == 1) {
            report_after_last_page(in, result);
            return result;
        }
        if (!read_page_record(in, options, result)) return result;
    }
    check_job_end(in, result);
    return result;
}

}  // namespace zovozezuv
