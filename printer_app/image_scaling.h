// print-scaling "auto" for images as for PDF pages (page_layout.h): fill
// only on a borderless printer, else auto-fit (a larger image is fitted,
// a smaller one prints at its resolution).
#pragma once

#include <pappl/pappl.h>

namespace zovozezuv::app {

inline void settle_auto_scaling(pappl_job_t* job, pappl_pr_options_t* options) {
    pappl_pr_driver_data_t driver;
    papplPrinterGetDriverData(papplJobGetPrinter(job), &driver);
    if (options->print_scaling == PAPPL_SCALING_AUTO && !driver.borderless) {
        options->print_scaling = PAPPL_SCALING_AUTO_FIT;
    }
}

}  // namespace zovozezuv::app
