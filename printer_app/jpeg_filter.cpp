/*
 * Prints a JPEG job by decoding the whole image into memory and handing the pixels to print_image.
 * render_jpeg opens the job's file and installs the error handlers, then decode checks the size,
 * allocates and reads the rows. Both share one heap-held jpeg_reader, which carries the pixels,
 * the size and the failure text past a longjmp.
 */
#include "printer_app/jpeg_filter.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// jpeglib.h wants FILE and size_t declared first.
#include <jpeglib.h>

#include "printer_app/app_messages.h"
#include "printer_app/driver.h"
#include "printer_app/image_scaling.h"
#include "services/buffer.h"
#include "services/holders.h"

namespace zovozezuv::app {
namespace {

// PAPPL's default image limits (papplSystemSetMaxImageSize).
constexpr JDIMENSION max_side = 16384;
// Counted with depth: a gray image of 16384 x 16384 just fits, but 10000 x 10000 at depth 3 needs
// 300,000,000 bytes and is refused.
constexpr std::size_t max_bytes = 16384ull * 16384ull;

// libjpeg's errors longjmp here; what the decoder found lives on the heap
// so that nothing changed before the jump is indeterminate after it.
struct jpeg_reader {
    // Has to stay the first member: on_error casts the error manager's address back to the whole
    // reader.
    jpeg_error_mgr mgr{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    jpeg_decompress_struct info{};
    bool created = false;
    std::vector<unsigned char> pixels;
    JDIMENSION width = 0, height = 0;
    int depth = 1, ppi = 0;
    bool too_large = false;
    ~jpeg_reader() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

[[noreturn]] void on_error(j_common_ptr info) {
    auto* r = reinterpret_cast<jpeg_reader*>(info->err);
    (*info->err->format_message)(info, r->message);
    std::longjmp(r->jump, 1);
}

// Keeps libjpeg's messages, warnings included, off standard error.
void on_message(j_common_ptr) {}

// Pixels per inch, or 0 when the file gives no usable density: unequal axes or no real unit. Dots
// per centimetre are converted in whole numbers, so 118 becomes 29972 / 100 = 299.
int ppi_of(const jpeg_decompress_struct& d) {
    if (d.X_density != d.Y_density) return 0;
    if (d.density_unit == 1) return d.X_density;
    if (d.density_unit == 2) return d.X_density * 254 / 100;
    return 0;
}

// Decodes the image into 8-bit gray (depth 1) or sRGB (depth 3) pixels;
// false when it is too large or there is no memory (libjpeg's own errors
// jump out of it).
bool decode(jpeg_reader& r, std::FILE* file, bool color) {
    jpeg_create_decompress(&r.info);
    r.created = true;
    jpeg_stdio_src(&r.info, file);
    jpeg_read_header(&r.info, TRUE);
    r.info.quantize_colors = FALSE;
    r.info.out_color_space = color ? JCS_RGB : JCS_GRAYSCALE;
    // Fills in the output size before decompression starts, so the limits are checked before any
    // pixel memory is taken.
    jpeg_calc_output_dimensions(&r.info);
    r.width = r.info.output_width;
    r.height = r.info.output_height;
    r.depth = r.info.output_components;
    if (r.width < 1 || r.width > max_side || r.height < 1 || r.height > max_side ||
        static_cast<std::size_t>(r.width) * r.height * static_cast<std::size_t>(r.depth) > max_bytes) {
        r.too_large = true;
        return false;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.depth);
    if (!try_resize(r.pixels, row_bytes * r.height)) {
        std::snprintf(r.message, sizeof r.message, "no memory for the image");
        return false;
    }
    jpeg_start_decompress(&r.info);
    while (r.info.output_scanline < r.info.output_height) {
        // output_scanline counts the rows already read, so it also gives the next row's place in
        // the buffer.
        JSAMPROW row = r.pixels.data() + row_bytes * r.info.output_scanline;
        jpeg_read_scanlines(&r.info, &row, 1);
    }
    jpeg_finish_decompress(&r.info);
    r.ppi = ppi_of(r.info);
    return true;
}

void fail(pappl_job_t* job, pappl_jreason_t reason, const std::string& text) {
    fail_job(job, app_text(APP_MSG_JPEG_FAILED, text.c_str()), reason);
}

}  // namespace

bool render_jpeg(pappl_job_t* job, pappl_device_t* device, void*) {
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
    auto r = std::make_unique<jpeg_reader>();
    r->info.err = jpeg_std_error(&r->mgr);
    // Set after jpeg_std_error, which fills in the defaults, and before decode; the default
    // error_exit would end the whole process.
    r->mgr.error_exit = on_error;
    r->mgr.output_message = on_message;
    // The printer is 1-bit black: color is only read as gray.
    bool decoded = false;
    // A libjpeg error comes back here with a nonzero value and skips the assignment, so decoded is
    // still false. The jump runs no destructors, so decode should hold no local objects that need
    // one.
    if (setjmp(r->jump) == 0) decoded = decode(*r, file.get(), false);
    if (!decoded) {
        if (r->too_large) {
            fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                 app_text(APP_MSG_IMAGE_TOO_LARGE, static_cast<unsigned>(r->width), static_cast<unsigned>(r->height)));
        } else {
            fail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, r->message[0] ? r->message : "unreadable JPEG data");
        }
        return false;
    }
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, APP_MSG_JPEG_SIZE, static_cast<unsigned>(r->width),
                static_cast<unsigned>(r->height), r->depth, r->ppi);
    // The pixels belong to the reader, which lives until this call returns.
    return print_image(job, device, false, r->pixels.data(), static_cast<unsigned>(r->width),
                       static_cast<unsigned>(r->height), r->depth, r->ppi);
}

}  // namespace zovozezuv::app
