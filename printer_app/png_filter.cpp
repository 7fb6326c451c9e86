/*
 * Turns a job's PNG file into 8-bit gray or RGB pixels in memory and passes them to print_image().
 * render_png() opens the file, sets up libpng and calls decode() under setjmp; decode() checks the
 * size, sets the conversions and reads the rows. A libpng error goes through on_error(), which
 * notes the message and jumps back to render_png(), so the reader and the image are owned there
 * and freed on its return.
 */
#include "printer_app/png_filter.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "services/buffer.h"
#include "services/holders.h"
#include "printer_app/app_messages.h"
#include "printer_app/driver.h"
#include "printer_app/image_scaling.h"

namespace zovozezuv::app {
namespace {

// PAPPL's default image limits (papplSystemSetMaxImageSize).
constexpr png_uint_32 max_side = 16384;
// Counts bytes, not pixels, so color reaches it sooner: 16384 x 5461 x 3 = 268,419,072 passes, one
// row more does not.
constexpr std::size_t max_bytes = 16384ull * 16384ull;

struct png_reader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string error;
    // Runs at each return of render_png(), also when creation failed: libpng does nothing when png
    // is null.
    ~png_reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// libpng requires that this handler does not return, hence the jump. The first message is kept, as
// it names the cause.
void on_error(png_structp png, png_const_charp message) {
    auto* r = static_cast<png_reader*>(png_get_error_ptr(png));
    if (r->error.empty()) r->error = message;
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void fail(pappl_job_t* job, pappl_jreason_t reason, const std::string& text) {
    fail_job(job, app_text(APP_MSG_PNG_FAILED, text.c_str()), reason);
}

// What decode() found. It lives on the heap: libpng's errors longjmp out
// of decode(), and automatic variables changed before the jump would be
// indeterminate after it.
struct png_image_data {
    std::vector<unsigned char> pixels;
    png_uint_32 width = 0, height = 0;
    int depth = 1, ppi = 0;
    bool too_large = false;
    bool decoded = false;
};

// Decodes the whole image into 8-bit gray (depth 1) or sRGB (depth 3)
// pixels, transparency over white. Returns false with r.error set; the
// caller's setjmp catches libpng's errors.
bool decode(png_reader& r, std::FILE* file, png_image_data& image) {
    png_init_io(r.png, file);
    png_read_info(r.png, r.info);
    image.width = png_get_image_width(r.png, r.info);
    image.height = png_get_image_height(r.png, r.info);
    const int color = png_get_color_type(r.png, r.info);
    image.depth = (color & PNG_COLOR_MASK_COLOR) ? 3 : 1;
    // Tested on the header alone, before pixel memory is taken. The sides come first, which bounds
    // the product at 16384 x 16384 x 3.
    if (image.width > max_side || image.height > max_side ||
        static_cast<std::size_t>(image.width) * image.height * static_cast<std::size_t>(image.depth) > max_bytes) {
        image.too_large = true;
        return false;
    }
    const png_uint_32 xppi = png_get_x_pixels_per_inch(r.png, r.info);
    // One resolution is passed on, so differing horizontal and vertical values count as unknown,
    // 0, like a missing one.
    image.ppi = xppi == png_get_y_pixels_per_inch(r.png, r.info) ? static_cast<int>(xppi) : 0;

    // From here to png_read_update_info() the conversions are only registered; together they must
    // give one byte per channel and no alpha, which the row size check below relies on.
    if (png_get_valid(r.png, r.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r.png);
    png_set_scale_16(r.png);
    png_set_packing(r.png);
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
    if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(r.png, r.info) < 8) png_set_expand_gray_1_2_4_to_8(r.png);
    png_color_16 white{};
    white.red = white.green = white.blue = white.gray = 0xffff;
    png_set_background(r.png, &white, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
    png_set_strip_alpha(r.png);
    const int passes = png_set_interlace_handling(r.png);
    // Must follow the conversions and precede png_get_rowbytes(), which then reports the converted
    // row instead of the file's.
    png_read_update_info(r.png, r.info);

    const std::size_t row_bytes = png_get_rowbytes(r.png, r.info);
    // png_read_row() writes a whole row without knowing the buffer's size, so a row of another
    // length must not get through.
    if (row_bytes != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.depth)) {
        r.error = "unexpected row size after conversion";
        return false;
    }
    if (!try_resize(image.pixels, row_bytes * image.height)) {
        r.error = "no memory for the image";
        return false;
    }
    // An interlaced image takes 7 passes, others 1. Each pass revisits the same rows, since later
    // passes fill in pixels around those already there.
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < image.height; ++y) {
            png_read_row(r.png, image.pixels.data() + row_bytes * y, nullptr);
        }
    }
    return true;
}

}  // namespace

bool render_png(pappl_job_t* job, pappl_device_t* device, void*) {
    const char* name = papplJobGetFilename(job);
    if (!name) {
        fail_job(job, APP_MSG_NO_DOCUMENT_FILE);
        return false;
    }
    unique_file file(std::fopen(name, "rb"));
    if (!file) {
        fail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, std::string(name) + ": " + std::strerror(errno));
        return false;
    }
    png_reader r;
    // &r comes back to on_error() through png_get_error_ptr(), so r must stay at this address
    // while the reader lives.
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
    if (r.png) r.info = png_create_info_struct(r.png);
    if (!r.png || !r.info) {
        fail(job, PAPPL_JREASON_ERRORS_DETECTED, "no memory for the PNG reader");
        return false;
    }
    auto image = std::make_unique<png_image_data>();
    // setjmp gives 0 when first called; after an error it returns again with another value,
    // decode() is not re-entered and decoded stays false.
    if (setjmp(png_jmpbuf(r.png)) == 0) image->decoded = decode(r, file.get(), *image);
    if (!image->decoded) {
        char text[300];
        if (image->too_large) {
            std::snprintf(text, sizeof text, APP_MSG_PNG_TOO_LARGE, static_cast<unsigned>(image->width),
                          static_cast<unsigned>(image->height));
            fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, text);
        } else {
            fail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, r.error.empty() ? std::string("unreadable PNG data") : r.error);
        }
        return false;
    }
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, APP_MSG_PNG_SIZE, static_cast<unsigned>(image->width),
                static_cast<unsigned>(image->height), image->depth, image->ppi);
    return print_image(job, device, image->depth == 3, image->pixels.data(), static_cast<unsigned>(image->width),
                       static_cast<unsigned>(image->height), image->depth, image->ppi);
}

}  // namespace zovozezuv::app
