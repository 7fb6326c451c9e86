/*
 * Turns the printer stream's two records into bytes for the sink. Both header builders start from
 * a zeroed array, copy the 16-byte magic to its front and lay the integers behind it with
 * put_le32. A page's header and data go out in two calls, header first, because a reader finds the
 * end of the data by the header's datasize.
 */
#include "job/records.h"

#include <cstring>

namespace zovozezuv {
namespace {

// Shifting an unsigned copy gives the same bytes on every host and for negative values: 0x1234
// becomes 34 12 00 00, and -1 becomes ff ff ff ff.
void put_le32(unsigned char* at, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
    at[2] = static_cast<unsigned char>(v >> 16);
    at[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

// datasize is always assigned before a header is written; it starts at 0
// so that no header ever carries an indeterminate value.
printer_header::printer_header() : magic{}, firstpage(0), lastpage(0), datasize(0), pageno(1) {
    std::memcpy(magic, page_record_magic, sizeof magic);
}

std::array<unsigned char, page_header_size> page_header_bytes(const printer_header& header) {
    std::array<unsigned char, page_header_size> bytes{};
    std::memcpy(bytes.data(), header.magic, sizeof header.magic);
    put_le32(&bytes[16], header.firstpage);
    put_le32(&bytes[20], header.lastpage);
    put_le32(&bytes[24], header.datasize);
    put_le32(&bytes[28], header.pageno);
    return bytes;
}

std::array<unsigned char, job_header_size> job_header_bytes(std::int32_t job_params_size) {
    std::array<unsigned char, job_header_size> bytes{};
    std::memcpy(bytes.data(), job_record_magic, sizeof job_record_magic);
    put_le32(&bytes[16], job_params_size);
    return bytes;
}

bool write_job_record(byte_sink& out, const char* job_params, std::int32_t job_params_size) {
    const auto header = job_header_bytes(job_params_size);
    out.write(header.data(), header.size());
    // An empty text leaves the job record at its 20 header bytes. The sink is asked afterwards,
    // which covers both writes.
    if (job_params_size > 0) out.write(job_params, static_cast<std::size_t>(job_params_size));
    return !out.failed();
}

bool write_page_header(byte_sink& out, const printer_header& header) {
    const auto bytes = page_header_bytes(header);
    return out.write(bytes.data(), bytes.size());
}

bool write_page_data(byte_sink& out, const unsigned char* data, std::int64_t length) {
    // A length of zero, or held_side's initial -1, writes nothing; the cast to size_t needs this
    // test first.
    if (length > 0) out.write(data, static_cast<std::size_t>(length));
    return !out.failed();
}

}  // namespace zovozezuv
