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
