#include "printer_app/pdf_filter.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "printer_app/app_messages.h"
#include "printer_app/child_process.h"
#include "printer_app/driver.h"
#include "printer_app/pbm_stream.h"

namespace zovozezuv::app {
namespace {

std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) {
        if (!text.empty()) text += ' ';
        text += w;
    }
    return text;
}

std::string trimmed(const std::string& line) {
    const std::size_t b = line.find_first_not_of(" \t*");
    if (b == std::string::npos) return {};
    const std::size_t e = line.find_last_not_of(" \t\r");
    return line.substr(b, e - b + 1);
}

// Feeds the renderer's pages to the driver; the state of one document.
struct pdf_run {
    pappl_job_t* job = nullptr;
    pappl_device_t* device = nullptr;
    pappl_pr_options_t* options = nullptr;
    pappl_pr_driver_data_t driver{};
    bool started = false;    // rstartjob was called
    bool cancelled = false;
    bool driver_failed = false;
    std::string problem;     // why the document could not be rendered
    unsigned pages = 0;

    // One page of `header` from `in`; false when the document ends here.
    bool feed_page(fd_reader& in, const pbm_header& header) {
        if (!started) {
            if (!driver.rstartjob_cb(job, options, device)) {
                driver_failed = true;
                return false;
            }
            started = true;
        }
        ++pages;
        if (!driver.rstartpage_cb(job, options, device, pages)) {
            driver_failed = true;
            return false;
        }
        const std::uint32_t out_bpl = options->header.cupsBytesPerLine;
        const std::uint32_t out_height = options->header.cupsHeight;
        const std::uint32_t in_bpl = header.bytes_per_line();
        std::vector<unsigned char> line(std::max(in_bpl, out_bpl), 0);
        std::uint32_t y = 0;
        for (; y < header.height; ++y) {
            if ((y & 63) == 0 && papplJobIsCanceled(job)) {
                cancelled = true;
                break;
            }
            if (!in.read(line.data(), in_bpl)) {
                problem = app_text(APP_MSG_PDF_BAD_OUTPUT, pages);
                break;
            }
            if (y < out_height) driver.rwriteline_cb(job, options, device, y, line.data());
        }
        if (cancelled || !problem.empty()) return false;
        papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, APP_MSG_PDF_PAGE, pages, header.width, header.height);
        std::fill(line.begin(), line.end(), 0);
        for (; y < out_height; ++y) driver.rwriteline_cb(job, options, device, y, line.data());
        if (!driver.rendpage_cb(job, options, device, pages)) {
            driver_failed = true;
            return false;
        }
        return true;
    }
};

}  // namespace

std::vector<std::string> gs_command(const std::string& file, unsigned width, unsigned height, unsigned dpi) {
    return {"gs",
            "-q",
            "-dSAFER",
            "-dBATCH",
            "-dNOPAUSE",
            "-sDEVICE=pbmraw",
            "-r" + std::to_string(dpi),
            "-g" + std::to_string(width) + "x" + std::to_string(height),
            "-dFIXEDMEDIA",
            "-dPDFFitPage",
            "-sstdout=%stderr",
            "-sOutputFile=-",
            "-f",
            file};
}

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
    run.options = options.get();
    papplPrinterGetDriverData(papplJobGetPrinter(job), &run.driver);

    const cups_page_header2_t& h = options.get()->header;
    const std::vector<std::string> argv =
        gs_command(name, h.cupsWidth, h.cupsHeight, h.HWResolution[0]);
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, APP_MSG_GS_COMMAND, join(argv).c_str());

    child_process gs;
    std::string error;
    if (!gs.start(argv, {"TMPDIR=" + hold_directory()}, error)) {
        fail_job(job, app_text(APP_MSG_GS_START_FAILED, argv[0].c_str(), error.c_str()));
        return false;
    }
    fd_reader in(gs.output_fd());
    for (;;) {
        pbm_header header;
        const pbm_header_result r = read_pbm_header(in, header, run.problem);
        if (r != pbm_header_result::page) break;
        if (!run.feed_page(in, header)) break;
    }
    const bool ended_early = run.cancelled || run.driver_failed || !run.problem.empty();
    if (ended_early) gs.terminate();
    const child_exit exit = gs.wait();
    if (!ended_early) {
        if (!exit.exited) {
            run.problem = app_text(APP_MSG_PDF_SIGNAL, exit.signal);
        } else if (exit.status != 0) {
            run.problem = app_text(APP_MSG_PDF_STATUS, exit.status);
        } else if (run.pages == 0) {
            run.problem = APP_MSG_PDF_NO_PAGES;
        }
    }
    if (!run.problem.empty()) {
        const std::string said = gs_error_summary(gs.error_text());
        if (!said.empty()) run.problem += ": " + said;
        stop_job_stream(job);
    }
    if (run.started) run.driver.rendjob_cb(job, options.get(), device);
    if (!run.problem.empty()) {
        fail_job(job, app_text(APP_MSG_PDF_FAILED, run.problem.c_str()), PAPPL_JREASON_DOCUMENT_FORMAT_ERROR);
        return false;
    }
    return !run.driver_failed;
}

}  // namespace zovozezuv::app
