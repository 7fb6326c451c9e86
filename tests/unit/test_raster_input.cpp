// The raster input's read-ahead: what the taker gets is the input as it
// was written, whatever the pace of either side; the buffer stays within
// its bound; the end of input and read errors arrive where they happened;
// the reader thread is joined while its input stays open and silent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "services/holders.h"
#include "services/raster_input.h"
#include "tests/support/raster_fixture.h"

using namespace zovozezuv;

namespace {

struct pipe_ends {
    unique_fd read, write;
    pipe_ends() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// Takes until the end of input, `ask` bytes at a time.
std::string take_all(read_ahead& ahead, std::size_t ask) {
    std::string got;
    std::vector<unsigned char> buf(ask);
    for (ssize_t n; (n = ahead.take(buf.data(), ask)) > 0;) got.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
    return got;
}

template <typename Done>
bool wait_until(Done done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

TEST(ReadAhead, TakesWhatTheWriterCanGiveUpToItsBoundThenWaits) {
    pipe_ends p;
    ASSERT_TRUE(p.read);
    ::fcntl(p.write.get(), F_SETPIPE_SZ, 4096);
    const long pipe_room = ::fcntl(p.write.get(), F_GETPIPE_SZ);
    ASSERT_GT(pipe_room, 0);
    ::fcntl(p.write.get(), F_SETFL, O_NONBLOCK);
    const read_ahead_bounds bounds{8192, 65536};
    read_ahead ahead(p.read.get(), bounds);
    ASSERT_TRUE(ahead.started());
    EXPECT_EQ(ahead.bound(), 8192u);

    // Nothing is taken: the reader takes the writer's bytes until its ring
    // is full, then the pipe fills and the writer would wait.
    const std::string input = pattern(300000);
    std::size_t written = 0;
    auto write_what_fits = [&] {
        for (ssize_t n; written < input.size() &&
                        (n = ::write(p.write.get(), input.data() + written, std::min<std::size_t>(1000, input.size() - written))) > 0;)
            written += static_cast<std::size_t>(n);
    };
    ASSERT_TRUE(wait_until([&] {
        write_what_fits();
        return ahead.held() == ahead.bound();
    }));
    write_what_fits();
    EXPECT_EQ(ahead.held(), 8192u);
    EXPECT_LE(written, 8192u + static_cast<std::size_t>(pipe_room));

    // A larger ask raises the bound to the ask and the slack, up to the
    // most; the bytes come in the order written, whatever the ask.
    std::vector<unsigned char> buf(100000);
    std::string got;
    const ssize_t first = ahead.take(buf.data(), 20000);
    ASSERT_GT(first, 0);
    got.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(first));
    ASSERT_TRUE(wait_until([&] {
        write_what_fits();
        return ahead.bound() == 20000u + 8192u;
    }));
    const ssize_t big = ahead.take(buf.data(), 100000);
    ASSERT_GT(big, 0);
    got.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(big));
    ASSERT_TRUE(wait_until([&] {
        write_what_fits();
        return ahead.bound() == 65536u;
    }));

    // The writer finishes at its own pace while the taker takes small
    // pieces; the end of input is 0, again and again.
    std::thread writer([&] {
        ::fcntl(p.write.get(), F_SETFL, 0);
        for (; written < input.size(); std::this_thread::sleep_for(std::chrono::microseconds(50))) {
            const ssize_t n = ::write(p.write.get(), input.data() + written, std::min<std::size_t>(777, input.size() - written));
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        p.write.reset();
    });
    got += take_all(ahead, 333);
    writer.join();
    EXPECT_EQ(got.size(), input.size());
    EXPECT_TRUE(got == input);
    EXPECT_EQ(ahead.take(buf.data(), 10), 0);
    EXPECT_EQ(ahead.take(buf.data(), 10), 0);
}

TEST(ReadAhead, BytesWrappedRoundTheRingKeepTheirOrderWhenALargerAskComes) {
    // Each step waits for the reader, so the ring is in the same state
    // every run: full and wrapped round its end when the larger ask comes.
    pipe_ends p;
    ASSERT_TRUE(p.read);
    const read_ahead_bounds bounds{4096, 65536};
    read_ahead ahead(p.read.get(), bounds);
    ASSERT_TRUE(ahead.started());
    const std::string input = pattern(20000);
    std::size_t written = 0;
    auto write_up_to = [&](std::size_t end) {
        for (; written < end;) {
            const ssize_t n = ::write(p.write.get(), input.data() + written, end - written);
            ASSERT_GT(n, 0);
            written += static_cast<std::size_t>(n);
        }
    };
    std::vector<unsigned char> buf(input.size());
    std::string got;
    auto take = [&](std::size_t ask) {
        const ssize_t n = ahead.take(buf.data(), ask);
        ASSERT_GT(n, 0);
        got.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
    };

    // A first ask of 1000 bytes raises the bound to 1000 + 4096; the ring,
    // in one piece, grows to it when the reader next needs room (a reader
    // that took the 1000 bytes before the ask waits for input first).
    write_up_to(1000);
    take(1000);
    ASSERT_EQ(got.size(), 1000u);
    // The ring fills: 5096 bytes from offset 1000, round its end.
    write_up_to(1000 + 5096 + 1000);
    take(1000);
    ASSERT_TRUE(wait_until([&] { return ahead.held() == ahead.bound(); }));
    ASSERT_EQ(ahead.bound(), 5096u);
    // A larger ask while the bytes wrap: the ring may grow only once they
    // lie in one piece again. The reader fills what room it has (and so
    // has been past its growing) before the next take.
    take(3000);
    write_up_to(input.size());
    ASSERT_TRUE(wait_until([&] { return ahead.held() == ahead.bound(); }));
    p.write.reset();
    while (got.size() < input.size()) {
        const ssize_t n = ahead.take(buf.data(), 3000);
        ASSERT_GT(n, 0) << "the input ended after " << got.size() << " bytes";
        got.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(ahead.take(buf.data(), 10), 0);
    EXPECT_EQ(got.size(), input.size());
    EXPECT_TRUE(got == input) << "first difference at byte "
                              << std::mismatch(got.begin(), got.end(), input.begin()).first - got.begin();
    EXPECT_EQ(ahead.bound(), 3000u + 4096u);
}

TEST(ReadAhead, ReadErrorArrivesAfterTheBytesBeforeIt) {
    // Reading this process's own memory through /proc/self/mem gives the
    // bytes of a mapped page, then EIO where the mapping ends.
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* map = static_cast<unsigned char*>(
        ::mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    const std::string bytes = pattern(static_cast<std::size_t>(page));
    std::memcpy(map, bytes.data(), bytes.size());
    ASSERT_EQ(::munmap(map + page, static_cast<std::size_t>(page)), 0);
    unique_fd mem(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(mem);
    ASSERT_EQ(::lseek(mem.get(), static_cast<off_t>(reinterpret_cast<std::uintptr_t>(map)), SEEK_SET),
              static_cast<off_t>(reinterpret_cast<std::uintptr_t>(map)));
    {
        read_ahead ahead(mem.get());
        ASSERT_TRUE(ahead.started());
        std::vector<unsigned char> buf(3 * static_cast<std::size_t>(page));
        std::string got;
        ssize_t n;
        while ((n = ahead.take(buf.data(), buf.size())) > 0) got.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_TRUE(got == bytes) << got.size() << " bytes before the error";
        errno = 0;
        EXPECT_EQ(ahead.take(buf.data(), buf.size()), -1);
        EXPECT_EQ(errno, EIO);
    }
    ::munmap(map, static_cast<std::size_t>(page));
}

TEST(ReadAhead, StopsWhileItsInputStaysOpenAndSilentOrItsRingIsFull) {
    pipe_ends silent;
    { read_ahead ahead(silent.read.get()); }  // returns: the reader was woken and joined
    pipe_ends busy;
    std::thread writer([&] {
        const std::string chunk(1 << 20, 'x');
        ssize_t ignored = ::write(busy.write.get(), chunk.data(), chunk.size());
        (void)ignored;
        busy.write.reset();
    });
    {
        read_ahead ahead(busy.read.get(), {4096, 4096});
        ASSERT_TRUE(wait_until([&] { return ahead.held() == 4096u; }));
    }  // returns with the writer waiting on the full pipe
    char buf[65536];
    while (::read(busy.read.get(), buf, sizeof buf) > 0) {
    }
    writer.join();
}

TEST(RasterInput, RasterEndingInsideAPageIsAShortReadThenTheEnd) {
    const test::raster_page page = test::make_page(800, 300, 4);
    const std::string whole = test::raster_stream({page});
    const std::string cut = whole.substr(0, whole.size() - page.rows.size() / 2);
    const std::filesystem::path file = std::filesystem::temp_directory_path() / ("zz-cut-" + std::to_string(::getpid()) + ".ras");
    std::ofstream(file, std::ios::binary) << cut;
    unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    {
        raster_input in(fd.get());
        ASSERT_NE(in.stream(), nullptr);
        cups_page_header2_t header{};
        ASSERT_TRUE(cupsRasterReadHeader2(in.stream(), &header));
        std::vector<unsigned char> pixels(page.rows.size(), 0);
        EXPECT_EQ(cupsRasterReadPixels(in.stream(), pixels.data(), static_cast<unsigned>(pixels.size())), 0u);
        const std::size_t arrived = page.rows.size() - page.rows.size() / 2;
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(arrived), page.rows.begin()));
        EXPECT_FALSE(cupsRasterReadHeader2(in.stream(), &header));
        EXPECT_EQ(in.bytes_read(), cut.size());
    }
    std::filesystem::remove(file);
}

// ---- compressed pages decoded as libcups decodes them ----------------------

namespace {

// What a reader made of one page: the header (or that none could be
// read), the count the pixel read gave and the rows, read by libcups into
// a buffer of the page's white, by the raster input into one of other
// bytes, which it must not leave.
struct page_read {
    bool header_read = false;
    std::string header;
    unsigned got = 0;
    std::vector<unsigned char> pixels;
    bool operator==(const page_read&) const = default;
};

bool white_is_one_space(const cups_page_header2_t& h) {
    return h.cupsColorSpace == CUPS_CSPACE_W || h.cupsColorSpace == CUPS_CSPACE_SW;
}

// Reads up to `most` pages of `stream` with `read_pixels`, stopping after
// the first header that can't be read or a page that reads short.
template <typename ReadPixels>
std::vector<page_read> read_pages(cups_raster_t* raster, ReadPixels read_pixels, int most, bool white_buffer) {
    std::vector<page_read> pages;
    for (int i = 0; i < most; ++i) {
        page_read p;
        cups_page_header2_t h{};
        p.header_read = cupsRasterReadHeader2(raster, &h) != 0;
        p.header.assign(reinterpret_cast<const char*>(&h), sizeof h);
        const std::uint64_t bytes = std::uint64_t{h.cupsBytesPerLine} * h.cupsHeight;
        const bool printable = p.header_read && h.cupsBitsPerPixel == 1 && bytes > 0 && bytes < (8u << 20);
        if (printable) {
            const unsigned char white = white_is_one_space(h) ? 0xff : 0x00;
            p.pixels.assign(static_cast<std::size_t>(bytes), white_buffer ? white : 0x5a);
            p.got = read_pixels(h, p.pixels.data(), static_cast<unsigned>(bytes));
        }
        pages.push_back(std::move(p));
        if (!printable || pages.back().got == 0) break;
    }
    return pages;
}

struct memory_stream {
    const std::string* bytes;
    std::size_t at = 0;
};

ssize_t read_memory(void* ctx, unsigned char* buffer, std::size_t length) {
    auto* m = static_cast<memory_stream*>(ctx);
    const std::size_t n = std::min(length, m->bytes->size() - m->at);
    std::memcpy(buffer, m->bytes->data() + m->at, n);
    m->at += n;
    return static_cast<ssize_t>(n);
}

std::vector<page_read> read_with_libcups(const std::string& stream, int most) {
    memory_stream m{&stream};
    cups_raster_t* raster = cupsRasterOpenIO(read_memory, &m, CUPS_RASTER_READ);
    if (!raster) return {};
    auto pages = read_pages(
        raster, [&](const cups_page_header2_t&, unsigned char* p, unsigned n) { return cupsRasterReadPixels(raster, p, n); },
        most, true);
    cupsRasterClose(raster);
    return pages;
}

std::vector<page_read> read_with_input(const std::string& stream, int most) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("zz-ras2-" + std::to_string(::getpid()) + ".ras");
    std::ofstream(file, std::ios::binary) << stream;
    unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<page_read> pages;
    if (fd) {
        raster_input in(fd.get());
        if (in.stream())
            pages = read_pages(
                in.stream(),
                [&](const cups_page_header2_t& h, unsigned char* p, unsigned n) { return in.read_pixels(h, p, n); }, most,
                false);
    }
    std::filesystem::remove(file);
    return pages;
}

// Sets the colour space of the first header of a compressed stream
// written in this machine's byte order.
std::string with_colour_space(std::string stream, cups_cspace_t space) {
    if (stream.size() < 4 + sizeof(cups_page_header2_t)) return stream;
    cups_page_header2_t h;
    std::memcpy(&h, stream.data() + 4, sizeof h);
    h.cupsColorSpace = space;
    std::memcpy(stream.data() + 4, &h, sizeof h);
    return stream;
}

// A page with rows repeated, white rows and busy ones, so that the
// compressed stream holds every kind of run.
test::raster_page varied_page(unsigned width, unsigned height, unsigned seed) {
    test::raster_page p = test::make_page(width, height, seed);
    const test::raster_page noise = test::noise_page(width, height, seed + 1);
    const std::size_t row = p.bytes_per_line;
    for (unsigned y = 0; y < height; ++y) {
        unsigned char* r = p.rows.data() + y * row;
        if (y % 7 == 3) std::copy_n(noise.rows.data() + y * row, row, r);
        if (y % 11 < 4 && y > 0) std::copy_n(r - row, row, r);
        if (y % 13 == 5) std::fill_n(r, row, 0);
    }
    return p;
}

}  // namespace

TEST(RasterInput, CompressedPagesReadAsLibcupsReadsThemWholeOrCut) {
    const std::vector<test::raster_page> pages{varied_page(1000, 300, 1), test::blank_page(64, 2000),
                                               varied_page(4961, 40, 3), test::noise_page(33, 700, 4)};
    const std::string whole = test::raster_stream(pages, CUPS_RASTER_WRITE_COMPRESSED);
    ASSERT_TRUE(whole.substr(0, 4) == "RaS2" || whole.substr(0, 4) == "2SaR");
    const auto expected = read_with_libcups(whole, 10);
    ASSERT_EQ(expected.size(), pages.size() + 1);
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(expected[i].pixels, pages[i].rows) << "page " << i;
    EXPECT_EQ(read_with_input(whole, 10), expected);
    // Cut anywhere: inside a header, a row's count, a run, a literal.
    for (std::size_t cut = 0; cut < whole.size(); cut += 1 + cut / 9) {
        const std::string part = whole.substr(0, cut);
        EXPECT_EQ(read_with_input(part, 10), read_with_libcups(part, 10)) << "cut at " << cut;
    }
    // The last row, where a row cut short shows: long literals and short
    // ones, behind rows or alone.
    for (const auto& last : {std::vector{test::noise_page(800, 3, 5)}, std::vector{test::noise_page(90, 1, 6)}}) {
        const std::string stream = test::raster_stream(last, CUPS_RASTER_WRITE_COMPRESSED);
        for (std::size_t cut = 4 + sizeof(cups_page_header2_t); cut < stream.size(); ++cut) {
            const std::string part = stream.substr(0, cut);
            EXPECT_EQ(read_with_input(part, 2), read_with_libcups(part, 2)) << "cut at " << cut;
        }
    }
}

TEST(RasterInput, AnyCompressedRowsReadAsLibcupsReadsThem) {
    // Arbitrary bytes behind a page header: runs past the row's end, row
    // counts past the page's, white to the end of the row (128), in K and
    // in W, where the white is 1 bits.
    const std::string header = test::raster_stream({test::blank_page(61, 40)}, CUPS_RASTER_WRITE_COMPRESSED)
                                   .substr(0, 4 + sizeof(cups_page_header2_t));
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<char>((seed >> 16) & 0xff);
    };
    for (cups_cspace_t space : {CUPS_CSPACE_K, CUPS_CSPACE_W}) {
        for (int round = 0; round < 300; ++round) {
            std::string stream = with_colour_space(header, space);
            const std::size_t length = static_cast<std::size_t>(round * 7 % 900);
            for (std::size_t i = 0; i < length; ++i) {
                char c = next();
                // More of the bytes that end a row early or repeat it.
                if (i % 5 == 0 && round % 3 == 0) c = static_cast<char>(128);
                stream.push_back(c);
            }
            EXPECT_EQ(read_with_input(stream, 2), read_with_libcups(stream, 2)) << "round " << round << " space " << space;
        }
    }
}
