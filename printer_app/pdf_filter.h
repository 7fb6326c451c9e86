// PDF documents: a MIME filter that renders the job's file with
// Ghostscript at the printer's resolution, 1 bit, on the job's sheet,
// and feeds each page to the driver's raster callbacks.
#pragma once

#include <pappl/pappl.h>

#include <string>
#include <vector>

namespace zovozezuv::app {

// The Ghostscript command for `file` on a sheet of width × height pixels
// at `dpi`: raw PBM pages on standard output, each PDF page scaled to fit
// the sheet.
std::vector<std::string> gs_command(const std::string& file, unsigned width, unsigned height, unsigned dpi);

// What went wrong, in a few words, from what Ghostscript wrote to its
// standard error: its first error line, else its last line.
std::string gs_error_summary(const std::string& text);

// The filter for papplSystemAddMIMEFilter("application/pdf", ...).
bool render_pdf(pappl_job_t* job, pappl_device_t* device, void* data);

}  // namespace zovozezuv::app
