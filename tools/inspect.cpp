/*
 * Reads one job record and then page records from a byte source, checks them and decodes each
 * page, until the stream ends or a fault stops it. inspect_source ties source, options and result
 * together in a stream_reader that the helpers hand along, and its offset has to move with every
 * byte taken from the source. The record readers return false once fail has stored the error, and
 * their callers then stop at once. The callbacks get the job params and each page as soon as these
 * have passed. At the end a failed read replaces whatever error was stored before.
 */
#include "tools/inspect.h"

#include "tools/jbig_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace zovozezuv::inspect {
namespace {

// Field offsets from the start of a record.
constexpr std::size_t firstpage_field = 16;
constexpr std::size_t lastpage_field = 20;
constexpr std::size_t datasize_field = 24;
constexpr std::size_t pageno_field = 28;
constexpr std::size_t job_params_size_field = 16;

// The pieces the job params are read in.
constexpr std::size_t text_piece = 1 << 16;

constexpr const char* no_lastpage_text =
    "no record has lastpage 1: the job was cancelled, or it is a collated duplex job with copies > 1 whose "
    "blank back page went out with lastpage 0";

// Puts the value together byte by byte, so neither the host's byte order nor the alignment of p
// matters. The shifts are done unsigned, as the top byte may reach the sign bit. 44 01 00 00 gives
// 0x144, or 324, and ff ff ff ff gives -1.
std::int32_t read_le32(const unsigned char* p) {
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    return static_cast<std::int32_t>(v);
}

// Quotes bytes for a message: printable ASCII as it is, the rest as \xNN.
std::string quote_bytes(std::span<const unsigned char> bytes) {
    std::string text = "\"";
    for (unsigned char c : bytes) {
        // Quotes and backslashes are escaped, so a \x in the message that stands for a byte
        // differs from one that was in the data.
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            // Room for the backslash, the x, two digits and the closing NUL.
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

// The reading of one stream. A source that knows its length lets a
// record's size be checked before its data is read; from a pipe the data
// is read (and passed over) to find out, so that both report the same.
struct stream_reader {
    byte_source& source;
    const inspect_options& options;
    inspect_result& result;
    bool sized;                     // the source knows how many bytes are left
    std::size_t pos = 0;            // offset of the next byte
    int record = 0;                 // the record being read
    int pages = 0;                  // page records that passed
    std::size_t last_offset = 0;    // the last of them
    std::int32_t last_lastpage = 0;
};

// Reads through here keep pos equal to the offset in the stream; a read straight from source would
// make later offsets wrong unless pos is moved by hand, as decode_page_data does.
std::size_t take(stream_reader& in, unsigned char* out, std::size_t size) {
    const std::size_t got = in.source.read(out, size);
    in.pos += got;
    return got;
}

std::uint64_t pass(stream_reader& in, std::uint64_t size) {
    const std::uint64_t passed = in.source.skip(size);
    in.pos += static_cast<std::size_t>(passed);
    return passed;
}

// Stores the error over any earlier one, which inspect_source relies on to put a read failure
// first. It returns false so that a check can end with "return fail(...)".
bool fail(stream_reader& in, int record, std::size_t offset, std::string what,
          fault_kind kind = fault_kind::malformed) {
    in.result.error = stream_finding{record, offset, std::move(what)};
    in.result.error_kind = kind;
    return false;
}

// Compares only the bytes that came. A header cut off inside a magic that matches so far is thus
// reported as a cut header, not as a wrong magic, and zero bytes count as a match.
bool starts_like(const unsigned char* bytes, std::size_t got, std::string_view magic) {
    return std::memcmp(bytes, magic.data(), std::min(got, magic.size())) == 0;
}

// Checks the magic and that the whole fixed-size header came.
bool check_header_bytes(stream_reader& in, const unsigned char* bytes, std::size_t got, std::size_t start,
                        std::string_view magic, std::size_t header_size) {
    if (!starts_like(bytes, got, magic)) {
        return fail(in, in.record, start,
                    "wrong magic " + quote_bytes({bytes, std::min(got, magic.size())}) + ", expected " +
                        quote_bytes(as_bytes(magic)));
    }
    if (got < header_size) {
        return fail(in, in.record, start,
                    "the stream ends inside the record header, after " + std::to_string(got) + " of " +
                        std::to_string(header_size) + " bytes");
    }
    return true;
}

// `follow` is the number of bytes that were really there, and `field` the stream offset of the
// size field that promised more.
bool fail_past_end(stream_reader& in, std::size_t field, const char* name, std::int32_t size, std::uint64_t follow,
                   const char* after) {
    return fail(in, in.record, field,
                std::string(name) + " " + std::to_string(size) + " runs past the end of the stream: " +
                    std::to_string(follow) + " bytes follow" + after);
}

// Reads up to `size` bytes of text, in pieces, so that a size the stream
// does not hold costs no memory; false when there is no memory for them.
bool read_text(stream_reader& in, std::size_t size, std::string& text) {
    try {
        // With a sized source the caller has checked size against the bytes left, so it may be
        // reserved. From a pipe it is only a claim, and the text grows with what arrives.
        if (in.sized) text.reserve(size);
        unsigned char piece[text_piece];
        while (text.size() < size) {
            const std::size_t want = std::min(text_piece, size - text.size());
            const std::size_t got = take(in, piece, want);
            text.append(reinterpret_cast<const char*>(piece), got);
            if (got < want) break;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool read_job_record(stream_reader& in) {
    unsigned char header[job_header_size];
    const std::size_t got = take(in, header, job_header_size);
    if (!check_header_bytes(in, header, got, 0, job_magic, job_header_size)) return false;
    const std::int32_t size = read_le32(header + job_params_size_field);
    // This has to come before the cast below, which would turn a negative size into a huge one.
    if (size < 0) return fail(in, 0, job_params_size_field, "job_params_size is " + std::to_string(size));
    const auto want = static_cast<std::size_t>(size);
    // left() has a value whenever sized is set. The header is already read, so it counts just the
    // bytes behind it.
    if (in.sized && want > *in.source.left()) {
        return fail_past_end(in, job_params_size_field, "job_params_size", size, *in.source.left(), "");
    }
    std::string text;
    if (!read_text(in, want, text)) {
        return fail(in, 0, job_params_size_field, "no memory for the job params of " + std::to_string(want) + " bytes",
                    fault_kind::no_memory);
    }
    // A pipe's missing bytes show up only here. A sized source can get here too, when reading
    // fails partway.
    if (text.size() < want) return fail_past_end(in, job_params_size_field, "job_params_size", size, text.size(), "");
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        // The offset counts from the start of the stream: a NUL at index 5 of the text is byte 25,
        // after the 20 header bytes.
        in.result.warnings.push_back({0, job_header_size + nul, "the job params contain a NUL byte"});
    }
    in.result.job_params = std::move(text);
    in.result.job_record_read = true;
    if (in.options.on_job) in.options.on_job(in.result.job_params);
    return true;
}

bool check_flag(stream_reader& in, const char* name, std::int32_t value, std::size_t offset) {
    if (value == 0 || value == 1) return true;
    return fail(in, in.record, offset, std::string(name) + " is " + std::to_string(value) + "; a flag is 0 or 1");
}

// From a pipe: reads over the rest of the record's data, `taken` bytes of
// which are read already, to tell whether the stream holds all of it.
bool data_present(stream_reader& in, const page_record& record, std::uint64_t taken) {
    const auto size = static_cast<std::uint64_t>(record.datasize);
    const std::uint64_t passed = pass(in, size - taken);
    if (taken + passed == size) return true;
    return fail_past_end(in, record.offset + datasize_field, "datasize", record.datasize, taken + passed,
                         " the header");
}

// Reads the header fields of the page record whose header bytes are
// `header` and checks them.
bool read_page_header(stream_reader& in, const unsigned char* header, std::size_t got, std::size_t start,
                      page_record& record) {
    // The fields may be read only after this check, since a short read leaves the rest of the
    // header buffer unset.
    if (!check_header_bytes(in, header, got, start, page_magic, page_header_size)) return false;
    record.number = in.record;
    record.offset = start;
    record.firstpage = read_le32(header + firstpage_field);
    record.lastpage = read_le32(header + lastpage_field);
    record.datasize = read_le32(header + datasize_field);
    record.pageno = read_le32(header + pageno_field);
    if (!check_flag(in, "firstpage", record.firstpage, start + firstpage_field)) return false;
    if (!check_flag(in, "lastpage", record.lastpage, start + lastpage_field)) return false;
    // A negative datasize has to be refused before it is cast to unsigned below and in
    // decode_page_data.
    if (record.datasize < 0) {
        return fail(in, in.record, start + datasize_field, "datasize is " + std::to_string(record.datasize));
    }
    if (in.sized && static_cast<std::uint64_t>(record.datasize) > *in.source.left()) {
        return fail_past_end(in, start + datasize_field, "datasize", record.datasize, *in.source.left(), " the header");
    }
    if (record.pageno != record.number) {
        // For a sized source the data's length was checked just above. A pipe has to be read over
        // first, so that a record with both a wrong pageno and missing data gets the same fault
        // from either.
        if (!in.sized && !data_present(in, record, 0)) return false;
        return fail(in, in.record, start + pageno_field,
                    "pageno is " + std::to_string(record.pageno) + ", expected " + std::to_string(record.number));
    }
    return true;
}

// Decodes straight from the stream, with limited_source keeping the decoder from reading into the
// next record. Those reads bypass take, so pos is moved afterwards by what was taken. Fault
// offsets count from the start of the data: for a record at byte 49 the data starts at 49 + 36 =
// 85, and a fault at 10 is reported at byte 95.
bool decode_page_data(stream_reader& in, page_record& record) {
    const auto size = static_cast<std::size_t>(record.datasize);
    limited_source data(in.source, size);
    decoded_page decoded;
    jbig_fault fault;
    const bool ok = jbig_decode(data, size, decoded, fault);
    in.pos += static_cast<std::size_t>(data.taken());
    // Data that was cut off can also make the decoder fail, so on a pipe the missing bytes are
    // looked for first and win over the JBIG fault.
    if (!in.sized && data.taken() < size && !data_present(in, record, data.taken())) return false;
    if (!ok) {
        return fail(in, in.record, record.data_offset() + fault.at, "JBIG data: " + fault.what,
                    fault.no_memory ? fault_kind::no_memory : fault_kind::malformed);
    }
    const page_view& page = decoded.page;
    record.width = page.width;
    record.height = page.height;
    record.black_pixels = count_black(page);
    if (in.options.on_page) in.options.on_page(record, page);
    // The rows are copied, because the view doesn't own them and `decoded` ends with this
    // function.
    if (in.options.keep_bitmaps) record.bitmap = {page.width, page.height, {page.rows, page.rows + page.size()}};
    return true;
}

bool read_page_record(stream_reader& in, const unsigned char* header, std::size_t got, std::size_t start) {
    page_record record;
    if (!read_page_header(in, header, got, start, record)) return false;
    if (!decode_page_data(in, record)) return false;
    // The reader's state changes only after all checks, so pages counts records that passed, and
    // the next record is expected to have the number pages + 1.
    in.pages = record.number;
    in.last_offset = record.offset;
    in.last_lastpage = record.lastpage;
    if (in.options.keep_records) in.result.records.push_back(std::move(record));
    return true;
}

// Bytes after a record with lastpage 1: another record, or trailing data.
void report_after_last_page(stream_reader& in, const unsigned char* header, std::size_t got, std::size_t start) {
    // The blame goes to the lastpage field of the record before, not to the record that follows:
    // with the last record at byte 49 the fault is at byte 69. Even a cut piece of the magic
    // counts as another record.
    if (starts_like(header, got, page_magic)) {
        fail(in, in.pages, in.last_offset + lastpage_field,
             "lastpage is 1, but record " + std::to_string(in.pages + 1) + " follows at byte " + std::to_string(start));
        return;
    }
    // The header-sized read has already taken `got` bytes; the rest is passed over to the end to
    // give the full count.
    const std::uint64_t trailing = got + pass(in, UINT64_MAX);
    fail(in, in.pages + 1, start, std::to_string(trailing) + " bytes of trailing data follow the last page record");
}

// A job that stops early is still well formed, so these are warnings and the result stays ok.
void check_job_end(stream_reader& in) {
    if (in.pages == 0) {
        in.result.warnings.push_back(
            {0, in.pos, "the stream has no page records: the job was cancelled before its first page"});
        return;
    }
    if (in.last_lastpage != 1) in.result.warnings.push_back({in.pages, in.last_offset + lastpage_field, no_lastpage_text});
}

void read_stream(stream_reader& in) {
    if (!read_job_record(in)) return;
    for (;;) {
        // Set before anything is read, so that running out of memory is reported against the
        // record being worked on.
        in.record = in.pages + 1;
        const std::size_t start = in.pos;
        unsigned char header[page_header_size];
        const std::size_t got = take(in, header, page_header_size);
        // No bytes at a record boundary is the regular end of the stream; a few bytes go on and
        // fail the header check.
        if (got == 0) break;
        if (in.pages > 0 && in.last_lastpage == 1) {
            report_after_last_page(in, header, got, start);
            return;
        }
        if (!read_page_record(in, header, got, start)) return;
    }
    // A failed read can look like the end as well, and the warnings about missing pages would then
    // mislead.
    if (in.source.failure().empty()) check_job_end(in);
}

}  // namespace

double page_record::black_share() const {
    // Multiplied as doubles, so large sizes can't overflow. An image of 100 by 50 with 1250 black
    // pixels gives 0.25, and one without pixels gives 0.
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    return pixels > 0 ? static_cast<double>(black_pixels) / pixels : 0.0;
}

inspect_result inspect_source(byte_source& source, const inspect_options& options) {
    inspect_result result;
    // Whether the source is sized is settled here once, before the first read; the members not
    // listed keep their defaults.
    stream_reader in{source, options, result, source.left().has_value()};
    try {
        read_stream(in);
    } catch (const std::bad_alloc&) {
        fail(in, in.record, in.pos, "no memory to go on", fault_kind::no_memory);
    }
    // A failed read ends the data early: that, not the fault it seems to
    // make, is what stopped the reading.
    const std::string failure = source.failure();
    if (!failure.empty()) fail(in, in.record, in.pos, "the stream can't be read: " + failure, fault_kind::unreadable);
    return result;
}

inspect_result inspect_stream(std::span<const unsigned char> stream, const inspect_options& options) {
    // This source tells its length, so sizes are checked before the data is read.
    memory_source source(stream);
    return inspect_source(source, options);
}

}  // namespace zovozezuv::inspect
