#include "printer_app/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "services/file_io.h"
#include "services/holders.h"
#include "printer_app/app_messages.h"
#include "printer_app/job_session.h"
#include "printer_app/model.h"

namespace zovozezuv::app {
namespace {

pappl_pr_driver_t drivers[] = {
    {driver_name, make_and_model, model_device_id, nullptr},
};

std::string hold_dir = "/tmp";

job_choices choices_for(pappl_job_t* job, const pappl_pr_options_t* options) {
    job_choices c;
    c.job_id = papplJobGetID(job);
    c.media = options->media.size_name;
    c.source = options->media.source;
    switch (options->sides) {
    case PAPPL_SIDES_TWO_SIDED_LONG_EDGE: c.sides = sides_choice::long_edge; break;
    case PAPPL_SIDES_TWO_SIDED_SHORT_EDGE: c.sides = sides_choice::short_edge; break;
    default: c.sides = sides_choice::one_sided; break;
    }
    c.copies = options->copies > 0 ? options->copies : 1;
    const char* mdh = ippGetString(papplJobGetAttribute(job, "multiple-document-handling"), 0, nullptr);
    c.collated = collated_from_ipp(mdh);
    return c;
}

// PAPPL's own image filters call the page callbacks once per copy.
bool sends_page_per_copy(pappl_job_t* job) {
    const char* format = papplJobGetFormat(job);
    return format && (!std::strcmp(format, "image/jpeg") || !std::strcmp(format, "image/png"));
}

int write_to_device(void* ctx, const void* data, std::size_t n) {
    if (n == 0) return 0;
    if (papplDeviceWrite(static_cast<pappl_device_t*>(ctx), data, n) < 0) return errno ? errno : EIO;
    return 0;
}

// The core's log lines carry the CUPS filter's level prefixes.
void log_to_job(void* ctx, const char* line) {
    auto* job = static_cast<pappl_job_t*>(ctx);
    struct prefix {
        const char* text;
        pappl_loglevel_t level;
    };
    static const prefix prefixes[] = {{"DEBUG: ", PAPPL_LOGLEVEL_DEBUG}, {"INFO: ", PAPPL_LOGLEVEL_INFO},
                                      {"ERROR: ", PAPPL_LOGLEVEL_ERROR}, {"PAGE: ", PAPPL_LOGLEVEL_DEBUG}};
    pappl_loglevel_t level = PAPPL_LOGLEVEL_DEBUG;
    for (const prefix& p : prefixes) {
        if (!std::strncmp(line, p.text, std::strlen(p.text))) {
            level = p.level;
            line += std::strlen(p.text);
            break;
        }
    }
    // PAPPL's log formatter knows no precision, so the line is cut here.
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    papplLogJob(job, level, "%s", text.c_str());
}

bool job_cancelled(void* ctx) { return papplJobIsCanceled(static_cast<pappl_job_t*>(ctx)); }

job_session* session_of(pappl_job_t* job) { return static_cast<job_session*>(papplJobGetData(job)); }

bool start_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
    session_io io;
    io.write = write_to_device;
    io.write_ctx = device;
    io.log = log_to_job;
    io.log_ctx = job;
    io.is_cancelled = job_cancelled;
    io.cancel_ctx = job;
    auto* session = new (std::nothrow) job_session(choices_for(job, options), sends_page_per_copy(job), hold_dir, io);
    if (!session) return false;
    papplJobSetData(job, session);
    const stream_plan& plan = session->plan();
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, APP_MSG_JOB_PLAN, session->options_text().c_str(), plan.copies,
                plan.collate ? 1 : 0, plan.duplex);
    return true;
}

bool start_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned page) {
    job_session* session = session_of(job);
    if (!session) return false;
    const cups_page_header2_t& h = options->header;
    if (h.cupsBitsPerPixel != 1 || h.cupsWidth == 0 || h.cupsHeight == 0 ||
        h.cupsBytesPerLine != (h.cupsWidth + 7) / 8) {
        fail_job(job, app_text(APP_MSG_PAGE_BAD_HEADER, page, h.cupsWidth, h.cupsHeight, h.cupsBitsPerPixel));
        return false;
    }
    std::string error;
    if (!session->begin_page(h.cupsWidth, h.cupsHeight, h.cupsBytesPerLine, error)) {
        fail_job(job, error);
        return false;
    }
    return true;
}

bool write_line(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned y, const unsigned char* line) {
    job_session* session = session_of(job);
    if (!session) return false;
    if (papplJobIsCanceled(job)) {
        session->stop();
        return true;
    }
    session->put_line(y, line);
    return true;
}

bool end_page(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned page) {
    job_session* session = session_of(job);
    if (!session) return false;
    if (papplJobIsCanceled(job)) {
        session->stop();
        return true;
    }
    // Every filter gives each line of a page it read whole (PAPPL pads a
    // short page with white); a PWG raster stream that ends inside a page
    // leaves its last lines out, which PAPPL 1.3.1 itself lets pass.
    if (session->lines_given() < session->page_height()) {
        fail_job(job, app_text(APP_MSG_PAGE_CUT, page, session->lines_given(), session->page_height()),
                 PAPPL_JREASON_DOCUMENT_FORMAT_ERROR);
        session->stop();
        return false;
    }
    std::string error;
    if (session->end_page(error)) return true;
    fail_job(job, error);
    return false;
}

bool end_job(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
    job_session* session = session_of(job);
    if (!session) return false;
    if (papplJobIsCanceled(job)) session->stop();
    std::string error;
    const session_end end = session->finish(error);
    papplJobSetData(job, nullptr);
    delete session;
    papplDeviceFlush(device);
    if (end == session_end::failed) {
        fail_job(job, error);
        return false;
    }
    if (end == session_end::cancelled && papplJobIsCanceled(job)) papplLogJob(job, PAPPL_LOGLEVEL_INFO, APP_MSG_CANCELLED);
    return true;
}

// A job in the printer's own stream format goes to the device as it is.
bool print_raw(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
    const char* name = papplJobGetFilename(job);
    if (!name) {
        fail_job(job, APP_MSG_NO_DOCUMENT_FILE);
        return false;
    }
    unique_fd fd(::open(name, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        fail_job(job, app_text(APP_MSG_RAW_READ_FAILED, name, std::strerror(errno)));
        return false;
    }
    unsigned char buffer[65536];
    for (;;) {
        const long long n = read_all(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            fail_job(job, app_text(APP_MSG_RAW_READ_FAILED, name, std::strerror(errno)));
            return false;
        }
        if (n == 0) return true;
        if (papplJobIsCanceled(job)) return true;
        if (papplDeviceWrite(device, buffer, static_cast<std::size_t>(n)) < 0) {
            fail_job(job, APP_MSG_RAW_WRITE_FAILED);
            return false;
        }
    }
}

bool printer_status(pappl_printer_t*) { return true; }

// The printer has no panel or sound: identifying it puts the message into
// the log.
void identify(pappl_printer_t* printer, pappl_identify_actions_t, const char* message) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Identify-Printer: %s", message ? message : "");
}

void set_media_col(pappl_media_col_t& col, const char* size_name, const char* source) {
    pwg_media_t* pwg = pwgMediaForPWG(size_name);
    std::memset(&col, 0, sizeof col);
    papplCopyString(col.size_name, size_name, sizeof col.size_name);
    papplCopyString(col.source, source, sizeof col.source);
    papplCopyString(col.type, "stationery", sizeof col.type);
    col.size_width = pwg ? pwg->width : 0;
    col.size_length = pwg ? pwg->length : 0;
    // The whole sheet is imageable: every margin 0.
}

}  // namespace

void fail_job(pappl_job_t* job, const std::string& message, pappl_jreason_t reason) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
    if (reason != PAPPL_JREASON_NONE) papplJobSetReasons(job, reason, PAPPL_JREASON_NONE);
    papplJobSetMessage(job, "%s", message.c_str());
}

pappl_pr_driver_t* driver_table() { return drivers; }
int driver_count() { return static_cast<int>(sizeof drivers / sizeof drivers[0]); }

void set_hold_directory(const char* directory) { hold_dir = directory; }
const std::string& hold_directory() { return hold_dir; }

void stop_job_stream(pappl_job_t* job) {
    if (job_session* session = session_of(job)) session->stop();
}

bool driver_callback(pappl_system_t*, const char* name, const char*, const char*, pappl_pr_driver_data_t* d,
                     ipp_t**, void*) {
    if (!name || std::strcmp(name, driver_name) != 0) return false;

    d->printfile_cb = print_raw;
    d->rstartjob_cb = start_job;
    d->rstartpage_cb = start_page;
    d->rwriteline_cb = write_line;
    d->rendpage_cb = end_page;
    d->rendjob_cb = end_job;
    d->status_cb = printer_status;
    d->identify_cb = identify;
    d->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
    d->identify_default = PAPPL_IDENTIFY_ACTIONS_DISPLAY;

    d->format = stream_format;
    papplCopyString(d->make_and_model, make_and_model, sizeof d->make_and_model);
    d->ppm = pages_per_minute;
    d->kind = PAPPL_KIND_DOCUMENT;
    d->orient_default = IPP_ORIENT_PORTRAIT;
    d->content_default = PAPPL_CONTENT_AUTO;
    d->quality_default = IPP_QUALITY_NORMAL;
    d->scaling_default = PAPPL_SCALING_AUTO;

    // 1-bit black only: PAPPL dithers gray and color input to it.
    d->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME | PAPPL_COLOR_MODE_BI_LEVEL;
    d->color_default = PAPPL_COLOR_MODE_MONOCHROME;
    d->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    d->force_raster_type = PAPPL_PWG_RASTER_TYPE_BLACK_1;

    d->num_resolution = 1;
    d->x_resolution[0] = d->y_resolution[0] = resolution;
    d->x_default = d->y_default = resolution;

    d->duplex = PAPPL_DUPLEX_NORMAL;
    d->sides_supported = PAPPL_SIDES_ONE_SIDED | PAPPL_SIDES_TWO_SIDED_LONG_EDGE | PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
    d->sides_default = PAPPL_SIDES_ONE_SIDED;

    d->borderless = false;
    d->left_right = 0;
    d->bottom_top = 0;
    d->num_media = 0;
    for (const media_size& size : media_sizes) d->media[d->num_media++] = size.pwg_name;
    d->num_source = 0;
    for (const media_source& source : media_sources) {
        set_media_col(d->media_ready[d->num_source], media_sizes[0].pwg_name, source.pwg_name);
        d->source[d->num_source++] = source.pwg_name;
    }
    set_media_col(d->media_default, media_sizes[0].pwg_name, media_sources[0].pwg_name);
    // PAPPL 1.3.1 needs a media type: without one the first job crashes
    // in papplJobCreatePrintOptions.
    d->num_type = 1;
    d->type[0] = "stationery";

    d->num_features = 1;
    d->features[0] = "ipp-everywhere";
    return true;
}

const char* autoadd_callback(const char*, const char*, const char* device_id, void*) {
    return device_id && device_id_matches(device_id) ? driver_name : nullptr;
}

}  // namespace zovozezuv::app
