// zovozezuv_anchor_exec SPOOLDIR JOB < raster > stream
//
// The one-process-per-page data path the filter is measured against: for
// each page of the 1-bit CUPS raster on standard input it writes the page
// as SPOOLDIR/JOB_N_gs.pbm, runs
//
//   pbmtojbg -q -x W -y H -r -s 128 -o 0 -p 8 -m 0 JOB_N_gs.pbm JOB-N.jbg
//
// through the shell, reads the JBIG file back whole and writes a page
// record (the 32-byte header the filter writes, then the data) to
// standard output. No job record, no copies, no duplex: only what every
// page of a simplex job costs.
#include <cups/raster.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/holders.h"

namespace {

using zovozezuv::c_handle;
using zovozezuv::unique_file;

void close_raster(cups_raster_t* r) { cupsRasterClose(r); }
using unique_raster = c_handle<cups_raster_t, close_raster>;

// The 14 characters leave two zero bytes at the end of the array, so copying all 16 fills header
// bytes 0 to 15.
constexpr char page_magic[16] = "qz7341_printer";

struct page_names {
    std::string pbm;
    std::string jbg;
};

// For dir "d", job "7" and page 2 this gives d/7_2_gs.pbm and d/7-2.jbg.
page_names names_for(const std::string& dir, const std::string& job, int n) {
    return {dir + "/" + job + "_" + std::to_string(n) + "_gs.pbm", dir + "/" + job + "-" + std::to_string(n) + ".jbg"};
}

// Stores the least significant byte first whatever the host's byte order: 300 (0x12C) becomes 2C
// 01 00 00.
void put_le32(unsigned char* at, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Returns false in every case, so that a caller can set the message and leave in one statement.
bool fail(std::string& error, const std::string& what) {
    error = what;
    return false;
}

// The pixels go out unconverted: run_job has checked that a row takes (width + 7) / 8 bytes, which
// is also how P4 lays out its rows.
bool write_pbm(const std::string& path, const cups_page_header2_t& h, const std::vector<unsigned char>& pixels,
               std::string& error) {
    unique_file f(std::fopen(path.c_str(), "wb"));
    if (!f) return fail(error, "can't create " + path + ": " + std::strerror(errno));
    std::fprintf(f.get(), "P4\n%u %u\n", h.cupsWidth, h.cupsHeight);
    if (std::fwrite(pixels.data(), 1, pixels.size(), f.get()) != pixels.size())
        return fail(error, "can't write " + path);
    // Buffered bytes may reach the disk only here, so the result of the close counts as a write
    // error too. release() gives up ownership first, so that the holder doesn't close the file a
    // second time.
    if (std::fclose(f.release()) != 0) return fail(error, "can't write " + path);
    return true;
}

bool run_pbmtojbg(const cups_page_header2_t& h, const page_names& names, std::string& error) {
    char command[1024];
    // The width passed is that of the padded row: 4961 pixels take 621 bytes, which makes 4968.
    std::snprintf(command, sizeof command, "pbmtojbg -q -x %u -y %u -r -s 128 -o 0 -p 8 -m 0 %s %s",
                  h.cupsBytesPerLine * 8, h.cupsHeight, names.pbm.c_str(), names.jbg.c_str());
    // The call returns when the command has ended, so the JBIG file is complete before read_whole
    // opens it.
    const int status = std::system(command);
    if (status != 0) return fail(error, std::string("failed: ") + command);
    return true;
}

bool read_whole(const std::string& path, std::vector<unsigned char>& data, std::string& error) {
    unique_file f(std::fopen(path.c_str(), "rb"));
    if (!f || std::fseek(f.get(), 0, SEEK_END) != 0) return fail(error, "can't open " + path);
    const long size = std::ftell(f.get());
    // ftell reports failure as -1, which must be caught before the cast to an unsigned size below.
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return fail(error, "can't measure " + path);
    data.resize(static_cast<std::size_t>(size));
    if (std::fread(data.data(), 1, data.size(), f.get()) != data.size()) return fail(error, "can't read " + path);
    return true;
}

// Bytes 16 to 31 hold four little-endian numbers: first-page flag, last-page flag, data size and
// page number, counted from 1. A one-page job has both flags set. The writes are not checked here,
// because run_job looks at the stream's error state once at the end.
void write_page_record(int pageno, bool last, const std::vector<unsigned char>& data) {
    unsigned char header[32] = {};
    std::memcpy(header, page_magic, sizeof page_magic);
    put_le32(header + 16, pageno == 1 ? 1 : 0);
    put_le32(header + 20, last ? 1 : 0);
    put_le32(header + 24, static_cast<std::int32_t>(data.size()));
    put_le32(header + 28, pageno);
    std::fwrite(header, 1, sizeof header, stdout);
    std::fwrite(data.data(), 1, data.size(), stdout);
}

bool run_job(const std::string& dir, const std::string& job, std::string& error) {
    unique_raster raster(cupsRasterOpen(0, CUPS_RASTER_READ));
    cups_page_header2_t header;
    // An input without a readable first header counts as success and writes nothing.
    if (!raster || !cupsRasterReadHeader2(raster.get(), &header)) return true;  // no pages
    std::vector<unsigned char> pixels, coded;
    // The loop stays one header ahead of the page it codes, since a page's record must say whether
    // it is the last.
    for (int n = 1;; ++n) {
        // Rows with extra padding are refused as well, because write_pbm copies them as they are:
        // 4960 pixels must take exactly 620 bytes.
        if (header.cupsBitsPerPixel != 1 || header.cupsBytesPerLine != (header.cupsWidth + 7) / 8)
            return fail(error, "page " + std::to_string(n) + " is not 1-bit raster");
        pixels.assign(static_cast<std::size_t>(header.cupsBytesPerLine) * header.cupsHeight, 0);
        if (cupsRasterReadPixels(raster.get(), pixels.data(), static_cast<unsigned>(pixels.size())) != pixels.size())
            return fail(error, "page " + std::to_string(n) + " is cut short");
        // The read below overwrites header, while the PBM and the command still need this page's
        // sizes.
        const cups_page_header2_t page = header;
        // The next header follows this page's pixels in the stream, so it can be read only after
        // them. When no further header can be read, this page is the last.
        const bool last = !cupsRasterReadHeader2(raster.get(), &header);
        const page_names names = names_for(dir, job, n);
        if (!write_pbm(names.pbm, page, pixels, error) || !run_pbmtojbg(page, names, error) ||
            !read_whole(names.jbg, coded, error))
            return false;
        write_page_record(n, last, coded);
        if (last) break;
    }
    // The error indicator of stdout stays set after a failed fwrite, so this one test covers the
    // records of all pages.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail(error, "can't write the stream");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SPOOLDIR JOB < raster > stream\n", argv[0]);
        return 2;
    }
    std::string error;
    if (!run_job(argv[1], argv[2], error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    return 0;
}
