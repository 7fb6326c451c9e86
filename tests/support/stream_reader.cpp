/*
 * Splits a printer stream into its job record and page records, and holds small file and text
 * helpers. parse_stream checks and skips the job record, then hands the rest to the same record
 * walker that parse_page_records starts at byte 0. Errors are returned in the result, together
 * with the records read before them.
 */
#include "tests/support/stream_reader.h"

#include <cstdio>
#include <cstring>

namespace zovozezuv::test {
namespace {

const char page_magic[] = "qz7341_printer\0";  // 16 bytes with the terminator

// Goes through unsigned char so that bytes from 0x80 up aren't sign-extended over their
// neighbours. The caller must have checked that four bytes exist at `at`. A top byte of 0x80 or
// more gives a negative value.
std::int32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

// Reads the page records from byte `at` to the end of `b` into `s`.
void read_records(const std::string& b, std::size_t at, parsed_stream& s) {
    while (at < b.size()) {
        if (b.size() - at < 32 || std::memcmp(b.data() + at, page_magic, 16) != 0) {
            s.error = "bad page record header at byte " + std::to_string(at);
            return;
        }
        page_record r;
        r.firstpage = le32(b, at + 16);
        r.lastpage = le32(b, at + 20);
        r.datasize = le32(b, at + 24);
        r.pageno = le32(b, at + 28);
        // The explicit length keeps the zero bytes in the search text. Starting behind this header
        // avoids finding the record's own magic.
        const std::size_t next = b.find(std::string(page_magic, 16), at + 32);
        // Measured without using datasize, so the two can be compared: a record at byte 100 with
        // the next magic at 182 has a span of 50.
        r.span = (next == std::string::npos ? b.size() : next) - (at + 32);
        if (r.datasize < 0 || b.size() - at - 32 < static_cast<std::size_t>(r.datasize)) {
            s.error = "page record data cut short at byte " + std::to_string(at);
            // The cut record is still kept, with the bytes that are there, so that callers can
            // show it.
            r.data = b.substr(at + 32);
            s.records.push_back(std::move(r));
            return;
        }
        r.data = b.substr(at + 32, static_cast<std::size_t>(r.datasize));
        // Moves on by the declared size, not by the span, so surplus bytes after the data show up
        // as a bad header in the next round.
        at += 32 + static_cast<std::size_t>(r.datasize);
        s.records.push_back(std::move(r));
    }
    s.ok = true;
}

}  // namespace

parsed_stream parse_stream(const std::string& b) {
    parsed_stream s;
    if (b.empty()) {
        s.ok = true;
        return s;
    }
    if (b.size() < 20 || std::memcmp(b.data(), "qz7341_param\0\0\0\0", 16) != 0) {
        s.error = "no job record";
        return s;
    }
    const std::int32_t size = le32(b, 16);
    if (size < 0 || 20 + static_cast<std::size_t>(size) > b.size()) {
        s.error = "job record cut short";
        return s;
    }
    // Set before the page records are read, so it stays true even when one of those is broken.
    s.has_job_record = true;
    s.job_params = b.substr(20, static_cast<std::size_t>(size));
    read_records(b, 20 + static_cast<std::size_t>(size), s);
    return s;
}

parsed_stream parse_page_records(const std::string& bytes) {
    parsed_stream s;
    read_records(bytes, 0, s);
    return s;
}

std::string hex(const std::string& bytes, std::size_t max) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(buf, sizeof buf, "%02x ", static_cast<unsigned char>(bytes[i]));
        out += buf;
    }
    if (bytes.size() > max) out += "...";
    return out;
}

std::string read_file(const std::string& path) {
    std::string content;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
        std::fclose(f);
    }
    return content;
}

// Matches don't overlap: "aa" stands once in "aaa". `needle` must not be empty, or the search
// would never advance.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace zovozezuv::test
