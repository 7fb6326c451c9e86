// Tests of the printer-stream inspector on streams built here, with pages
// coded by libjbig directly, and of the zovozezuv-inspect command.
#include "tools/inspect.h"
#include "tools/page_image.h"

#include <gtest/gtest.h>

#include <png.h>
#include <sys/wait.h>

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

using namespace zovozezuv;
using bytes_t = std::vector<unsigned char>;
namespace fs = std::filesystem;

// A page with diagonal stripes and a frame, so that every row and column
// differs from its neighbours and the last bits of each row are used.
page_bitmap make_page(unsigned long width, unsigned long height, unsigned seed) {
    page_bitmap page{width, height, {}};
    page.rows.assign(page.row_bytes() * height, 0);
    for (unsigned long y = 0; y < height; ++y) {
        for (unsigned long x = 0; x < width; ++x) {
            const bool frame = x == 0 || y == 0 || x + 1 == width || y + 1 == height;
            const bool stripe = (x + 2 * y + seed) % 7 < 2;
            if (frame || stripe) page.rows[y * page.row_bytes() + x / 8] |= static_cast<unsigned char>(0x80u >> (x % 8));
        }
    }
    return page;
}

bool pixel(const page_bitmap& page, unsigned long x, unsigned long y) {
    return (page.rows[y * page.row_bytes() + x / 8] >> (7 - x % 8)) & 1;
}

std::uint64_t count_pixels(const page_bitmap& page) {
    std::uint64_t n = 0;
    for (unsigned long y = 0; y < page.height; ++y)
        for (unsigned long x = 0; x < page.width; ++x) n += pixel(page, x, y);
    return n;
}

void append_bytes(unsigned char* start, std::size_t len, void* out) {
    auto* bytes = static_cast<bytes_t*>(out);
    bytes->insert(bytes->end(), start, start + len);
}

// Codes `page` as the filter does: one layer, SDRST, TPBON, `l0`-line stripes.
bytes_t encode_bie(const page_bitmap& page, unsigned long l0 = 128) {
    bytes_t out;
    auto* plane = const_cast<unsigned char*>(page.rows.data());
    jbg_enc_state state;
    jbg_enc_init(&state, page.width, page.height, 1, &plane, append_bytes, &out);
    jbg_enc_layers(&state, 0);
    jbg_enc_options(&state, 0, JBG_TPBON | JBG_SDRST, l0, 0, 0);
    jbg_enc_out(&state);
    jbg_enc_free(&state);
    return out;
}

void put_le32(bytes_t& out, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void put_be32(bytes_t& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

struct page_fields {
    std::int32_t pageno;
    std::int32_t firstpage;
    std::int32_t lastpage;
};

// Builds a stream and remembers where each page record starts.
struct stream_builder {
    bytes_t bytes;
    std::vector<std::size_t> offsets;

    stream_builder& job(std::string_view params, std::optional<std::int32_t> size = {},
                        std::string_view magic = job_magic) {
        bytes.insert(bytes.end(), magic.begin(), magic.end());
        put_le32(bytes, size.value_or(static_cast<std::int32_t>(params.size())));
        bytes.insert(bytes.end(), params.begin(), params.end());
        return *this;
    }
    stream_builder& page(page_fields f, const bytes_t& data, std::optional<std::int32_t> datasize = {},
                         std::string_view magic = page_magic) {
        offsets.push_back(bytes.size());
        bytes.insert(bytes.end(), magic.begin(), magic.end());
        put_le32(bytes, f.firstpage);
        put_le32(bytes, f.lastpage);
        put_le32(bytes, datasize.value_or(static_cast<std::int32_t>(data.size())));
        put_le32(bytes, f.pageno);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    stream_builder& raw(std::string_view text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    stream_builder& cut(std::size_t size) {
        bytes.resize(size);
        return *this;
    }
    std::size_t at(int record, std::size_t field = 0) const { return offsets[record - 1] + field; }
};

constexpr std::string_view params = "PageSize=A4 copies=1 jobId=57";

// Three pages: a width that is not a multiple of 8 over several stripes,
// a single row, and a page one row past a stripe.
struct good_job {
    std::vector<page_bitmap> pages{make_page(37, 300, 0), make_page(8, 1, 1), make_page(130, 129, 2)};
    std::vector<bytes_t> bies{encode_bie(pages[0]), encode_bie(pages[1]), encode_bie(pages[2])};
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
    options.on_page = [&](const page_record& record, const page_bitmap& page) {
        ++seen;
        EXPECT_EQ(record.number, seen);
        EXPECT_EQ(page.rows, job.pages[seen - 1].rows);
    };
    const inspect_result result = inspect_stream(job.stream.bytes, options);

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
        EXPECT_DOUBLE_EQ(r.black_share(), static_cast<double>(count_pixels(page)) / static_cast<double>(page.width * page.height));
        EXPECT_EQ(r.bitmap.width, page.width);
        EXPECT_EQ(r.bitmap.rows, page.rows);
    }
}

TEST(InspectStream, BitmapsAreKeptOnlyOnRequest) {
    const good_job job;
    const inspect_result result = inspect_stream(job.stream.bytes);
    ASSERT_TRUE(result.ok());
    for (const page_record& r : result.records) EXPECT_TRUE(r.bitmap.rows.empty());
    EXPECT_EQ(result.records[0].width, 37u);
}

struct bad_case {
    std::string name;
    bytes_t stream;
    int record;
    std::size_t offset_min;
    std::size_t offset_max;
    std::string what;       // part of the message
    std::size_t records;    // records that passed before the fault
};

bad_case exact(std::string name, const stream_builder& s, int record, std::size_t offset, std::string what,
               std::size_t records) {
    return {std::move(name), s.bytes, record, offset, offset, std::move(what), records};
}

std::vector<bad_case> bad_cases() {
    const good_job job;
    const bytes_t& bie = job.bies[0];
    const stream_builder& good = job.stream;
    const std::size_t data1 = good.at(1, page_header_size);
    std::vector<bad_case> cases;
    auto one_page = [&](const bytes_t& data, std::optional<std::int32_t> datasize = {}) {
        return stream_builder().job(params).page({1, 1, 1}, data, datasize);
    };

    cases.push_back(exact("empty stream", stream_builder(), 0, 0, "ends inside the record header, after 0 of 20 bytes", 0));
    cases.push_back(exact("job header cut in the magic", stream_builder().raw("qz7341_pa"), 0, 0,
                          "ends inside the record header, after 9 of 20 bytes", 0));
    cases.push_back(exact("job header cut in the size", stream_builder(good).cut(18), 0, 0, "after 18 of 20 bytes", 0));
    cases.push_back(exact("job params past the end", stream_builder().job("abcde", 100), 0, 16,
                          "job_params_size 100 runs past the end of the stream: 5 bytes follow", 0));
    cases.push_back(exact("negative job_params_size", stream_builder().job("", -1), 0, 16, "job_params_size is -1", 0));
    cases.push_back(exact("page record where the job record belongs",
                          stream_builder().page({1, 1, 1}, bie), 0, 0,
                          "wrong magic \"qz7341_printer\\x00\\x00\", expected \"qz7341_param\\x00\\x00\\x00\\x00\"", 0));
    cases.push_back(exact("job magic without its zero bytes", stream_builder().job(params, {}, "qz7341_param____"), 0,
                          0, "wrong magic \"qz7341_param____\"", 0));

    cases.push_back(exact("page header cut", stream_builder(good).cut(good.at(2, 20)), 2, good.at(2),
                          "ends inside the record header, after 20 of 32 bytes", 1));
    cases.push_back(exact("page header cut in the magic", stream_builder(good).cut(good.at(2, 5)), 2, good.at(2),
                          "after 5 of 32 bytes", 1));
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
    zero.bytes[zero.at(1, 28)] = 0;
    cases.push_back(exact("pageno from 0", zero, 1, zero.at(1, 28), "pageno is 0, expected 1", 0));
    stream_builder first2 = stream_builder().job(params).page({1, 2, 1}, bie);
    cases.push_back(exact("firstpage 2", first2, 1, first2.at(1, 16), "firstpage is 2; a flag is 0 or 1", 0));
    stream_builder lastm1 = stream_builder().job(params).page({1, 1, 0}, bie).page({2, 0, -1}, bie);
    cases.push_back(exact("lastpage -1", lastm1, 2, lastm1.at(2, 20), "lastpage is -1; a flag is 0 or 1", 1));
    stream_builder negative = one_page(bie, -4);
    cases.push_back(exact("negative datasize", negative, 1, negative.at(1, 24), "datasize is -4", 0));
    stream_builder early = stream_builder().job(params).page({1, 1, 1}, bie).page({2, 0, 1}, bie);
    cases.push_back(exact("lastpage 1 before the last record", early, 1, early.at(1, 20),
                          "lastpage is 1, but record 2 follows at byte " + std::to_string(early.at(2)), 1));
    cases.push_back(exact("trailing bytes after the last page", stream_builder(good).raw("junk"), 4,
                          good.bytes.size(), "4 bytes of trailing data follow the last page record", 3));

    cases.push_back(exact("garbage in place of JBIG", one_page(bytes_t(200, 0x5a)), 1, data1,
                          "JBIG data: the image entity starts at resolution layer 90, not 0", 0));
    bytes_t scrambled = bie;
    for (std::size_t i = 20; i < scrambled.size(); ++i) scrambled[i] = static_cast<unsigned char>(i * 37);
    cases.push_back({"garbage stripe data", one_page(scrambled).bytes, 1, data1, data1 + scrambled.size(),
                     "JBIG data: ", 0});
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
    planes[2] = 2;
    cases.push_back(exact("two planes", one_page(planes), 1, data1 + 2, "JBIG data: the image has 2 planes", 0));
    bytes_t empty = bie;
    put_be32(empty, 8, 0);
    cases.push_back(exact("empty image", one_page(empty), 1, data1 + 4, "empty image of 37x0 pixels", 0));
    // libjbig aborts the process when it can't allocate the page.
    bytes_t huge = bie;
    put_be32(huge, 4, 0x7fffffff);
    put_be32(huge, 8, 0x7fffffff);
    cases.push_back(exact("image larger than the bound", one_page(huge), 1, data1 + 4,
                          "the image of 2147483647x2147483647 pixels is larger than the inspector takes", 0));
    return cases;
}

TEST(InspectStream, MalformedStreamsNameRecordOffsetAndFault) {
    for (const bad_case& c : bad_cases()) {
        SCOPED_TRACE(c.name);
        const inspect_result result = inspect_stream(c.stream);
        ASSERT_FALSE(result.ok());
        const stream_finding& e = *result.error;
        EXPECT_EQ(e.record, c.record);
        EXPECT_GE(e.offset, c.offset_min);
        EXPECT_LE(e.offset, c.offset_max);
        EXPECT_NE(e.what.find(c.what), std::string::npos) << e.what;
        EXPECT_EQ(result.records.size(), c.records);
    }
}

TEST(InspectStream, StreamsWithoutLastpageAreLegalWithAWarning) {
    const page_bitmap page = make_page(20, 10, 3);
    const bytes_t bie = encode_bie(page);
    // Cancelled after two pages; and a collated duplex job, two copies of a
    // one-sheet document whose blank back page goes out with lastpage 0.
    const stream_builder cancelled = stream_builder().job(params).page({1, 1, 0}, bie).page({2, 0, 0}, bie);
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
        EXPECT_EQ(w.offset, s->offsets.back() + 20);
        EXPECT_NE(w.what.find("no record has lastpage 1"), std::string::npos);
    }
}

TEST(InspectStream, OtherWarnings) {
    const page_bitmap page = make_page(20, 200, 4);
    const stream_builder job_only = stream_builder().job(params);
    const stream_builder stripes64 = stream_builder().job(params).page({1, 1, 1}, encode_bie(page, 64));
    const stream_builder nul = stream_builder().job(std::string_view("a=1\0", 4)).page({1, 1, 1}, encode_bie(page));
    const struct {
        const char* name;
        const stream_builder& stream;
        int record;
        std::size_t offset;
        const char* what;
    } cases[] = {
        {"job record only", job_only, 0, job_only.bytes.size(), "the stream has no page records"},
        {"other stripe height", stripes64, 1, stripes64.at(1, page_header_size),
         "JBIG coding D 0 P 1 L0 64 MX 0 MY 0 order 0 options 0x08 differs from the filter's"},
        {"NUL in the job params", nul, 0, job_header_size + 3, "the job params contain a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const inspect_result result = inspect_stream(c.stream.bytes);
        ASSERT_TRUE(result.ok()) << format_finding(*result.error);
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
    std::vector<std::size_t> boundaries{job.stream.at(1), job.stream.at(2), job.stream.at(3), full.size()};
    for (std::size_t size = 0; size <= full.size(); ++size) {
        SCOPED_TRACE(size);
        const inspect_result result = inspect_stream({full.data(), size});
        std::size_t whole = 0;
        while (whole + 1 < boundaries.size() && boundaries[whole + 1] <= size) ++whole;
        const bool on_boundary = std::find(boundaries.begin(), boundaries.end(), size) != boundaries.end();
        if (on_boundary) {
            ASSERT_TRUE(result.ok()) << format_finding(*result.error);
            EXPECT_EQ(result.warnings.size(), size == full.size() ? 0u : 1u);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_LE(result.error->offset, size);
            EXPECT_EQ(result.error->record, size < boundaries[0] ? 0 : static_cast<int>(whole) + 1);
        }
        EXPECT_EQ(result.records.size(), size < boundaries[0] ? 0 : whole);
    }
}

TEST(InspectReport, LinesForRecordsWarningsAndError) {
    const page_bitmap page = make_page(16, 4, 0);  // 44 of 64 pixels black
    ASSERT_EQ(count_pixels(page), 44u);
    const bytes_t bie = encode_bie(page);
    const std::string size = std::to_string(bie.size());
    const stream_builder good = stream_builder().job("a=1\tb").page({1, 1, 0}, bie);
    const std::string second = std::to_string(good.bytes.size());
    const stream_builder bad = stream_builder(good).page({3, 0, 1}, bie);

    EXPECT_EQ(format_report(inspect_stream(good.bytes)),
              "job params (5 bytes): a=1\\x09b\n"
              "record 1 at byte 25: pageno 1 firstpage 1 lastpage 0 datasize " + size + " size 16x4 black 68.75%\n"
              "warning: record 1 at byte 45: no record has lastpage 1: the job was cancelled, or it is a collated "
              "duplex job with copies > 1 whose blank back page went out with lastpage 0\n");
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
    EXPECT_EQ(two.pixels, (std::vector<unsigned char>{128, 128, 255, 0}));
    const gray_image one = reduce_to_gray(page, 1);
    EXPECT_EQ(one.pixels, (std::vector<unsigned char>{0, 255, 255, 255, 0, 0, 255, 255, 0}));
    const gray_image all = reduce_to_gray(page, 5);
    EXPECT_EQ(all.pixels, (std::vector<unsigned char>{(255 * 5 + 4) / 9}));
}

// ---- the command ----

struct run_output {
    int status;
    std::string out;
};

run_output run_inspect(const std::string& arguments) {
    const std::string command = std::string(ZZ_BINARY_DIR "/zovozezuv-inspect ") + arguments + " 2>/dev/null";
    run_output result{-1, {}};
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bytes_t read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const bytes_t& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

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
    if (file.size() < 33) return h;
    h.signature = std::memcmp(file.data(), signature, 8) == 0 && std::memcmp(&file[12], "IHDR", 4) == 0;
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
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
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
        dir_ = fs::path(::testing::TempDir()) /
               ("zz-inspect-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write_file(dir_ / "good.bin", job_.stream.bytes);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    good_job job_;
    fs::path dir_;
};

TEST_F(InspectCommand, GoodStreamWritesPngAndPbmPages) {
    const run_output run = run_inspect("-o " + path("out/pages") + " --pbm " + path("good.bin"));
    EXPECT_EQ(run.status, 0) << run.out;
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
        std::size_t wrong = 0;
        for (unsigned long y = 0; y < page.height; ++y)
            for (unsigned long x = 0; x < page.width; ++x) wrong += gray[y * page.width + x] != (pixel(page, x, y) ? 0 : 255);
        EXPECT_EQ(wrong, 0u);

        const std::string head = "P4\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
        bytes_t pbm(head.begin(), head.end());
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
    EXPECT_EQ(read_png_gray(dir_ / "out/page-0001.png"), reduce_to_gray(job_.pages[0], 4).pixels);
    EXPECT_FALSE(fs::exists(dir_ / "out/page-0001.pbm"));
}

TEST_F(InspectCommand, MalformedStreamOnStandardInput) {
    stream_builder bad = stream_builder().job(params).page({1, 1, 0}, job_.bies[0]).page({3, 0, 1}, job_.bies[1]);
    write_file(dir_ / "bad.bin", bad.bytes);
    const run_output run = run_inspect("- < " + path("bad.bin"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("error: record 2 at byte " + std::to_string(bad.at(2, 28)) + ": pageno is 3, expected 2\n"),
              std::string::npos)
        << run.out;
}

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
        {"-o " + path("good.bin") + " " + path("good.bin"), 3},  // the output directory is a file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(run_inspect(c.arguments).status, c.status);
    }
}

}  // namespace
