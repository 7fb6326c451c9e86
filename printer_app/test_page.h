// The printer's test page: a one-page PDF that names the printer, its
// model, the driver's version and the device, and carries a size check
// (a frame 10 mm inside each edge, two 100 mm rulers, a 10 mm square).
// It is printed as any PDF job is, through Ghostscript and the job core,
// so it shows that the whole page path works.
#pragma once

#include <pappl/pappl.h>

#include <cstddef>
#include <string>

namespace zovozezuv::app {

struct test_page_facts {
    std::string printer_name;
    std::string model;
    std::string driver_version;
    std::string device_uri;
    std::string media;      // PWG name of the sheet
    int width_hmm = 0;      // the sheet, in hundredths of a millimetre
    int length_hmm = 0;
};

// The size check's figures, in millimetres: the frame's inset from every
// edge, the square's side and its corner's distance from the left and
// bottom edges.
inline constexpr double test_frame_inset_mm = 10.0;
inline constexpr double test_square_mm = 10.0;
inline constexpr double test_square_at_mm = 20.0;

// The test page as PDF bytes, its page the size of the given sheet.
std::string test_page_pdf(const test_page_facts& facts);

// The driver's test-page callback: writes the printer's test page into
// the spool directory (PAPPL removes it with the job) and puts its path
// into `buffer`; null (after a log line) when it can't be written.
const char* make_test_page_file(pappl_printer_t* printer, char* buffer, std::size_t size);

}  // namespace zovozezuv::app
