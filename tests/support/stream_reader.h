// Reads a printer stream back into its records, for the tests and the
// benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zovozezuv::test {

struct page_record {
    std::int32_t firstpage = 0;
    std::int32_t lastpage = 0;
    std::int32_t datasize = 0;
    std::int32_t pageno = 0;
    std::string data;  // `datasize` bytes, or what the stream holds of them
    // Bytes from the end of the record's header to the next record's
    // magic or to the stream's end: equal to datasize in a sound stream.
    std::size_t span = 0;
};

struct parsed_stream {
    bool ok = false;
    std::string error;
    bool has_job_record = false;
    std::string job_params;
    std::vector<page_record> records;
};

// A stream that starts with its job record; an empty one is sound too.
parsed_stream parse_stream(const std::string& bytes);
// Page records alone, with no job record before them (as the
// process-per-page path writes them).
parsed_stream parse_page_records(const std::string& bytes);

// "00 01 ff ..." for mismatch messages.
std::string hex(const std::string& bytes, std::size_t max = 64);

// The whole content of a file; empty when it can't be read.
std::string read_file(const std::string& path);

// How often `needle` stands in `text`.
int count_of(const std::string& text, const std::string& needle);

}  // namespace zovozezuv::test
