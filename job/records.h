// The two records of the printer stream. Every integer is a signed 32-bit
// little-endian value; fields and records follow one another without gaps.
//
//   job record:  magic "qz7341_param" (16 bytes, zero-padded),
//                job_params_size, job_params bytes (no NUL)
//   page record: magic "qz7341_printer" (16 bytes, zero-padded),
//                firstpage, lastpage, datasize, pageno, datasize bytes of JBIG1
//
// The writers only format bytes; which record goes out is decided by the
// page loop.
#pragma once

#include <array>
#include <cstdint>

#include "job/byte_sink.h"

namespace zovozezuv {

inline constexpr char job_record_magic[16] = "qz7341_param";
inline constexpr char page_record_magic[16] = "qz7341_printer";
inline constexpr std::size_t page_header_size = 32;
inline constexpr std::size_t job_header_size = 20;

struct printer_header {
    char magic[16];
    std::int32_t firstpage;
    std::int32_t lastpage;
    std::int32_t datasize;
    std::int32_t pageno;

    printer_header();
};

// The 32 bytes of a page record's header.
std::array<unsigned char, page_header_size> page_header_bytes(const printer_header& header);
// The 20 bytes that open the job record.
std::array<unsigned char, job_header_size> job_header_bytes(std::int32_t job_params_size);

// Each is false once the sink has failed.
bool write_job_record(byte_sink& out, const char* job_params, std::int32_t job_params_size);
bool write_page_header(byte_sink& out, const printer_header& header);
bool write_page_data(byte_sink& out, const unsigned char* data, std::int64_t length);

}  // namespace zovozezuv
