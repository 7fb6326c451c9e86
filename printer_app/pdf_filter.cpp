/*
 * Prints a job's PDF through Ghostscript. A first run lists the page sizes, from which each page's
 * resolution, turn and box on the sheet are worked out; further runs render the pages as PBM into
 * a pipe, and each page is read, turned and fed to the driver's raster callbacks row by row before
 * the next is read. One pdf_run carries the state through all steps: a step that stops the job
 * leaves the reason in `problem`, `cancelled` or `driver_failed`, and render_pdf closes the
 * driver's job and reports a rendering problem at the end.
 */
#include "printer_app/pdf_filter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "printer_app/app_messages.h"
#include "printer_app/image_scaling.h"
#include "printer_app/child_process.h"
#include "printer_app/driver.h"
#include "printer_app/page_layout.h"
#include "printer_app/pbm_stream.h"
#include "services/buffer.h"

namespace zovozezuv::app {
namespace {

// A page rendered larger than this many sheets (print-scaling none of a
// poster-sized page) is fitted instead: its bitmap would not be worth
// the memory.
constexpr double max_sheets_per_page = 8.0;

std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) {
        if (!text.empty()) text += ' ';
        text += w;
    }
    return text;
}

// Asterisks are dropped at the front only, as Ghostscript sets them before its messages: "   ****
// Error: bad xref" becomes "Error: bad xref".
std::string trimmed(const std::string& line) {
    const std::size_t b = line.find_first_not_of(" \t*");
    if (b == std::string::npos) return {};
    const std::size_t e = line.find_last_not_of(" \t\r");
    return line.substr(b, e - b + 1);
}

std::string dpi_text(double dpi) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", dpi);
    return text;
}

page_scaling scaling_of(pappl_scaling_t s) {
    switch (s) {
    case PAPPL_SCALING_AUTO_FIT: return page_scaling::auto_fit;
    case PAPPL_SCALING_FILL: return page_scaling::fill;
    case PAPPL_SCALING_FIT: return page_scaling::fit;
    case PAPPL_SCALING_NONE: return page_scaling::none;
    // PAPPL_SCALING_AUTO lands here, with whatever other value has no case of its own.
    default: return page_scaling::automatic;
    }
}

const char* turn_name(page_turn t) {
    switch (t) {
    case page_turn::left: return "90 degrees counter-clockwise";
    case page_turn::right: return "90 degrees clockwise";
    case page_turn::upside_down: return "180 degrees";
    case page_turn::upright: break;
    }
    return "upright";
}

// Everything the child wrote to its standard output, and how it ended.
// Fails when the child can't be started.
status run_to_text(const std::vector<std::string>& argv, std::string& out, child_exit& exit, std::string& errors) {
    child_process child;
    if (status started = child.start(argv, {"TMPDIR=" + hold_directory()}); !started) return started;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(child.output_fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past 1 MiB the output is still read but dropped: a child whose pipe is no longer emptied
        // would block on its write and never end. The size is checked before the append, so the
        // text can pass the limit by up to one buffer.
        if (out.size() < (1u << 20)) out.append(buffer, static_cast<std::size_t>(n));
    }
    exit = child.wait();
    errors = child.error_text();
    return {};
}

// Feeds the rendered pages to the driver; the state of one document.
struct pdf_run {
    pappl_job_t* job = nullptr;
    pappl_device_t* device = nullptr;
    pappl_pr_options_t* options = nullptr;
    pappl_pr_driver_data_t driver{};
    sheet_geometry sheet;
    bool started = false;    // rstartjob was called
    bool cancelled = false;
    bool driver_failed = false;
    std::string problem;     // why the document could not be rendered
    unsigned pages = 0;      // pages fed

    // Called for each page but starts the driver's job only once, when the first page has been
    // rendered; a document that fails before that never reaches the driver. When rstartjob_cb
    // fails, `started` stays false, so render_pdf makes no rendjob_cb call for it.
    bool start() {
        if (started) return true;
        if (!driver.rstartjob_cb(job, options, device)) {
            driver_failed = true;
            return false;
        }
        started = true;
        return true;
    }

    // Page `page_no` of the document, rendered, goes onto the sheet in
    // `box`; false when the job stops here.
    bool feed_page(unsigned page_no, const bitmap& page, const sheet_box& box) {
        if (!start()) return false;
        ++pages;
        if (!driver.rstartpage_cb(job, options, device, page_no)) {
            driver_failed = true;
            return false;
        }
        const std::uint32_t bpl = options->header.cupsBytesPerLine;
        std::vector<unsigned char> line(bpl, 0);
        // The driver gets cupsHeight rows for each sheet, whatever the height of the rendered
        // page.
        for (std::uint32_t y = 0; y < options->header.cupsHeight; ++y) {
            // A cancel is looked for at rows 0, 64, 128 and so on, not at each row. It leaves the
            // page without its rendpage_cb; the rendjob_cb in render_pdf still follows.
            if ((y & 63) == 0 && papplJobIsCanceled(job)) {
                cancelled = true;
                return false;
            }
            sheet_row(page, box, options->header.cupsWidth, y, line.data(), bpl);
            driver.rwriteline_cb(job, options, device, y, line.data());
        }
        if (!driver.rendpage_cb(job, options, device, page_no)) {
            driver_failed = true;
            return false;
        }
        return true;
    }
};

// One page of `header` from `in` into `page`; false with run.problem set
// when the output stops inside it.
bool read_page(fd_reader& in, const pbm_header& header, bitmap& page, pdf_run& run, unsigned page_no) {
    page.width = header.width;
    page.height = header.height;
    page.rows.clear();
    // The size comes from the header alone, before a single row has arrived, so a page too large
    // for the memory ends the document with a message. The product is taken in size_t, not in 32
    // bits.
    if (!try_resize(page.rows, static_cast<std::size_t>(page.bytes_per_line()) * page.height)) {
        run.problem = app_text(APP_MSG_PAGE_NO_MEMORY, page.width, page.height);
        return false;
    }
    if (!in.read(page.rows.data(), page.rows.size())) {
        run.problem = app_text(APP_MSG_PDF_BAD_OUTPUT, page_no);
        return false;
    }
    return true;
}

// The placement of every page to print, one per page from `first`.
std::vector<page_placement> placements(pdf_run& run, const std::vector<pdf_page_size>& sizes, unsigned first,
                                       unsigned last) {
    const double dpi = run.options->header.HWResolution[0];
    const double sheet_pixels = double(run.sheet.width) * run.sheet.height;
    const int orientation = job_orientation(run.job, run.options);
    std::vector<page_placement> out;
    for (unsigned n = first; n <= last; ++n) {
        // Pages count from 1 and `sizes` from 0. The caller has clipped the range to 1 up to
        // sizes.size(), which keeps the index valid.
        const pdf_page_size& size = sizes[n - 1];
        page_placement p = place_page(size.width, size.height, dpi, run.sheet, scaling_of(run.options->print_scaling),
                                      orientation);
        // Sizes are in points, 72 to the inch. A poster of 2592 x 3456 points at 300 dpi is 10800
        // x 14400 = 155,520,000 pixels; a sheet of 2550 x 3300 has 8,415,000, so the poster takes
        // about 18.5 sheets, is over the limit and gets fitted.
        const double pixels = size.width * size.height * (p.dpi / 72.0) * (p.dpi / 72.0);
        if (pixels > max_sheets_per_page * sheet_pixels) {
            papplLogJob(run.job, PAPPL_LOGLEVEL_WARN, APP_MSG_PDF_PAGE_TOO_LARGE, n);
            p = place_page(size.width, size.height, dpi, run.sheet, page_scaling::fit, orientation);
        }
        out.push_back(p);
    }
    return out;
}

// Renders pages `first` to `last`, all at `dpi`, and feeds them; false
// when the job stops.
bool render_group(pdf_run& run, const std::vector<page_placement>& where, unsigned first, unsigned last,
                  unsigned range_first) {
    // `where` starts at the first page of the whole print range, not of this group: with pages 3
    // to 10 to print, a group of pages 5 to 7 uses where[2] to where[4]. All pages of the group
    // share one dpi, so the first one's stands for them.
    const std::vector<std::string> argv = gs_command(papplJobGetFilename(run.job), where[first - range_first].dpi,
                                                     first, last);
    papplLogJob(run.job, PAPPL_LOGLEVEL_DEBUG, APP_MSG_GS_COMMAND, join(argv).c_str());
    child_process gs;
    if (status started = gs.start(argv, {"TMPDIR=" + hold_directory()}); !started) {
        run.problem = app_text(APP_MSG_GS_START_FAILED, argv[0].c_str(), started.text.c_str());
        return false;
    }
    fd_reader in(gs.output_fd());
    unsigned page_no = first;
    bool going = true;
    // The PBM stream carries no page numbers, so page_no is kept by counting and relies on
    // Ghostscript writing the pages in order.
    while (going && page_no <= last) {
        pbm_header header;
        const pbm_header_result r = read_pbm_header(in, header, run.problem);
        // A broken header has set run.problem; a plain end has not, and the exit status below then
        // tells why the pages stopped.
        if (r != pbm_header_result::page) break;
        bitmap page;
        if (!read_page(in, header, page, run, page_no)) break;
        const page_placement& p = where[page_no - range_first];
        papplLogJob(run.job, PAPPL_LOGLEVEL_DEBUG, APP_MSG_PDF_PAGE, page_no, header.width, header.height,
                    dpi_text(p.dpi).c_str(), turn_name(p.turn));
        going = run.feed_page(page_no, turned(page, p.turn), p.box);
        ++page_no;
    }
    const bool ended_early = run.cancelled || run.driver_failed || !run.problem.empty();
    // Ghostscript may be blocked writing to the pipe, which is no longer read, so without this the
    // wait below might not return.
    if (ended_early) gs.terminate();
    const child_exit exit = gs.wait();
    // After a terminate the exit says nothing about the document, so it is judged only when the
    // output was read to its end. A signal or a bad status goes before missing pages, being the
    // likelier cause of them.
    if (!ended_early) {
        if (!exit.exited) {
            run.problem = app_text(APP_MSG_PDF_SIGNAL, exit.signal);
        } else if (exit.status != 0) {
            run.problem = app_text(APP_MSG_PDF_STATUS, exit.status);
        } else if (page_no <= last) {
            // page_no is the first page that did not come: with pages 1 to 5 asked for and three
            // received, the message names 4 and 5.
            run.problem = app_text(APP_MSG_PDF_PAGES_MISSING, page_no, last);
        }
    }
    // A cancel or a driver failure leaves `problem` empty, so Ghostscript's words are added only
    // to a rendering problem.
    if (!run.problem.empty()) {
        const std::string said = gs_error_summary(gs.error_text());
        if (!said.empty()) run.problem += ": " + said;
    }
    return run.problem.empty() && !run.cancelled && !run.driver_failed;
}

// The document's page sizes; false with run.problem set.
bool read_page_sizes(pdf_run& run, std::vector<pdf_page_size>& sizes) {
    const std::vector<std::string> argv = gs_size_command(papplJobGetFilename(run.job));
    std::string out, errors;
    child_exit exit;
    if (status started = run_to_text(argv, out, exit, errors); !started) {
        run.problem = app_text(APP_MSG_GS_START_FAILED, argv[0].c_str(), started.text.c_str());
        return false;
    }
    // The first check that fails gives the problem, so the text is parsed only after a run that
    // ended with status 0. On a false return `sizes` may hold the pages parsed before the bad
    // line.
    if (!exit.exited) {
        run.problem = app_text(APP_MSG_PDF_SIGNAL, exit.signal);
    } else if (exit.status != 0) {
        run.problem = app_text(APP_MSG_PDF_STATUS, exit.status);
    } else if (!parse_page_sizes(out, sizes)) {
        run.problem = APP_MSG_PDF_BAD_SIZES;
    } else if (sizes.empty()) {
        run.problem = APP_MSG_PDF_NO_PAGES;
    }
    if (run.problem.empty()) return true;
    const std::string said = gs_error_summary(errors);
    if (!said.empty()) run.problem += ": " + said;
    return false;
}

sheet_geometry sheet_of(const pappl_pr_options_t& o, const pappl_pr_driver_data_t& driver) {
    sheet_geometry s;
    const auto px = [&](int hundredths_mm, unsigned dpi) {
        // An inch is 2540 hundredths of a millimetre: a margin of 635 at 300 dpi gives 635 * 300 /
        // 2540 = 75 dots. Fractions are cut off and a negative margin counts as 0.
        return static_cast<std::uint32_t>(std::max(0, hundredths_mm) * static_cast<long>(dpi) / 2540);
    };
    s.width = o.header.cupsWidth;
    s.height = o.header.cupsHeight;
    s.left = px(o.media.left_margin, o.header.HWResolution[0]);
    s.right = px(o.media.right_margin, o.header.HWResolution[0]);
    s.top = px(o.media.top_margin, o.header.HWResolution[1]);
    s.bottom = px(o.media.bottom_margin, o.header.HWResolution[1]);
    // The driver's flag is not enough: one margin of a dot or more makes the sheet an ordinary
    // one. The test is on whole dots, so a margin of 5 at 300 dpi, cut to 0, does not count.
    s.borderless = driver.borderless && s.left == 0 && s.right == 0 && s.top == 0 && s.bottom == 0;
    return s;
}

}  // namespace

// The program prints a line such as "page 612 792 0" for each page: width, height and rotation. A
// page without a MediaBox counts as 612 x 792, one without a Rotate as 0, and `abs` allows for box
// corners given in reverse. parse_page_sizes reads this format, so the two must change together.
std::vector<std::string> gs_size_command(const std::string& file) {
    // Ghostscript's PDF interpreter reads the pages' dictionaries; the
    // file is the only one it may read.
    static const char* const program =
        "File (r) file runpdfbegin 1 1 pdfpagecount { pdfgetpage /p exch def "
        "p /MediaBox pget not { [0 0 612 792] } if aload pop /ury exch def /urx exch def /lly exch def /llx exch def "
        "p /Rotate pget not { 0 } if /r exch def "
        "(page ) print urx llx sub abs =only ( ) print ury lly sub abs =only ( ) print r =only (\\n) print } for "
        "quit";
    // The file's name reaches the program as the string File, set by -sFile, and is not pasted
    // into the PostScript text, where a parenthesis or backslash in it would need escaping.
    return {"gs", "-q", "-dNODISPLAY", "-dSAFER", "--permit-file-read=" + file, "-sFile=" + file, "-c", program};
}

bool parse_page_sizes(const std::string& text, std::vector<pdf_page_size>& pages) {
    pages.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (trimmed(line).empty()) continue;
        double w = 0, h = 0, rotate = 0;
        char tail = 0;
        // The last %c catches anything after the third number: "page 612 792 0" gives 3, "page 612
        // 792 0 x" gives 4 and "page 612 792" gives 2. A line that doesn't fit fails the whole
        // text, since a skipped one would shift the numbers of the pages after it.
        if (std::sscanf(line.c_str(), "page %lf %lf %lf %c", &w, &h, &rotate, &tail) != 3) return false;
        // Written as a negation so that a NaN, which sscanf accepts and which fails each
        // comparison, is refused too.
        if (!(w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h))) return false;
        // A page turned a quarter shows its height across.
        const long quarter = std::lround(rotate / 90.0);
        // Compared with 0 and not with 1, as the remainder can be negative: a rotation of -90
        // gives quarter -1, and -1 % 2 is -1. 270 gives 3 and swaps as well; 180 gives 2 and does
        // not.
        if (quarter % 2 != 0) std::swap(w, h);
        pages.push_back({w, h});
    }
    return true;
}

// The bitmaps go to standard output, so -sstdout=%stderr moves the text that PostScript prints out
// of their way; mixed in, it would break the PBM stream. -dNOPAUSE and -dBATCH keep Ghostscript
// from waiting for input between pages and after the last one.
std::vector<std::string> gs_command(const std::string& file, double dpi, unsigned first, unsigned last) {
    return {"gs",
            "-q",
            "-dSAFER",
            "-dBATCH",
            "-dNOPAUSE",
            "-sDEVICE=pbmraw",
            "-r" + dpi_text(dpi),
            "-dFirstPage=" + std::to_string(first),
            "-dLastPage=" + std::to_string(last),
            "-sstdout=%stderr",
            "-sOutputFile=-",
            "-f",
            file};
}

// The first line that speaks of an error wins, as later ones are often only its consequences;
// without one, the last line that isn't blank is taken. Empty when the text has no such line, and
// the callers then add nothing.
std::string gs_error_summary(const std::string& text) {
    std::string last;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(text.substr(pos, end - pos));
        if (!line.empty()) {
            if (line.find("Error") != std::string::npos || line.find("error") != std::string::npos) return line;
            last = line;
        }
        pos = end + 1;
    }
    return last;
}

bool render_pdf(pappl_job_t* job, pappl_device_t* device, void*) {
    const char* name = papplJobGetFilename(job);
    if (!name) {
        fail_job(job, APP_MSG_NO_DOCUMENT_FILE);
        return false;
    }
    unique_print_options options(papplJobCreatePrintOptions(job, 0, false));
    if (!options) return false;
    pdf_run run;
    run.job = job;
    run.device = device;
    // Borrowed: `options` owns the print options and has to outlive each use of `run`.
    run.options = options.get();
    papplPrinterGetDriverData(papplJobGetPrinter(job), &run.driver);
    run.sheet = sheet_of(*options.get(), run.driver);

    std::vector<pdf_page_size> sizes;
    bool ok = read_page_sizes(run, sizes);
    const unsigned count = static_cast<unsigned>(sizes.size());
    // Clips the range asked for to the document: 2 to 100 of a document of 5 pages becomes 2 to 5,
    // while 8 to 9 becomes 8 to 5, which is empty.
    const unsigned first = std::max(1u, options.get()->first_page);
    const unsigned last = std::min(count, options.get()->last_page);
    // `ok` is tested first because a failed size run can leave no sizes, and that must not pass
    // for an empty range. An empty range prints nothing and is no failure.
    if (ok && first > last) {
        papplLogJob(job, PAPPL_LOGLEVEL_WARN, APP_MSG_PDF_NO_PAGE_IN_RANGE, options.get()->first_page,
                    options.get()->last_page, count);
        return true;
    }
    if (ok) {
        papplJobSetImpressions(job, static_cast<int>(last - first + 1));
        const std::vector<page_placement> where = placements(run, sizes, first, last);
        // Pages of one scale render in one run of Ghostscript.
        for (unsigned a = first; ok && a <= last;) {
            // Only neighbours are joined, which keeps the pages in order: resolutions 300, 300,
            // 150, 300 make the groups 1-2, 3 and 4. The comparison is exact; two nearly equal
            // values merely cost one more run. `b < last` keeps the look ahead inside `where`.
            unsigned b = a;
            while (b < last && where[b + 1 - first].dpi == where[a - first].dpi) ++b;
            ok = render_group(run, where, a, b, first);
            a = b + 1;
        }
    }
    if (!run.problem.empty()) stop_job_stream(job);
    // Pairs with the rstartjob_cb in pdf_run::start, also after a cancel or a failure halfway
    // through the document.
    if (run.started) run.driver.rendjob_cb(job, options.get(), device);
    if (!run.problem.empty()) {
        fail_job(job, app_text(APP_MSG_PDF_FAILED, run.problem.c_str()), PAPPL_JREASON_DOCUMENT_FORMAT_ERROR);
        return false;
    }
    // A cancelled job returns true: the cancel is not a failure of the document or the driver.
    return !run.driver_failed;
}

}  // namespace zovozezuv::app
