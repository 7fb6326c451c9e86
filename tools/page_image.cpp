/*
 * Saves a 1-bit page bitmap as PNG or raw PBM, optionally reduced to gray for PNG. write_png
 * builds row pointers, either into the page itself or into a reduced copy, and passes them to
 * write_png_rows, which owns the file and libpng's state. The libpng calls that write the image
 * run in run_png_writer, where an error jumps back out. Failures reach the caller as false with a
 * text in `error`.
 */
#include "tools/page_image.h"

#include "tools/holders.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include <png.h>

namespace zovozezuv::inspect {
namespace {

// Holds the error text across the longjmp. libpng keeps a pointer to it, so it must outlive the
// write state.
struct png_failure {
    char message[256] = "";
};

// libpng's error callback: keeps the text and unwinds to the setjmp in
// run_png_writer. It must not return.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto* failure = static_cast<png_failure*>(png_get_error_ptr(png));
    // Copied before the jump, since the message may lie in a stack frame that the jump discards;
    // it is cut at 255 characters.
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    png_longjmp(png, 1);
}

// Deliberately does nothing: with a null callback libpng would print its warnings to stderr.
void on_png_warning(png_structp, png_const_charp) {}

// Owns libpng's write state: the png_struct and its png_info together.
class png_write_state {
public:
    // Either creation may fail, leaving a half-built object that tests false and that reset can
    // still release.
    explicit png_write_state(png_failure& failure) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
    }
    ~png_write_state() { reset(); }
    png_write_state(const png_write_state&) = delete;
    png_write_state& operator=(const png_write_state&) = delete;
    // Empties the source, so that the structs are destroyed only once.
    png_write_state(png_write_state&& o) noexcept
        : png_(std::exchange(o.png_, nullptr)), info_(std::exchange(o.info_, nullptr)) {}
    png_write_state& operator=(png_write_state&& o) noexcept {
        if (this != &o) {
            reset();
            png_ = std::exchange(o.png_, nullptr);
            info_ = std::exchange(o.info_, nullptr);
        }
        return *this;
    }

    png_structp png() const { return png_; }
    png_infop info() const { return info_; }
    explicit operator bool() const { return png_ != nullptr && info_ != nullptr; }

private:
    // One call frees both structs, and the info pointer is passed only if it was created. Clearing
    // the members makes a second reset harmless.
    void reset() {
        if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
        png_ = nullptr;
        info_ = nullptr;
    }

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

struct png_layout {
    png_uint_32 width;
    png_uint_32 height;
    int bit_depth;
    bool invert;  // 1-bit rows with a set bit black
};

// libpng reports failures by longjmp to the setjmp here, so this frame
// holds nothing with a destructor; the rows belong to the caller.
bool run_png_writer(const png_write_state& state, std::FILE* file, const png_layout& layout, png_bytepp rows) {
    png_structp png = state.png();
    png_infop info = state.info();
    // Must precede the libpng calls below, whose errors jump here. A nonzero value means that
    // on_png_error has stored its message.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // In 1-bit gray PNG a 0 is black, but the page has black as 1, so a row byte 0x80 is written
    // as 0x7f. It's set after the header and before the rows, where libpng expects write
    // transforms.
    if (layout.invert) png_set_invert_mono(png);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

// Empties a file that already exists. On failure the handle is empty and `error` is set.
unique_file open_for_writing(const std::string& path, std::string& error) {
    unique_file file(std::fopen(path.c_str(), "wb"));
    if (!file) error = path + " can't be created: " + std::strerror(errno);
    return file;
}

// Takes over the file and closes it on either result. The error flag is read first, as the stream
// is gone after fclose; fclose itself flushes the last buffered bytes, so a full disk may show
// only there.
bool close_written(unique_file file, const std::string& path, std::string& error) {
    const bool failed = std::ferror(file.get()) != 0;
    if (std::fclose(file.release()) != 0 || failed) {
        error = path + " can't be written in full: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Row pointers into `base`, `stride` bytes apart; libpng takes them as
// non-const but copies each row before its transforms.
std::vector<png_bytep> row_pointers(const unsigned char* base, std::size_t stride, unsigned long height) {
    // The pointers borrow `base`, which must outlive them. With a stride of 301, row 2 starts at
    // byte 602.
    std::vector<png_bytep> rows(height);
    for (unsigned long y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(base + y * stride);
    return rows;
}

bool write_png_rows(const std::string& path, const png_layout& layout, std::vector<png_bytep>& rows,
                    std::string& error) {
    // Declared before `state` so that it is destroyed after it. The write state is also made
    // before the file is opened, so a failure there doesn't touch an existing file.
    png_failure failure;
    png_write_state state(failure);
    if (!state) {
        error = "no memory for the PNG writer";
        return false;
    }
    unique_file file = open_for_writing(path, error);
    if (!file) return false;
    if (!run_png_writer(state, file.get(), layout, rows.data())) {
        error = path + " can't be written: " + failure.message;
        return false;
    }
    return close_written(std::move(file), path, error);
}

}  // namespace

// Works through the page one band of `scale` rows at a time, counting black pixels per output
// column, then turns the counts into gray levels.
gray_image reduce_to_gray(const page_view& page, unsigned scale) {
    gray_image gray;
    // Rounds up so that leftover pixels at the edge get a cell of their own: width 10 at scale 4
    // gives 3 columns.
    gray.width = (page.width + scale - 1) / scale;
    gray.height = (page.height + scale - 1) / scale;
    gray.pixels.resize(gray.width * gray.height);
    std::vector<unsigned long> black(gray.width);
    for (unsigned long oy = 0; oy < gray.height; ++oy) {
        std::fill(black.begin(), black.end(), 0);
        const unsigned long y0 = oy * scale;
        const unsigned long y1 = std::min(page.height, y0 + scale);
        for (unsigned long y = y0; y < y1; ++y) {
            const unsigned char* row = page.rows + y * page.row_bytes();
            for (unsigned long x = 0; x < page.width; ++x) {
                // The leftmost pixel is the high bit: x = 10 tests mask 0x20 in byte 1. Stopping
                // at page.width leaves the padding bits out.
                if (row[x / 8] & (0x80u >> (x % 8))) ++black[x / scale];
            }
        }
        for (unsigned long ox = 0; ox < gray.width; ++ox) {
            // The last cell may be narrower: for width 10 at scale 4, column 2 is 10 - 8 = 2
            // pixels wide. It's never 0, so the division below is sound.
            const unsigned long cell_width = std::min<unsigned long>(scale, page.width - ox * scale);
            const unsigned long cell = cell_width * (y1 - y0);
            const unsigned long white = cell - black[ox];
            // Scales the white share to 0..255, and cell / 2 rounds to the nearest level. With 4
            // black pixels of 16 this is (255 * 12 + 8) / 16 = 191.
            gray.pixels[oy * gray.width + ox] = static_cast<unsigned char>((255 * white + cell / 2) / cell);
        }
    }
    return gray;
}

bool write_png(const std::string& path, const page_view& page, unsigned scale, std::string& error) {
    try {
        // A scale of 0 is treated as 1, which also keeps it from reaching the divisions in
        // reduce_to_gray.
        if (scale <= 1) {
            std::vector<png_bytep> rows = row_pointers(page.rows, page.row_bytes(), page.height);
            const png_layout layout{static_cast<png_uint_32>(page.width), static_cast<png_uint_32>(page.height), 1,
                                    true};
            return write_png_rows(path, layout, rows, error);
        }
        // Must stay alive until the write ends, because `rows` points into its pixels.
        const gray_image gray = reduce_to_gray(page, scale);
        std::vector<png_bytep> rows = row_pointers(gray.pixels.data(), gray.width, gray.height);
        const png_layout layout{static_cast<png_uint_32>(gray.width), static_cast<png_uint_32>(gray.height), 8,
                                false};
        return write_png_rows(path, layout, rows, error);
    } catch (const std::bad_alloc&) {
        error = "no memory for the preview of " + path;
        return false;
    }
}

bool write_pbm(const std::string& path, const page_view& page, std::string& error) {
    unique_file file = open_for_writing(path, error);
    if (!file) return false;
    // P4 also packs pixels from the high bit with 1 as black and pads rows to whole bytes, so the
    // bitmap goes out unconverted. Failed writes here show up in close_written through ferror.
    std::fprintf(file.get(), "P4\n%lu %lu\n", page.width, page.height);
    std::fwrite(page.rows, 1, page.size(), file.get());
    return close_written(std::move(file), path, error);
}

}  // namespace zovozezuv::inspect
