// print-scaling "auto" for images as for PDF pages (page_layout.h): fill
// only on a borderless printer, else auto-fit (a larger image is fitted,
// a smaller one prints at its resolution). And the orientation a job gets
// when it names none.
#pragma once

#include <pappl/pappl.h>

#include "printer_app/driver.h"

namespace zovozezuv::app {

inline void settle_auto_scaling(pappl_job_t* job, pappl_pr_options_t* options) {
    pappl_pr_driver_data_t driver;
    papplPrinterGetDriverData(papplJobGetPrinter(job), &driver);
    if (options->print_scaling == PAPPL_SCALING_AUTO && !driver.borderless) {
        options->print_scaling = PAPPL_SCALING_AUTO_FIT;
    }
}

// The printer's default orientation is portrait (IPP Everywhere asks for
// one of the four turns), but a job that names no orientation-requested
// has its pages turned to the sheet ("none"), as printers do for a
// landscape document sent without one; a job that names portrait gets
// portrait.
inline ipp_orient_t job_orientation(pappl_job_t* job, const pappl_pr_options_t* options) {
    if (options->orientation_requested == IPP_ORIENT_PORTRAIT && !papplJobGetAttribute(job, "orientation-requested")) {
        return IPP_ORIENT_NONE;
    }
    return options->orientation_requested;
}

inline void settle_orientation(pappl_job_t* job, pappl_pr_options_t* options) {
    options->orientation_requested = job_orientation(job, options);
}

// Prints a decoded image (`depth` bytes a pixel, rows top to bottom) with
// the job's options, scaling and orientation settled as above.
inline bool print_image(pappl_job_t* job, pappl_device_t* device, bool color, const unsigned char* pixels,
                        unsigned width, unsigned height, int depth, int ppi) {
    unique_print_options options(papplJobCreatePrintOptions(job, 1, color));
    if (!options) return false;
    settle_auto_scaling(job, options.get());
    settle_orientation(job, options.get());
    return papplJobFilterImage(job, device, options.get(), pixels, static_cast<int>(width), static_cast<int>(height),
                               depth, ppi, true);
}

}  // namespace zovozezuv::app
