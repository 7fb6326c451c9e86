#include "printer_app/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "services/file_io.h"
#include "services/holders.h"
#include "printer_app/app_messages.h"
#include "printer_app/device_id.h"
#include "printer_app/icons.h"
#include "printer_app/job_session.h"
#include "printer_app/model.h"
#include "printer_app/test_page.h"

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
    c.first_page = options->first_page > 0 ? options->first_page : 1;
    c.last_page = options->last_page >= c.first_page ? options->last_page : c.first_page;
    return c;
}

bool format_is(pappl_job_t* job, const char* a, const char* b) {
    const char* format = papplJobGetFormat(job);
    return format && (!std::strcmp(format, a) || !std::strcmp(format, b));
}

// PAPPL's own image filters call the page callbacks once per copy.
bool sends_page_per_copy(pappl_job_t* job) { return format_is(job, "image/jpeg", "image/png"); }

// How PAPPL counts a job's impressions itself: its raster stream path
// adds one as each page it receives begins, its image path one after each
// copy of the page. The job's count is the records sent to the printer
// instead, so what PAPPL adds is taken back.
enum class pappl_counting { none, before_each_page, after_each_page };

pappl_counting counting_for(pappl_job_t* job) {
    if (format_is(job, "image/pwg-raster", "image/urf")) return pappl_counting::before_each_page;
    if (sends_page_per_copy(job)) return pappl_counting::after_each_page;
    return pappl_counting::none;
}

// A job's bytes on their way to the device. PAPPL keeps a write smaller
// than its device buffer and writes it out with a later write or flush,
// whose failure it does not return: what the device took is told by
// PAPPL's count of the bytes it wrote, at each flush (after each page
// record and at the stream's end).
class device_out {
public:
    explicit device_out(pappl_device_t* device) : device_(device), before_(written()) {}

    // 0, or an errno when PAPPL could not write the bytes; the first
    // failure stays.
    int write(const void* data, std::size_t n) {
        if (error_ != 0 || n == 0) return error_;
        errno = 0;
        if (papplDeviceWrite(device_, data, n) < 0) return error_ = errno ? errno : EIO;
        given_ += n;
        return 0;
    }
    // 0 once every byte given has reached the device, or an errno.
    int flush() {
        if (error_ != 0) return error_;
        errno = 0;
        papplDeviceFlush(device_);
        if (written() - before_ != given_) error_ = errno ? errno : EIO;
        return error_;
    }

private:
    std::size_t written() {
        pappl_devmetrics_t metrics{};
        return papplDeviceGetMetrics(device_, &metrics) ? metrics.write_bytes : 0;
    }

    pappl_device_t* device_;
    std::size_t before_;     // what the device had written before
    std::size_t given_ = 0;  // what was handed to PAPPL since
    int error_ = 0;
};

// What the driver keeps for a job while it prints.
struct job_state {
    explicit job_state(pappl_device_t* device) : out(device) {}

    pappl_job_t* job = nullptr;
    device_out out;
    std::unique_ptr<job_session> session;
    pappl_counting counting = pappl_counting::none;
    int pappl_added = 0;              // impressions PAPPL added that are not yet taken back
    std::atomic<int> records{0};      // page records written to the device
    bool duplex = false;

    // Takes back what PAPPL added to the job's impressions; from the job's
    // thread, which is the one PAPPL counts on.
    void take_back_pappl_count() {
        if (pappl_added > 0) papplJobSetImpressionsCompleted(job, -pappl_added);
        pappl_added = 0;
    }
};

int write_to_device(void* ctx, const void* data, std::size_t n) {
    return static_cast<device_out*>(ctx)->write(data, n);
}

int flush_device(void* ctx) { return static_cast<device_out*>(ctx)->flush(); }

// The core's log lines carry the CUPS filter's level prefixes; its page
// accounting line ("PAGE: ") follows each page record written whole, and
// counts an impression of the job there.
void log_to_job(void* ctx, const char* line) {
    auto* state = static_cast<job_state*>(ctx);
    pappl_job_t* job = state->job;
    if (!std::strncmp(line, "PAGE: ", 6)) {
        state->records.fetch_add(1);
        papplJobSetImpressionsCompleted(job, 1);
    }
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

job_state* state_of(pappl_job_t* job) { return static_cast<job_state*>(papplJobGetData(job)); }

job_session* session_of(pappl_job_t* job) {
    job_state* state = state_of(job);
    return state ? state->session.get() : nullptr;
}

bool start_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
    auto* state = new (std::nothrow) job_state(device);
    if (!state) return false;
    state->job = job;
    state->counting = counting_for(job);
    session_io io;
    io.write = write_to_device;
    io.flush = flush_device;
    io.write_ctx = &state->out;
    io.log = log_to_job;
    io.log_ctx = state;
    io.is_cancelled = job_cancelled;
    io.cancel_ctx = job;
    const job_choices choices = choices_for(job, options);
    state->session.reset(new (std::nothrow) job_session(choices, sends_page_per_copy(job), hold_dir, io));
    if (!state->session) {
        delete state;
        return false;
    }
    papplJobSetData(job, state);
    job_session* session = state->session.get();
    const job_plan& plan = session->plan();
    state->duplex = plan.duplex == 1;
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, APP_MSG_JOB_PLAN, session->options_text().c_str(), plan.copies,
                plan.collate ? 1 : 0, plan.duplex);
    if (choices.first_page > 1 || choices.last_page != ~0u) {
        papplLogJob(job, PAPPL_LOGLEVEL_INFO, APP_MSG_PAGE_RANGE, choices.first_page, choices.last_page);
    }
    return true;
}

bool start_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned page) {
    job_state* state = state_of(job);
    if (!state) return false;
    job_session* session = state->session.get();
    if (state->counting == pappl_counting::before_each_page) ++state->pappl_added;
    state->take_back_pappl_count();
    const cups_page_header2_t& h = options->header;
    if (h.cupsBitsPerPixel != 1 || h.cupsWidth == 0 || h.cupsHeight == 0 ||
        h.cupsBytesPerLine != (h.cupsWidth + 7) / 8) {
        fail_job(job, app_text(APP_MSG_PAGE_BAD_HEADER, page, h.cupsWidth, h.cupsHeight, h.cupsBitsPerPixel));
        return false;
    }
    if (status begun = session->begin_page(page, h.cupsWidth, h.cupsHeight, h.cupsBytesPerLine); !begun) {
        fail_job(job, begun.text);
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
    job_state* state = state_of(job);
    if (!state) return false;
    job_session* session = state->session.get();
    // PAPPL's image path counts the page once this returns true.
    const auto taken = [state] {
        if (state->counting == pappl_counting::after_each_page) ++state->pappl_added;
        return true;
    };
    if (papplJobIsCanceled(job)) {
        session->stop();
        return taken();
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
    const status ended = session->end_page();
    if (ended) return taken();
    fail_job(job, ended.text);
    return false;
}

bool end_job(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
    std::unique_ptr<job_state> state(state_of(job));
    if (!state) return false;
    job_session* session = state->session.get();
    if (papplJobIsCanceled(job)) session->stop();
    const session_end end = session->finish();
    const std::string error = session->failure().text;
    papplJobSetData(job, nullptr);
    // Every record is counted now (the core is done); the job's count is
    // set to exactly that, whatever PAPPL added on its own.
    state->take_back_pappl_count();
    const int records = state->records.load();
    papplJobSetImpressionsCompleted(job, records - papplJobGetImpressionsCompleted(job));
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, APP_MSG_JOB_COUNT, records, state->duplex ? (records + 1) / 2 : records);
    state.reset();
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
    device_out out(device);
    unsigned char buffer[65536];
    for (;;) {
        const long long n = read_all(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            fail_job(job, app_text(APP_MSG_RAW_READ_FAILED, name, std::strerror(errno)));
            return false;
        }
        if (n == 0 || papplJobIsCanceled(job)) break;
        if (out.write(buffer, static_cast<std::size_t>(n)) != 0) break;
    }
    if (out.flush() != 0) {
        fail_job(job, APP_MSG_RAW_WRITE_FAILED);
        return false;
    }
    return true;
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
    col.left_margin = col.right_margin = side_margin;
    col.top_margin = col.bottom_margin = side_margin;
}

// What IPP Everywhere asks of every printer beyond PAPPL's own list, as
// this one does it: no preferred-attributes, no colour management (1-bit
// black), and the page overrides it accepts.
ipp_t* extra_attributes() {
    ipp_t* attrs = ippNew();
    ippAddBoolean(attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr, "auto");
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr, "auto");
    static const char* const overrides[] = {"document-number", "pages"};
    ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "overrides-supported", 2, nullptr, overrides);
    return attrs;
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
                     ipp_t** attrs, void*) {
    if (!name || std::strcmp(name, driver_name) != 0) return false;
    if (attrs) *attrs = extra_attributes();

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
    d->testpage_cb = make_test_page_file;
    set_driver_icons(*d);

    d->format = stream_format;
    papplCopyString(d->make_and_model, make_and_model, sizeof d->make_and_model);
    d->ppm = pages_per_minute;
    d->kind = PAPPL_KIND_DOCUMENT;
    // Pages turn to the sheet unless the job asks for an orientation
    // (job_orientation in image_scaling.h).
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

    // The printer's usual margins, and the whole sheet on request.
    d->borderless = true;
    d->left_right = side_margin;
    d->bottom_top = side_margin;
    d->num_media = 0;
    for (const media_size& size : media_sizes) d->media[d->num_media++] = size.pwg_name;
    // The trays: PAPPL adds "auto" to the sources itself.
    d->num_source = 0;
    for (const media_source& source : media_sources) {
        if (!std::strcmp(source.pwg_name, "auto")) continue;
        set_media_col(d->media_ready[d->num_source], media_sizes[0].pwg_name, source.pwg_name);
        d->source[d->num_source++] = source.pwg_name;
    }
    set_media_col(d->media_default, media_sizes[0].pwg_name, media_sources[0].pwg_name);
    // PAPPL 1.3.1 needs a media type: without one the first job crashes
    // in papplJobCreatePrintOptions.
    d->num_type = 1;
    d->type[0] = "stationery";

    // PAPPL lists "ipp-everywhere" in ipp-features-supported itself.
    d->num_features = 0;
    return true;
}

void printer_created(pappl_printer_t* printer, void*) {
    // The printer does not report its toner: one supply, level unknown.
    pappl_supply_t toner{};
    toner.color = PAPPL_SUPPLY_COLOR_BLACK;
    papplCopyString(toner.description, toner_description, sizeof toner.description);
    toner.is_consumed = true;
    toner.level = supply_level_unknown;
    toner.type = PAPPL_SUPPLY_TYPE_TONER;
    papplPrinterSetSupplies(printer, 1, &toner);
}

const char* autoadd_callback(const char*, const char*, const char* device_id, void*) {
    return device_id && device_id_matches(device_id) ? driver_name : nullptr;
}

}  // namespace zovozezuv::app
