// Byte layout of the job record and the page record header.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "job/records.h"
#include "tests/support/stream_reader.h"

using namespace zovozezuv;
using zovozezuv::test::hex;

namespace {

// Runs one writer against a sink in memory and returns what it wrote. A plain function pointer can
// carry no captures, so the value to write travels through `arg`, and the writer must cast it back
// to the type the caller passed.
std::string capture(void (*write)(byte_sink&, const void*), const void* arg) {
    memory_sink sink;
    write(sink, arg);
    return sink.bytes();
}

// Takes numbers, not a string literal, because a string made from a literal would end at its first
// zero byte.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Both magics fill 16 bytes: twelve and four zeros here, fourteen and two zeros below.
const std::string job_magic = bytes({0x71, 0x7a, 0x37, 0x33, 0x34, 0x31, 0x5f, 0x70, 0x61, 0x72, 0x61, 0x6d, 0, 0, 0, 0});
const std::string page_magic = bytes({0x71, 0x7a, 0x37, 0x33, 0x34, 0x31, 0x5f, 0x70, 0x72, 0x69, 0x6e, 0x74, 0x65, 0x72, 0, 0});

}  // namespace

TEST(JobRecord, BytesForTheDocumentedExamples) {
    struct example {
        std::string params;
        std::string size_bytes;
    };
    // The size counts the parameters alone, low byte first. The second example keeps its leading
    // space: 1 + 8 + 1 + 9 = 19 = 0x13.
    const example examples[] = {
        {"PageSize=A4 Duplex=No copies=1 jobId=57", bytes({0x27, 0, 0, 0})},  // 21 + 9 + 7 + 2 = 39
        {" copies=1 jobId=123", bytes({0x13, 0, 0, 0})},
        {"", bytes({0, 0, 0, 0})},
    };
    for (const auto& e : examples) {
        std::string out = capture(
            [](byte_sink& f, const void* p) {
                auto* s = static_cast<const std::string*>(p);
                write_job_record(f, s->data(), static_cast<std::int32_t>(s->size()));
            },
            &e.params);
        const std::string want = job_magic + e.size_bytes + e.params;
        EXPECT_EQ(out, want) << "got  " << hex(out, 80) << "\nwant " << hex(want, 80);
    }
}

TEST(PageRecord, HeaderBytesAtTheBoundaries) {
    struct example {
        std::int32_t firstpage, lastpage, datasize, pageno;
        std::string fields;
    };
    // Each field takes four bytes, low byte first: 300 is 0x12c and goes out as 2c 01 00 00.
    // Negative numbers go out in two's complement, so -2 begins with fe.
    const example examples[] = {
        {1, 0, 300, 1, bytes({1, 0, 0, 0, 0, 0, 0, 0, 0x2c, 0x01, 0, 0, 1, 0, 0, 0})},
        {0, 1, 0, 7, bytes({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0})},
        {0, 0, 0x7fffffff, 0x01020304, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f, 4, 3, 2, 1})},
        {0, 0, -1, -2, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff})},
    };
    for (const auto& e : examples) {
        printer_header h;
        h.firstpage = e.firstpage;
        h.lastpage = e.lastpage;
        h.datasize = e.datasize;
        h.pageno = e.pageno;
        // The length is passed along with the pointer, since the header holds zero bytes.
        auto raw = page_header_bytes(h);
        std::string got(reinterpret_cast<const char*>(raw.data()), raw.size());
        EXPECT_EQ(got, page_magic + e.fields) << "got  " << hex(got) << "\nwant " << hex(page_magic + e.fields);
    }
}

TEST(PageRecord, NewHeaderDefaultsAndWholeRecord) {
    // A new header goes out as the magic, firstpage 0, lastpage 0, the
    // data size and pageno 1.
    printer_header h;
    h.datasize = 0;
    auto raw = page_header_bytes(h);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data()), raw.size()),
              page_magic + bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));

    // A 300-byte page followed by an empty one: 332 + 32 bytes, nothing between.
    std::string data(300, '\x5a');
    memory_sink f;
    // `h` is used again, so its pageno is still the default 1.
    h.firstpage = 1;
    h.datasize = 300;
    write_page_header(f, h);
    write_page_data(f, reinterpret_cast<const unsigned char*>(data.data()), 300);
    printer_header empty;
    empty.datasize = 0;
    empty.pageno = 2;
    write_page_header(f, empty);
    // An empty page may pass a null pointer with size 0; the total checked below shows that it
    // adds no bytes.
    write_page_data(f, nullptr, 0);
    const std::string out = f.bytes();
    ASSERT_EQ(out.size(), 332u + 32u);
    EXPECT_EQ(out.substr(32, 300), data);
    // The second header starts at 32 + 300 = 332.
    EXPECT_EQ(out.substr(332, 16), page_magic);
}
