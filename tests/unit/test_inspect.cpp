// Tests of the printer-stream inspector on streams built here, with pages
// coded by libjbig directly, and of the zovozezuv-inspect command.
#include "tools/byte_source.h"
#include "tools/inspect.h"
#include "tools/jbig_decode.h"
#include "tools/page_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <jbig.h>
}

namespace {

using namespace zovozezuv::inspect;
using bytes_t = std::vector<unsigned char>;
namespace fs = std::filesystem;

// A page with diagonal stripes and a frame, so that every row and column
// differs from its neighbours and the last bits of each row are used.
page_bitmap make_page(unsigned long width, unsigned long height, unsigned seed) {
    // Leaves the rows empty at first because row_bytes, the whole bytes one row takes, comes from
    // the width: 37 pixels take 5 bytes.
    page_bitmap page{width, height, {}};
    // Zero is white, and the spare bits after the last pixel of a row stay zero. Tests compare
    // whole rows with decoded ones, so a stray bit there would count as a difference.
    page.rows.assign(page.row_bytes() * height, 0);
    for (unsigned long y = 0; y < height; ++y) {
        for (unsigned long x = 0; x < width; ++x) {
            const bool frame = x == 0 || y == 0 || x + 1 == width || y + 1 == height;
            // Two black columns in seven, moved left by two with each row: with seed 0, row 0 has
            // x 0, 1, 7 and 8, row 1 has 5 and 6.
            const bool stripe = (x + 2 * y + seed) % 7 < 2;
            // The leftmost pixel is the highest bit: x = 10 is bit 0x20 of byte 1.
            if (frame || stripe) page.rows[y * page.row_bytes() + x / 8] |= static_cast<unsigned char>(0x80u >> (x % 8));
        }
    }
    return page;
}

// A page of pseudo-random pixels: its JBIG data is about as large as
// its bitmap.
page_bitmap make_noise_page(unsigned long width, unsigned long height) {
    // Fills whole bytes, so the width should be a multiple of 8; otherwise the spare bits of a row
    // would hold noise as well.
    page_bitmap page{width, height, {}};
    page.rows.resize(page.row_bytes() * height);
    // A fixed start value gives the same page, and so the same JBIG size, in every run.
    std::uint32_t state = 12345;
    for (unsigned char& byte : page.rows) {
        state = state * 1664525u + 1013904223u;
        // The product wraps at 32 bits, and in such a generator the low bits repeat after a few
        // steps, so the top byte is used.
        byte = static_cast<unsigned char>(state >> 24);
    }
    return page;
}

// Reads the bit order that make_page writes: x = 10 shifts byte 1 right by 5. The caller keeps x
// and y inside the page.
bool pixel(const page_bitmap& page, unsigned long x, unsigned long y) {
    return (page.rows[y * page.row_bytes() + x / 8] >> (7 - x % 8)) & 1;
}

// Goes pixel by pixel, so spare bits at the end of a row never count, and gives the tests a figure
// that doesn't come from the inspector.
std::uint64_t count_pixels(const page_bitmap& page) {
    std::uint64_t n = 0;
    for (unsigned long y = 0; y < page.height; ++y)
        for (unsigned long x = 0; x < page.width; ++x) n += pixel(page, x, y);
    return n;
}

// libjbig hands over the coded data in chunks and in order; `out` is the pointer given to
// jbg_enc_init, so it has to be a bytes_t.
void append_bytes(unsigned char* start, std::size_t len, void* out) {
    auto* bytes = static_cast<bytes_t*>(out);
    bytes->insert(bytes->end(), start, start + len);
}

// Codes `page` as the filter does: one layer, SDRST, TPBON, `l0`-line stripes.
bytes_t encode_bie(const page_bitmap& page, unsigned long l0 = 128) {
    bytes_t out;
    // libjbig takes planes as non-const pointers, though this one is only read. It wants an array
    // of them, so the address of this single pointer will do for one plane.
    auto* plane = const_cast<unsigned char*>(page.rows.data());
    jbg_enc_state state;
    jbg_enc_init(&state, page.width, page.height, 1, &plane, append_bytes, &out);
    jbg_enc_layers(&state, 0);
    // Has to come after the init, which sets defaults, and before jbg_enc_out, which writes the
    // header. Order 0, MX 0, MY 0 and TPBON are what the inspector insists on; SDRST concerns the
    // stripe ends and doesn't show in the options byte.
    jbg_enc_options(&state, 0, JBG_TPBON | JBG_SDRST, l0, 0, 0);
    jbg_enc_out(&state);
    jbg_enc_free(&state);
    return out;
}

// Lowest byte first whatever the host's order. The cast to unsigned wraps a negative value, so -1
// goes out as four 0xff bytes and a test can send an impossible size.
void put_le32(bytes_t& out, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// Overwrites four bytes that must already be there. JBIG headers are big-endian, unlike the record
// fields: 65536 becomes 00 01 00 00.
void put_be32(bytes_t& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// The order here is for short initialisers and is not that of the stream, where firstpage and
// lastpage come first and pageno last: {2, 0, 1} is page 2 with lastpage set.
struct page_fields {
    std::int32_t pageno;
    std::int32_t firstpage;
    std::int32_t lastpage;
};

// Builds a stream and remembers where each page record starts.
struct stream_builder {
    // Each call appends and returns the builder, so a stream reads as a chain; a copy can be cut
    // or extended without touching the original.
    bytes_t bytes;
    std::vector<std::size_t> offsets;

    // `size` replaces the true length in the header and nothing else, which is how a record
    // announces 100 bytes and brings 5. With the 16-byte magic the size field lies at byte 16 and
    // the params start at byte 20.
    stream_builder& job(std::string_view params, std::optional<std::int32_t> size = {},
                        std::string_view magic = job_magic) {
        bytes.insert(bytes.end(), magic.begin(), magic.end());
        put_le32(bytes, size.value_or(static_cast<std::int32_t>(params.size())));
        bytes.insert(bytes.end(), params.begin(), params.end());
        return *this;
    }
    stream_builder& page(page_fields f, const bytes_t& data, std::optional<std::int32_t> datasize = {},
                         std::string_view magic = page_magic) {
        // Taken before anything is appended, so it is the first byte of the magic. From there
        // firstpage is at 16, lastpage at 20, datasize at 24, pageno at 28 and the data at 32.
        offsets.push_back(bytes.size());
        bytes.insert(bytes.end(), magic.begin(), magic.end());
        put_le32(bytes, f.firstpage);
        put_le32(bytes, f.lastpage);
        put_le32(bytes, datasize.value_or(static_cast<std::int32_t>(data.size())));
        put_le32(bytes, f.pageno);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // Adds no offset, so at() never counts these bytes as a record.
    stream_builder& raw(std::string_view text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // Keeps the offsets, so at() still tells where a record began that is now cut or gone. A size
    // above the current one would add zero bytes.
    stream_builder& cut(std::size_t size) {
        bytes.resize(size);
        return *this;
    }
    // Records count from 1 as in the reports, and `field` is a distance from the record's start:
    // at(2, 28) is the pageno of record 2. Record 0, the job, has no entry here.
    std::size_t at(int record, std::size_t field = 0) const { return offsets[record - 1] + field; }
};

// 29 bytes long, so in streams that start with it the first page record is at byte 49 and its data
// at byte 81.
constexpr std::string_view params = "PageSize=A4 copies=1 jobId=57";

// Three pages: a width that is not a multiple of 8 over several stripes,
// a single row, and a page one row past a stripe.
struct good_job {
    // The members must stay in this order: they are initialised from top to bottom, the coded data
    // from the pages and the stream from the coded data. The 300 rows make stripes of 128, 128 and
    // 44; 129 rows leave one for the second stripe.
    std::vector<page_bitmap> pages{make_page(37, 300, 0), make_page(8, 1, 1), make_page(130, 129, 2)};
    std::vector<bytes_t> bies{encode_bie(pages[0]), encode_bie(pages[1]), encode_bie(pages[2])};
    // firstpage is set on the first record alone and lastpage on the last alone, so the inspector
    // has neither an error nor a warning to give.
    stream_builder stream = stream_builder()
                                .job(params)
                                .page({1, 1, 0}, bies[0])
                                .page({2, 0, 0}, bies[1])
                                .page({3, 0, 1}, bies[2]);
};

TEST(InspectStream, GoodStreamDecodesEveryPageToItsBitmap) {
    const good_job job;
    int seen = 0;
    inspect_options options;
    options.keep_bitmaps = true;
    // Called once for each page in stream order, so `seen` has to run along with the record
    // number. The rows are copied into a vector for the comparison with the page that was coded.
    options.on_page = [&](const page_record& record, const page_view& page) {
        ++seen;
        EXPECT_EQ(record.number, seen);
        EXPECT_EQ(bytes_t(page.rows, page.rows + page.size()), job.pages[seen - 1].rows);
    };
    const inspect_result result = inspect_stream(job.stream.bytes, options);

    // The text after << is built only when the assertion fails, which is just when there is an
    // error to dereference.
    ASSERT_TRUE(result.ok()) << format_finding(*result.error);
    EXPECT_TRUE(result.job_record_read);
    EXPECT_EQ(result.job_params, params);
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(seen, 3);
    ASSERT_EQ(result.records.size(), 3u);
    const std::int32_t first[] = {1, 0, 0};
    const std::int32_t last[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        const page_record& r = result.records[i];
        const page_bitmap& page = job.pages[i];
        EXPECT_EQ(r.number, i + 1);
        EXPECT_EQ(r.pageno, i + 1);
        EXPECT_EQ(r.firstpage, first[i]);
        EXPECT_EQ(r.lastpage, last[i]);
        EXPECT_EQ(r.offset, job.stream.at(i + 1));
        EXPECT_EQ(r.datasize, static_cast<std::int32_t>(job.bies[i].size()));
        EXPECT_EQ(r.width, page.width);
        EXPECT_EQ(r.height, page.height);
        EXPECT_EQ(r.black_pixels, count_pixels(page));
        // The share is of real pixels, not of stored bits: a row of the first page counts 37, not
        // the 40 bits of its 5 bytes.
        EXPECT_DOUBLE_EQ(r.black_share(), static_cast<double>(count_pixels(page)) / static_cast<double>(page.width * page.height));
        EXPECT_EQ(r.bitmap.width, page.width);
        EXPECT_EQ(r.bitmap.rows, page.rows);
    }
}

// With default options the sizes and counts are still filled in, but the rows are dropped, so a
// long job doesn't pile up bitmaps.
TEST(InspectStream, BitmapsAreKeptOnlyOnRequest) {
    const good_job job;
    const inspect_result result = inspect_stream(job.stream.bytes);
    ASSERT_TRUE(result.ok());
    for (const page_record& r : result.records) EXPECT_TRUE(r.bitmap.rows.empty());
    EXPECT_EQ(result.records[0].width, 37u);
}

TEST(InspectStream, PageReadInPiecesDecodesToItsBitmap) {
    const page_bitmap page = make_noise_page(1024, 1024);
    const bytes_t bie = encode_bie(page);
    // 2 << 16 is 131072 bytes, two pieces of 65536 and also the size of the bitmap itself. Noise
    // doesn't compress, so the coded page is larger still and a third piece is needed.
    ASSERT_GT(bie.size(), 2u << 16);  // more than two pieces
    inspect_options options;
    options.keep_bitmaps = true;
    const inspect_result result = inspect_stream(stream_builder().job(params).page({1, 1, 1}, bie).bytes, options);
    ASSERT_TRUE(result.ok()) << format_finding(*result.error);
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0].bitmap.rows, page.rows);
}

// A stream with one fault and what the report must say about it. Record 0 stands for the job
// record, and page records count from 1.
struct bad_case {
    std::string name;
    bytes_t stream;
    int record;
    // Equal to offset_max where the place is known exactly. Where libjbig finds the fault, the
    // place depends on how far its decoder got, so a range is given.
    std::size_t offset_min;
    std::size_t offset_max;
    std::string what;       // part of the message
    std::size_t records;    // records that passed before the fault
};

// Copies the bytes out of the builder, so a temporary or a builder that is changed afterwards can
// be passed.
bad_case exact(std::string name, const stream_builder& s, int record, std::size_t offset, std::string what,
               std::size_t records) {
    return {std::move(name), s.bytes, record, offset, offset, std::move(what), records};
}

// Used twice, for streams of known length and for streams read as from a pipe. Each case starts
// from good data and changes what it needs to, so that no other fault gets in first.
std::vector<bad_case> bad_cases() {
    const good_job job;
    const bytes_t& bie = job.bies[0];
    const stream_builder& good = job.stream;
    // Where the JBIG data of record 1 starts. The streams from one_page have the same job params,
    // so this offset holds for them too.
    const std::size_t data1 = good.at(1, page_header_size);
    std::vector<bad_case> cases;
    // The single record is both first and last, so a fault in its data is the one thing left to
    // report.
    auto one_page = [&](const bytes_t& data, std::optional<std::int32_t> datasize = {}) {
        return stream_builder().job(params).page({1, 1, 1}, data, datasize);
    };

    // Having no bytes at all is an error, unlike a stream that ends after a whole job record,
    // which is legal with a warning.
    cases.push_back(exact("empty stream", stream_builder(), 0, 0, "ends inside the record header, after 0 of 20 bytes", 0));
    cases.push_back(exact("job header cut in the magic", stream_builder().raw("qz7341_pa"), 0, 0,
                          "ends inside the record header, after 9 of 20 bytes", 0));
    // 18 bytes are the whole magic and two of the four size bytes.
    cases.push_back(exact("job header cut in the size", stream_builder(good).cut(18), 0, 0, "after 18 of 20 bytes", 0));
    // The report points at the size field at byte 16, not at the place where the bytes run out.
    cases.push_back(exact("job params past the end", stream_builder().job("abcde", 100), 0, 16,
                          "job_params_size 100 runs past the end of the stream: 5 bytes follow", 0));
    cases.push_back(exact("negative job_params_size", stream_builder().job("", -1), 0, 16, "job_params_size is -1", 0));
    cases.push_back(exact("page record where the job record belongs",
                          stream_builder().page({1, 1, 1}, bie), 0, 0,
                          "wrong magic \"qz7341_printer\\x00\\x00\", expected \"qz7341_param\\x00\\x00\\x00\\x00\"", 0));
    // As long as the real magic, so the last four bytes alone give it away: the zero bytes are
    // part of the match.
    cases.push_back(exact("job magic without its zero bytes", stream_builder().job(params, {}, "qz7341_param____"), 0,
                          0, "wrong magic \"qz7341_param____\"", 0));

    cases.push_back(exact("page header cut", stream_builder(good).cut(good.at(2, 20)), 2, good.at(2),
                          "ends inside the record header, after 20 of 32 bytes", 1));
    cases.push_back(exact("page header cut in the magic", stream_builder(good).cut(good.at(2, 5)), 2, good.at(2),
                          "after 5 of 32 bytes", 1));
    // A cut in the data is blamed on the datasize at byte 24 of the record; a cut in the header on
    // the record's start.
    cases.push_back(exact("page data cut", stream_builder(good).cut(good.at(3, page_header_size + 5)), 3,
                          good.at(3, 24),
                          "datasize " + std::to_string(job.bies[2].size()) +
                              " runs past the end of the stream: 5 bytes follow the header",
                          2));
    cases.push_back(exact("wrong page magic",
                          stream_builder().job(params).page({1, 1, 0}, bie).page({2, 0, 1}, bie, {}, "qz7341_printeR\0\0"),
                          2, good.at(2), "wrong magic \"qz7341_printeR\\x00\\x00\", expected \"qz7341_printer", 1));
    cases.push_back(exact("job magic on a page record",
                          stream_builder().job(params).page({1, 1, 0}, bie).job(params), 2, good.at(2),
                          "wrong magic \"qz7341_param", 1));

    stream_builder skip = stream_builder().job(params).page({1, 1, 0}, bie).page({3, 0, 1}, bie);
    cases.push_back(exact("pageno skips", skip, 2, skip.at(2, 28), "pageno is 3, expected 2", 1));
    stream_builder zero = one_page(bie);
    // pageno is little-endian, so 1 is stored as 01 00 00 00 and clearing the first byte makes it
    // 0.
    zero.bytes[zero.at(1, 28)] = 0;
    cases.push_back(exact("pageno from 0", zero, 1, zero.at(1, 28), "pageno is 0, expected 1", 0));
    stream_builder first2 = stream_builder().job(params).page({1, 2, 1}, bie);
    cases.push_back(exact("firstpage 2", first2, 1, first2.at(1, 16), "firstpage is 2; a flag is 0 or 1", 0));
    stream_builder lastm1 = stream_builder().job(params).page({1, 1, 0}, bie).page({2, 0, -1}, bie);
    cases.push_back(exact("lastpage -1", lastm1, 2, lastm1.at(2, 20), "lastpage is -1; a flag is 0 or 1", 1));
    stream_builder negative = one_page(bie, -4);
    cases.push_back(exact("negative datasize", negative, 1, negative.at(1, 24), "datasize is -4", 0));
    // The fault shows only once another record follows, yet the flag of record 1 is what gets
    // named. By then record 1 has passed, so one record is counted.
    stream_builder early = stream_builder().job(params).page({1, 1, 1}, bie).page({2, 0, 1}, bie);
    cases.push_back(exact("lastpage 1 before the last record", early, 1, early.at(1, 20),
                          "lastpage is 1, but record 2 follows at byte " + std::to_string(early.at(2)), 1));
    // The last record has lastpage 1, so what follows is trailing data and not the header of a
    // fourth page cut short, though it is reported under number 4.
    cases.push_back(exact("trailing bytes after the last page", stream_builder(good).raw("junk"), 4,
                          good.bytes.size(), "4 bytes of trailing data follow the last page record", 3));

    // The first header byte is the layer the data starts at, and 0x5a is 90, so the check stops at
    // offset 0 of the data.
    cases.push_back(exact("garbage in place of JBIG", one_page(bytes_t(200, 0x5a)), 1, data1,
                          "JBIG data: the image entity starts at resolution layer 90, not 0", 0));
    bytes_t scrambled = bie;
    // Leaves the 20 header bytes alone so that the header checks pass and the decoder itself meets
    // the garbage; byte 20 becomes 740 mod 256 = 228.
    for (std::size_t i = 20; i < scrambled.size(); ++i) scrambled[i] = static_cast<unsigned char>(i * 37);
    cases.push_back({"garbage stripe data", one_page(scrambled).bytes, 1, data1, data1 + scrambled.size(),
                     "JBIG data: ", 0});
    // datasize is worked out from the shortened data, so the record is whole and it is the image
    // that is incomplete. The offset is the end of the data.
    const bytes_t cut_bie(bie.begin(), bie.end() - 3);
    cases.push_back(exact("JBIG data ends inside the image", one_page(cut_bie), 1, data1 + cut_bie.size(),
                          "JBIG data: the data ends before the image is complete", 0));
    bytes_t padded = bie;
    padded.insert(padded.end(), {0, 0});
    cases.push_back(exact("bytes after the image entity", one_page(padded), 1, data1 + bie.size(),
                          "JBIG data: 2 bytes follow the end of the image entity", 0));
    cases.push_back(exact("data shorter than a JBIG header", one_page(bytes_t(bie.begin(), bie.begin() + 10)), 1,
                          data1 + 10, "shorter than a 20-byte JBIG header", 0));
    bytes_t planes = bie;
    // Byte 2 of the header is the number of planes.
    planes[2] = 2;
    cases.push_back(exact("two planes", one_page(planes), 1, data1 + 2, "JBIG data: the image has 2 planes", 0));
    bytes_t empty = bie;
    // Bytes 4 to 7 hold the width and bytes 8 to 11 the height, so this makes 37x0 pixels.
    put_be32(empty, 8, 0);
    cases.push_back(exact("empty image", one_page(empty), 1, data1 + 8, "empty image of 37x0 pixels", 0));
    // libjbig aborts the process when it can't allocate the page.
    bytes_t huge = bie;
    put_be32(huge, 4, 0x7fffffff);
    put_be32(huge, 8, 0x7fffffff);
    cases.push_back(exact("image larger than the bound", one_page(huge), 1, data1 + 4,
                          "the image of 2147483647x2147483647 pixels is larger than the inspector takes", 0));

    // Headers the printer stream never holds are refused before libjbig
    // decodes or allocates anything: three layers of a 16384x32768 page
    // cost seconds of decoding for each record of a few kilobytes.
    const struct {
        // Each entry changes a fresh copy of one good page. `at` is the header byte the report has
        // to name, which also fixes the order of the checks when several fields are off.
        const char* name;
        std::size_t at;
        void (*change)(bytes_t&);
        const char* what;
    } headers[] = {
        {"three layers of a large page", 1,
         [](bytes_t& b) {
             // D counts the layers above the lowest one, so 2 means three layers. The width and
             // height set below stay within the bounds, so the layers are what is refused.
             b[1] = 2;
             put_be32(b, 4, 16384);
             put_be32(b, 8, 32768);
         },
         "the image has 3 resolution layers; the printer stream holds one (D 0)"},
        {"fill byte", 3, [](bytes_t& b) { b[3] = 1; }, "byte 3 of the header is 1, not 0"},
        {"64-line stripes", 12, [](bytes_t& b) { put_be32(b, 12, 64); },
         "L0 (lines per stripe) is 64; the printer stream holds 128 only"},
        {"AT pixel range", 16, [](bytes_t& b) { b[16] = 8; }, "MX is 8; the printer stream holds 0 only"},
        {"AT pixel rows", 17, [](bytes_t& b) { b[17] = 1; }, "MY is 1; the printer stream holds 0 only"},
        {"interleaved planes", 18, [](bytes_t& b) { b[18] = JBG_ILEAVE | JBG_SMID; },
         "the order byte is 0x03; the printer stream holds 0x00 only"},
        {"VLENGTH", 19, [](bytes_t& b) { b[19] = JBG_TPBON | JBG_VLENGTH; },
         "the options byte is 0x28; the printer stream holds 0x08 only, never VLENGTH"},
        {"no typical prediction", 19, [](bytes_t& b) { b[19] = 0; },
         "the options byte is 0x00; the printer stream holds 0x08 only"},
        {"deterministic prediction", 19, [](bytes_t& b) { b[19] = JBG_TPBON | JBG_DPON | JBG_TPDON; },
         "the options byte is 0x1c"},
        {"wider than a sheet", 4, [](bytes_t& b) { put_be32(b, 4, 262145); },
         "the image of 262145x300 pixels is larger than the inspector takes: it is wider than any sheet (262144 "
         "pixels)"},
        {"longer than a sheet", 8, [](bytes_t& b) { put_be32(b, 8, 262145); },
         "the image of 37x262145 pixels is larger than the inspector takes: it is longer than any sheet"},
        {"more bitmap than the filter holds", 4,
         [](bytes_t& b) {
             // One row too many: 65536 pixels take 8192 bytes, and 8192 x 65537 is 536879104, just
             // 8192 above the bound. Neither side is too long by itself.
             put_be32(b, 4, 65536);
             put_be32(b, 8, 65537);
         },
         "the image of 65536x65537 pixels is larger than the inspector takes: its bitmap of 536879104 bytes is "
         "more than 536870912"},
    };
    for (const auto& h : headers) {
        bytes_t data = bie;
        h.change(data);
        cases.push_back(exact(h.name, one_page(data), 1, data1 + h.at, std::string("JBIG data: ") + h.what, 0));
    }

    // Data the decoder takes in more than one piece.
    const bytes_t noise = encode_bie(make_noise_page(1024, 1024));
    // The two extra bytes come in a late piece, so the expected offset holds only if positions are
    // counted from the start of the data and not from the start of a piece.
    bytes_t noise_padded = noise;
    noise_padded.insert(noise_padded.end(), {0, 0});
    cases.push_back(exact("bytes after an image entity read in pieces", one_page(noise_padded), 1,
                          data1 + noise.size(), "JBIG data: 2 bytes follow the end of the image entity", 0));

    // A NEWLEN marker (a new page height) in a page without VLENGTH.
    bytes_t newlen(bie.begin(), bie.begin() + 20);
    // An escape byte, the marker and a new height of 10 in four bytes: six bytes right after the
    // 20-byte header, which is why the fault may lie anywhere from 20 to 26.
    newlen.insert(newlen.end(), {0xff, 0x05, 0, 0, 0, 10});
    newlen.insert(newlen.end(), bie.begin() + 20, bie.end());
    cases.push_back({"NEWLEN without VLENGTH", one_page(newlen).bytes, 1, data1 + 20, data1 + 26,
                     "JBIG data: libjbig can't decode it", 0});

    // A record cut short is reported as such, whatever else is wrong in
    // it: from a pipe too, whose length is known only at its end.
    stream_builder skip_cut = stream_builder(skip).cut(skip.at(2, page_header_size + 5));
    cases.push_back(exact("pageno skips in a cut record", skip_cut, 2, skip.at(2, 24),
                          "datasize " + std::to_string(bie.size()) +
                              " runs past the end of the stream: 5 bytes follow the header",
                          1));
    // 30 bytes of data are left, 10 of them garbage after the header. data1 - 8 is the datasize
    // field, at byte 24 of the 32-byte record header.
    stream_builder scrambled_cut = one_page(scrambled).cut(data1 + 30);
    cases.push_back(exact("garbage stripe data in a cut record", scrambled_cut, 1, data1 - 8,
                          "runs past the end of the stream: 30 bytes follow the header", 0));
    return cases;
}

TEST(InspectStream, MalformedStreamsNameRecordOffsetAndFault) {
    for (const bad_case& c : bad_cases()) {
        SCOPED_TRACE(c.name);
        const inspect_result result = inspect_stream(c.stream);
        // Has to be an ASSERT, as the next line dereferences the error.
        ASSERT_FALSE(result.ok());
        const stream_finding& e = *result.error;
        EXPECT_EQ(e.record, c.record);
        EXPECT_GE(e.offset, c.offset_min);
        EXPECT_LE(e.offset, c.offset_max);
        EXPECT_NE(e.what.find(c.what), std::string::npos) << e.what;
        // Records that passed before the fault stay in the result, so a report can still list
        // them.
        EXPECT_EQ(result.records.size(), c.records);
    }
}

TEST(InspectStream, StreamsWithoutLastpageAreLegalWithAWarning) {
    const page_bitmap page = make_page(20, 10, 3);
    const bytes_t bie = encode_bie(page);
    // Cancelled after two pages; and a collated duplex job, two copies of a
    // one-sheet document whose blank back page goes out with lastpage 0.
    const stream_builder cancelled = stream_builder().job(params).page({1, 1, 0}, bie).page({2, 0, 0}, bie);
    // pageno runs on from 1 to 4 over both copies, while firstpage is set again on record 3, where
    // the second copy begins.
    const stream_builder duplex = stream_builder()
                                      .job("copies=2 Duplex=DuplexNoTumble")
                                      .page({1, 1, 0}, bie)
                                      .page({2, 0, 0}, bie)
                                      .page({3, 1, 0}, bie)
                                      .page({4, 0, 0}, bie);
    for (const stream_builder* s : {&cancelled, &duplex}) {
        const inspect_result result = inspect_stream(s->bytes);
        ASSERT_TRUE(result.ok()) << format_finding(*result.error);
        ASSERT_EQ(result.warnings.size(), 1u);
        const stream_finding& w = result.warnings[0];
        EXPECT_EQ(w.record, static_cast<int>(s->offsets.size()));
        // The warning points at the lastpage field of the last record, the flag that would have
        // closed the job.
        EXPECT_EQ(w.offset, s->offsets.back() + 20);
        EXPECT_NE(w.what.find("no record has lastpage 1"), std::string::npos);
    }
}

TEST(InspectStream, OtherWarnings) {
    const page_bitmap page = make_page(20, 200, 4);
    const stream_builder job_only = stream_builder().job(params);
    // The explicit length keeps the NUL, which a plain literal would end at. It is the fourth
    // params byte, hence offset 3 after the job header.
    const stream_builder nul = stream_builder().job(std::string_view("a=1\0", 4)).page({1, 1, 1}, encode_bie(page));
    const struct {
        const char* name;
        // A reference, so the builders above have to be named variables that outlive the table.
        const stream_builder& stream;
        int record;
        std::size_t offset;
        const char* what;
    } cases[] = {
        {"job record only", job_only, 0, job_only.bytes.size(), "the stream has no page records"},
        {"NUL in the job params", nul, 0, job_header_size + 3, "the job params contain a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const inspect_result result = inspect_stream(c.stream.bytes);
        ASSERT_TRUE(result.ok()) << format_finding(*result.error);
        // A stream with no pages has no lastpage either, but gets one warning, not two.
        ASSERT_EQ(result.warnings.size(), 1u);
        EXPECT_EQ(result.warnings[0].record, c.record);
        EXPECT_EQ(result.warnings[0].offset, c.offset);
        EXPECT_NE(result.warnings[0].what.find(c.what), std::string::npos) << result.warnings[0].what;
    }
}

// Every prefix of a good stream either ends on a record boundary (a
// cancelled job: legal, with a warning) or gives an error inside it.
TEST(InspectStream, EveryTruncationIsCleanlyReported) {
    const good_job job;
    const bytes_t& full = job.stream.bytes;
    // The ends of the job record and of the three page records. A stream cut at one of them is
    // complete as far as it goes.
    std::vector<std::size_t> boundaries{job.stream.at(1), job.stream.at(2), job.stream.at(3), full.size()};
    for (std::size_t size = 0; size <= full.size(); ++size) {
        SCOPED_TRACE(size);
        const inspect_result result = inspect_stream({full.data(), size});
        // Counts the page records that fit whole into the prefix. From at(2) up to just before
        // at(3) it is 1, so a fault there belongs to record 2.
        std::size_t whole = 0;
        while (whole + 1 < boundaries.size() && boundaries[whole + 1] <= size) ++whole;
        const bool on_boundary = std::find(boundaries.begin(), boundaries.end(), size) != boundaries.end();
        if (on_boundary) {
            ASSERT_TRUE(result.ok()) << format_finding(*result.error);
            // The full stream has its lastpage and gives no warning; any shorter stream ending on
            // a boundary gives one, for a missing lastpage or for having no pages.
            EXPECT_EQ(result.warnings.size(), size == full.size() ? 0u : 1u);
        } else {
            ASSERT_FALSE(result.ok());
            // The place named must lie within the bytes that were there, or at their end.
            EXPECT_LE(result.error->offset, size);
            EXPECT_EQ(result.error->record, size < boundaries[0] ? 0 : static_cast<int>(whole) + 1);
        }
        EXPECT_EQ(result.records.size(), size < boundaries[0] ? 0 : whole);
    }
}

// A pipe tells no length, so a record's size is checked by reading (and
// passing over) the data it announces: every fault, every cut stream and
// every good one reads as it does from a file.
TEST(InspectStream, PipeGivesTheReportOfAFile) {
    std::vector<std::pair<std::string, bytes_t>> streams;
    // The names are copied but the streams are moved out: the vector is a temporary that lives
    // until the loop ends and isn't needed again.
    for (bad_case& c : bad_cases()) streams.emplace_back(c.name, std::move(c.stream));
    const good_job job;
    for (std::size_t size = 0; size <= job.stream.bytes.size(); ++size) {
        streams.emplace_back("the good stream cut to " + std::to_string(size) + " bytes",
                             bytes_t(job.stream.bytes.begin(), job.stream.bytes.begin() + size));
    }
    for (const auto& [name, bytes] : streams) {
        SCOPED_TRACE(name);
        const inspect_result file = inspect_stream(bytes);
        // `false` makes the source tell no length, as a pipe does; the bytes are the same ones
        // that were inspected above.
        memory_source pipe(bytes, false);
        const inspect_result piped = inspect_source(pipe);
        EXPECT_EQ(format_report(piped), format_report(file));
        // Compared by itself because the report text doesn't show the kind of error.
        EXPECT_EQ(piped.error_kind, file.error_kind);
    }
}

// A source that fails after `good` bytes, as a disk can.
class failing_source final : public byte_source {
public:
    // The inner source is told to give no length either, so the reader can't notice the coming
    // failure in advance.
    failing_source(std::span<const unsigned char> bytes, std::size_t good) : inner_(bytes, false), good_(good) {}
    std::size_t read(unsigned char* out, std::size_t size) override {
        // pos_ never passes good_, so the subtraction can't wrap. With good_ at 10, a read of 20
        // gives 10 bytes and later reads give none.
        const std::size_t got = inner_.read(out, std::min(size, good_ - pos_));
        pos_ += got;
        // A short read is what counts as the failure, and the flag stays set. A read that ends
        // exactly at good_ still succeeds, and the next one fails.
        failed_ = failed_ || got < size;
        return got;
    }
    std::optional<std::uint64_t> left() const override { return std::nullopt; }
    std::string failure() const override { return failed_ ? "Input/output error" : ""; }

private:
    memory_source inner_;
    std::size_t good_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// A read that fails is the input's fault, not the stream's, wherever it
// comes: no malformed record, no warning of a cancelled job.
TEST(InspectStream, ReadFailureIsReportedAsSuch) {
    const good_job job;
    const stream_builder& s = job.stream;
    const struct {
        std::size_t good;
        int record;
        std::size_t records;
    } cases[] = {{0, 0, 0}, {10, 0, 0}, {s.at(1), 1, 0}, {s.at(2, 40), 2, 1}, {s.at(3), 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.good);
        failing_source source(s.bytes, c.good);
        const inspect_result result = inspect_source(source);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_kind, fault_kind::unreadable);
        EXPECT_EQ(result.error->record, c.record);
        // The offset is where reading stopped, not the start of the record or of a field as for
        // malformed streams.
        EXPECT_EQ(result.error->offset, c.good);
        EXPECT_EQ(result.error->what, "the stream can't be read: Input/output error");
        EXPECT_TRUE(result.warnings.empty());
        EXPECT_EQ(result.records.size(), c.records);
    }
}

// The bounds are the filter's: no side above 262144 pixels, no bitmap
// (whole bytes a row) above 512 MiB.
TEST(InspectJbigHeader, PagesUpToTheFiltersBoundsPass) {
    // Pairs on either side of each bound. 262144x16384 is exactly 536870912 bytes and passes;
    // 130048 pixels are 16256 bytes a row and pass with 33025 rows, while one pixel more makes
    // 16257 bytes and goes over.
    const struct {
        unsigned long width;
        unsigned long height;
        std::size_t refused_at;  // 0: taken
    } cases[] = {
        {1, 1, 0},           {262144, 1, 0},      {1, 262144, 0},          {262144, 16384, 0},
        {130048, 33025, 0},  {262145, 1, 4},      {1, 262145, 8},          {262144, 16385, 4},
        {130049, 33025, 4},  // 16257 bytes a row
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Fields in the order of the header bytes, with every one but the sizes as the printer
        // stream has it, so the sizes decide.
        jbig_header header{0, 0, 1, 0, c.width, c.height, 128, 0, 0, 0, JBG_TPBON};
        jbig_fault fault;
        EXPECT_EQ(check_jbig_header(header, fault), c.refused_at == 0) << fault.what;
        if (c.refused_at != 0) {
            // Too large a bitmap is blamed on the width at byte 4, as is too wide a page; too long
            // a page on the height at byte 8.
            EXPECT_EQ(fault.at, c.refused_at);
        }
    }
}

TEST(InspectReport, LinesForRecordsWarningsAndError) {
    const page_bitmap page = make_page(16, 4, 0);  // 44 of 64 pixels black
    // The 68.75% in the expected lines is 44 / 64, so the count is settled before the text is
    // compared.
    ASSERT_EQ(count_pixels(page), 44u);
    const bytes_t bie = encode_bie(page);
    const std::string size = std::to_string(bie.size());
    // Five bytes of params put record 1 at 20 + 5 = 25 and its lastpage at 45. The tab shows that
    // control characters are printed as an escape and can't break up the line.
    const stream_builder good = stream_builder().job("a=1\tb").page({1, 1, 0}, bie);
    const std::string second = std::to_string(good.bytes.size());
    const stream_builder bad = stream_builder(good).page({3, 0, 1}, bie);

    EXPECT_EQ(format_report(inspect_stream(good.bytes)),
              "job params (5 bytes): a=1\\x09b\n"
              "record 1 at byte 25: pageno 1 firstpage 1 lastpage 0 datasize " + size + " size 16x4 black 68.75%\n"
              "warning: record 1 at byte 45: no record has lastpage 1: the job was cancelled, or it is a collated "
              "duplex job with copies > 1 whose blank back page went out with lastpage 0\n");
    // With an error the report ends there: the record that passed is listed, and there is no
    // warning about lastpage.
    EXPECT_EQ(format_report(inspect_stream(bad.bytes)),
              "job params (5 bytes): a=1\\x09b\n"
              "record 1 at byte 25: pageno 1 firstpage 1 lastpage 0 datasize " + size + " size 16x4 black 68.75%\n"
              "error: record 2 at byte " + std::to_string(bad.at(2, 28)) + ": pageno is 3, expected 2\n");
    EXPECT_EQ(format_report(inspect_stream(stream_builder().raw("qz").bytes)),
              "error: job record at byte 0: the stream ends inside the record header, after 2 of 20 bytes\n");
}

TEST(PageImage, ReduceToGrayAveragesCellsCutAtTheEdges) {
    // 3x3 page, scale 2: cells of 2x2, 1x2, 2x1 and 1x1 pixels.
    page_bitmap page{3, 3, {0b10000000, 0b01100000, 0b00100000}};
    const gray_image two = reduce_to_gray(page, 2);
    EXPECT_EQ(two.width, 2u);
    EXPECT_EQ(two.height, 2u);
    // The gray is 255 times the white share, rounded: the top left cell has 2 of 4 white and gives
    // 127.5, so 128; the one to its right has 1 of 2; below are an all-white and an all-black
    // cell.
    EXPECT_EQ(two.pixels, (std::vector<unsigned char>{128, 128, 255, 0}));
    const gray_image one = reduce_to_gray(page, 1);
    EXPECT_EQ(one.pixels, (std::vector<unsigned char>{0, 255, 255, 255, 0, 0, 255, 255, 0}));
    const gray_image all = reduce_to_gray(page, 5);
    // A scale larger than the page gives one cell of all 9 pixels, 5 of them white. Adding 4, half
    // of 9 rounded down, makes the division round to nearest: 1279 / 9 is 142.
    EXPECT_EQ(all.pixels, (std::vector<unsigned char>{(255 * 5 + 4) / 9}));
}

// ---- the command ----

struct run_output {
    // -1 when the command could not be started or did not exit by itself, which no test expects.
    int status;
    std::string out;
};

constexpr const char* inspect_binary = ZZ_BINARY_DIR "/zovozezuv-inspect";

// Runs a shell command and takes its standard output and exit status.
run_output run_shell(const std::string& command) {
    run_output result{-1, {}};
    // The string goes through the shell, so a test can pass several options at once and use < or a
    // pipe.
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Standard error is dropped. The report, error lines included, comes on standard output, where the
// tests look for it.
run_output run_inspect(const std::string& arguments) {
    return run_shell(std::string(inspect_binary) + " " + arguments + " 2>/dev/null");
}

// A file that can't be opened reads as empty, so a missing output file shows up as a failed
// comparison.
bytes_t read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const bytes_t& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The defaults match no real header, so a file that is missing or too short fails the checks on
// its fields.
struct png_header {
    bool signature = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int color_type = -1;
};

png_header read_png_header(const bytes_t& file) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png_header h;
    // The signature takes 8 bytes and the IHDR chunk 25, so with 33 bytes every index below is in
    // range.
    if (file.size() < 33) return h;
    h.signature = std::memcmp(file.data(), signature, 8) == 0 && std::memcmp(&file[12], "IHDR", 4) == 0;
    // PNG numbers are big-endian. After the signature, the chunk's length and its type, the width
    // lies at 16 and the height at 20.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{file[at]} << 24) | (std::uint32_t{file[at + 1]} << 16) |
               (std::uint32_t{file[at + 2]} << 8) | file[at + 3];
    };
    h.width = be32(16);
    h.height = be32(20);
    h.bit_depth = file[24];
    h.color_type = file[25];
    return h;
}

// The PNG's pixels as 8-bit gray, read back with libpng.
std::vector<unsigned char> read_png_gray(const fs::path& path) {
    png_image image{};
    // libpng's simplified reader wants a zeroed structure with the version set before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    // Must be set after the header has been read and before the size is worked out: it asks for
    // one byte a pixel, so a 1-bit file comes out as 0 and 255.
    image.format = PNG_FORMAT_GRAY;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return {};
    }
    return pixels;
}

class InspectCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own name keeps tests that run at once apart, and the remove_all below clears
        // what an aborted run may have left.
        dir_ = fs::path(::testing::TempDir()) /
               ("zz-inspect-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write_file(dir_ / "good.bin", job_.stream.bytes);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A string and not a path, so that it can be joined into a command line.
    std::string path(const char* name) const { return (dir_ / name).string(); }

    good_job job_;
    fs::path dir_;
};

TEST_F(InspectCommand, GoodStreamWritesPngAndPbmPages) {
    // Neither out nor out/pages exists yet, so the command has to make both.
    const run_output run = run_inspect("-o " + path("out/pages") + " --pbm " + path("good.bin"));
    EXPECT_EQ(run.status, 0) << run.out;
    // rfind from position 0 can match nowhere but at the start, so this tests a prefix.
    EXPECT_EQ(run.out.rfind("job params (29 bytes): PageSize=A4 copies=1 jobId=57\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("record 3 at byte " + std::to_string(job_.stream.at(3)) + ": pageno 3 firstpage 0 lastpage 1"),
              std::string::npos)
        << run.out;

    const char* names[] = {"page-0001", "page-0002", "page-0003"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const page_bitmap& page = job_.pages[i];
        const fs::path base = dir_ / "out/pages" / names[i];
        const png_header h = read_png_header(read_file(base.string() + ".png"));
        EXPECT_TRUE(h.signature);
        EXPECT_EQ(h.width, page.width);
        EXPECT_EQ(h.height, page.height);
        EXPECT_EQ(h.bit_depth, 1);
        EXPECT_EQ(h.color_type, PNG_COLOR_TYPE_GRAY);
        // Black ink on white.
        const std::vector<unsigned char> gray = read_png_gray(base.string() + ".png");
        ASSERT_EQ(gray.size(), page.width * page.height);
        // Mismatches are counted and checked once, so a broken page gives one failure and not
        // thousands. A set bit is black and a gray of 0 is black, hence the swap in the
        // comparison.
        std::size_t wrong = 0;
        for (unsigned long y = 0; y < page.height; ++y)
            for (unsigned long x = 0; x < page.width; ++x) wrong += gray[y * page.width + x] != (pixel(page, x, y) ? 0 : 255);
        EXPECT_EQ(wrong, 0u);

        const std::string head = "P4\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
        bytes_t pbm(head.begin(), head.end());
        // A P4 file has the layout of page_bitmap: highest bit first, 1 for black, rows filled up
        // to whole bytes. The rows can therefore be appended as they are.
        pbm.insert(pbm.end(), page.rows.begin(), page.rows.end());
        EXPECT_EQ(read_file(base.string() + ".pbm"), pbm);
    }
}

TEST_F(InspectCommand, ScaledPreviewIsGray) {
    const run_output run = run_inspect("--scale 4 -o " + path("out") + " " + path("good.bin"));
    EXPECT_EQ(run.status, 0) << run.out;
    const png_header h = read_png_header(read_file(dir_ / "out/page-0001.png"));
    EXPECT_TRUE(h.signature);
    EXPECT_EQ(h.width, 10u);   // 37 / 4, rounded up
    EXPECT_EQ(h.height, 75u);
    EXPECT_EQ(h.bit_depth, 8);
    // The preview is compared with the library's own reduction, whose averages have a test above;
    // here it matters that the file carries them unchanged.
    EXPECT_EQ(read_png_gray(dir_ / "out/page-0001.png"), reduce_to_gray(job_.pages[0], 4).pixels);
    EXPECT_FALSE(fs::exists(dir_ / "out/page-0001.pbm"));
}

TEST_F(InspectCommand, MalformedStreamOnStandardInput) {
    stream_builder bad = stream_builder().job(params).page({1, 1, 0}, job_.bies[0]).page({3, 0, 1}, job_.bies[1]);
    write_file(dir_ / "bad.bin", bad.bytes);
    // `-` stands for standard input. Status 1 means that the stream was read and found malformed.
    const run_output run = run_inspect("- < " + path("bad.bin"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("error: record 2 at byte " + std::to_string(bad.at(2, 28)) + ": pageno is 3, expected 2\n"),
              std::string::npos)
        << run.out;
}

// Status 2 is for arguments that can't be used and 3 for files that can't be read or written; 0
// covers a good stream and the help. Malformed streams and lack of memory have their own tests.
TEST_F(InspectCommand, ExitStatuses) {
    const struct {
        std::string arguments;
        int status;
    } cases[] = {
        {path("good.bin"), 0},
        {"--help", 0},
        {"--bogus " + path("good.bin"), 2},
        {"--pbm " + path("good.bin"), 2},
        {"-o " + path("o") + " --scale 0 " + path("good.bin"), 2},
        {"-o " + path("o") + " --scale x " + path("good.bin"), 2},
        {path("good.bin") + " " + path("good.bin"), 2},
        {"-o", 2},
        {path("missing.bin"), 3},
        {dir_.string(), 3},  // a directory
        {"-o " + path("good.bin") + " " + path("good.bin"), 3},  // the output directory is a file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(run_inspect(c.arguments).status, c.status);
    }
}

TEST_F(InspectCommand, PipeGivesTheReportOfAFile) {
    stream_builder bad = stream_builder(job_.stream).cut(job_.stream.at(3, page_header_size + 5));
    write_file(dir_ / "bad.bin", bad.bytes);
    for (const char* name : {"good.bin", "bad.bin"}) {
        SCOPED_TRACE(name);
        const run_output file = run_inspect(path(name));
        // The status of a pipeline is that of its last command, so this is the inspector's and not
        // cat's.
        const run_output piped = run_shell("cat " + path(name) + " | " + inspect_binary + " - 2>/dev/null");
        EXPECT_EQ(piped.status, file.status);
        EXPECT_EQ(piped.out, file.out);
    }
}

// The page the reference command codes with the filter's options passes:
// its header is the one the inspector holds the printer stream to.
TEST_F(InspectCommand, PageCodedByPbmtojbgPasses) {
    const page_bitmap& page = job_.pages[0];
    const std::string head = "P4\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
    bytes_t pbm(head.begin(), head.end());
    pbm.insert(pbm.end(), page.rows.begin(), page.rows.end());
    write_file(dir_ / "page.pbm", pbm);
    // -s, -o, -p and -m set the lines per stripe, order, options and MX that the inspector asks
    // for; 8 is JBG_TPBON. If the tool can't be run the shell's status is not 0 and the test stops
    // here.
    ASSERT_EQ(run_shell("pbmtojbg -q -r -s 128 -o 0 -p 8 -m 0 " + path("page.pbm") + " " + path("page.jbg")).status, 0);
    const bytes_t bie = read_file(dir_ / "page.jbg");
    ASSERT_GE(bie.size(), 20u);
    EXPECT_EQ(bie[18], 0);          // order
    EXPECT_EQ(bie[19], JBG_TPBON);  // options

    inspect_options options;
    options.keep_bitmaps = true;
    const inspect_result result = inspect_stream(stream_builder().job(params).page({1, 1, 1}, bie).bytes, options);
    ASSERT_TRUE(result.ok()) << format_finding(*result.error);
    EXPECT_TRUE(result.warnings.empty());
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0].bitmap.rows, page.rows);
}

// Runs the command under an address-space limit, standard output to a
// file in `dir`.
run_output run_limited(const std::string& input, rlim_t limit, const fs::path& dir) {
    const std::string out = (dir / "report.txt").string();
    // Forked by hand and not run through the shell, so the limit falls on the command alone and a
    // death by signal can be told from an exit.
    const pid_t pid = fork();
    if (pid == 0) {
        // Soft and hard limit are the same, so the command can't raise its own; limits stay in
        // force across exec.
        const rlimit rl{limit, limit};
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        // _exit leaves at once, without running the exit handlers or flushing the buffers copied
        // from the test process. 126 and 127 differ from every status the command is expected to
        // give.
        if (setrlimit(RLIMIT_AS, &rl) != 0 || fd < 0 || null < 0 || dup2(fd, 1) < 0 || dup2(null, 2) < 0) _exit(126);
        execl(inspect_binary, inspect_binary, input.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return {-1, {}};
    const bytes_t report = read_file(out);
    // A signal shows as 128 plus its number, as in a shell: an abort, signal 6, would be 134 and
    // can't pass for the clean status 4.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), std::string(report.begin(), report.end())};
}

// The stream is read a record at a time, never whole, and a record's
// size is checked against the file before anything is taken for it; what
// memory can't hold ends the command with a line naming the record and
// status 4. The large files are sparse: nothing of them is written.
TEST_F(InspectCommand, LargeStreamsUnderAnAddressSpaceLimit) {
#ifdef ZZ_SANITIZED
    GTEST_SKIP() << "AddressSanitizer maps more address space than these limits leave";
#endif
    // An rlim_t, so that 2048 * mib, or 2147483648, is not worked out in int.
    constexpr rlim_t mib = 1 << 20;
    const bytes_t& bie = job_.bies[0];
    // Record 2 announces 2000000000 bytes but only its image is written; the file is stretched
    // later, and the zeros count as bytes after the image.
    const stream_builder spans = stream_builder().job(params).page({1, 1, 0}, bie).page({2, 0, 1}, bie, 2000000000);
    const stream_builder trailing = stream_builder().job(params).page({1, 1, 1}, bie);
    // This file is not stretched, so the size has to be refused from the 100 bytes that follow,
    // before any memory is asked for.
    const stream_builder past_end = stream_builder().job(params).page({1, 1, 1}, bytes_t(100, 0), 0x7fffffff);
    bytes_t big_page = bie;
    // 65536x65536 is exactly 536870912 bytes: allowed by the header check, but more than a process
    // can get under a limit of the same size, so the allocation fails.
    put_be32(big_page, 4, 65536);
    put_be32(big_page, 8, 65536);
    const stream_builder page_too_large = stream_builder().job(params).page({1, 1, 1}, big_page);
    const stream_builder params_too_large = stream_builder().job("", 1500000000);
    const struct {
        const char* name;
        const stream_builder& head;
        // 0 leaves the file as long as the head; a larger figure extends it with a hole that reads
        // as zeros.
        std::uint64_t file_size;  // sparse beyond the head
        rlim_t limit;
        int status;
        std::string line;
    } cases[] = {
        {"a record of 2 GB in a 2.5 GB file", spans, 2500000000, 2048 * mib, 1,
         "error: record 2 at byte " + std::to_string(spans.at(2, page_header_size + bie.size())) + ": JBIG data: " +
             std::to_string(2000000000 - bie.size()) + " bytes follow the end of the image entity\n"},
        {"2.5 GB after the last record", trailing, 2500000000, 2048 * mib, 1,
         "error: record 2 at byte " + std::to_string(trailing.bytes.size()) + ": " +
             std::to_string(2500000000 - trailing.bytes.size()) + " bytes of trailing data follow the last page record\n"},
        {"datasize past the end of the file", past_end, 0, 256 * mib, 1,
         "error: record 1 at byte " + std::to_string(past_end.at(1, 24)) +
             ": datasize 2147483647 runs past the end of the stream: 100 bytes follow the header\n"},
        {"a page larger than the memory left", page_too_large, 0, 512 * mib, 4,
         "error: record 1 at byte " + std::to_string(page_too_large.at(1, page_header_size)) +
             ": JBIG data: no memory for a page of 65536x65536 pixels (536870912 bytes)\n"},
        {"job params larger than the memory left", params_too_large, 1500000000 + job_header_size, 1024 * mib, 4,
         "error: job record at byte 16: no memory for the job params of 1500000000 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "stream.bin";
        write_file(file, c.head.bytes);
        if (c.file_size > c.head.bytes.size()) fs::resize_file(file, c.file_size);
        const run_output run = run_limited(file.string(), c.limit, dir_);
        EXPECT_EQ(run.status, c.status) << run.out;
        // Only the end is compared, as the job params and the records that passed are printed
        // before the error.
        EXPECT_TRUE(run.out.ends_with(c.line)) << run.out;
        fs::remove(file);
    }
}

}  // namespace
