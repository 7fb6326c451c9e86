// PDF documents: a MIME filter that renders the job's file with
// Ghostscript at the printer's resolution, 1 bit, and feeds each page of
// the job's page-ranges to the driver's raster callbacks, scaled, turned
// and placed on the job's sheet as its print-scaling and
// orientation-requested say (page_layout.h).
#pragma once

#include <pappl/pappl.h>

#include <string>
#include <vector>

namespace zovozezuv::app {

// A page's size in points as it shows (its own /Rotate applied).
struct pdf_page_size {
    double width = 0, height = 0;
};

// The Ghostscript command that prints "page WIDTH HEIGHT ROTATE" for each
// page of `file` (its MediaBox, which Ghostscript renders).
std::vector<std::string> gs_size_command(const std::string& file);

// The sizes from that command's output; false when a line is not one of
// its lines.
bool parse_page_sizes(const std::string& text, std::vector<pdf_page_size>& pages);

// The Ghostscript command for pages `first` to `last` of `file`, each
// rendered at its own size at `dpi` (any positive value: it is the
// page's scale), raw PBM pages on standard output.
std::vector<std::string> gs_command(const std::string& file, double dpi, unsigned first, unsigned last);

// What went wrong, in a few words, from what Ghostscript wrote to its
// standard error: its first error line, else its last line.
std::string gs_error_summary(const std::string& text);

// The filter for papplSystemAddMIMEFilter("application/pdf", ...).
bool render_pdf(pappl_job_t* job, pappl_device_t* device, void* data);

}  // namespace zovozezuv::app
