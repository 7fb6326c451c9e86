/*
 * Turns the filter's arguments, option string and PPD into the plan, job parameters and input
 * descriptor that a job runs with. check_arguments has to pass first, because set_up_job reads
 * argv[1], argv[4] and argv[5] without looking at the count. set_up_job then fills one job_setup
 * step by step and stops at the first failure, which leaves the setup partly filled.
 * open_job_input is independent of those settings and needs only the arguments.
 */
#include "filter/job_setup.h"

#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "services/cups_options.h"
#include "services/holders.h"
#include "services/messages.h"

// libcups marks its whole PPD interface deprecated; this driver needs it
// to read the queue's Duplex choice.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/ppd.h>

namespace zovozezuv {
namespace {

void close_ppd(ppd_file_t* ppd) { ppdClose(ppd); }
using unique_ppd = c_handle<ppd_file_t, close_ppd>;

// Letter case is ignored, so "TRUE" and "On" count; text outside these four words, the empty
// string included, is false.
bool is_true(const char* value) {
    return !strcasecmp(value, "true") || !strcasecmp(value, "yes") || !strcasecmp(value, "on") ||
           !strcmp(value, "1");
}

// Only a marked None gives 0: both long-edge and short-edge choices give 1, and so does a PPD
// without a Duplex option.
int duplex_from_ppd(ppd_file_t* ppd) { return ppdIsMarked(ppd, "Duplex", "None") ? 0 : 1; }

}  // namespace

// Text that starts with no number gives 0, and trailing text is ignored: "12abc" gives 12.
std::int32_t atoi32(const char* text) {
    return static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

bool collate_from_options(const log_target& log, int num_options, cups_option_t* options) {
    // Said once, "Collate" decides; else the IPP attribute, read as pdftopdf
    // reads it: every value but uncollated copies collates.
    int said = -1;
    // Collate=false together with a collated multiple-document-handling gives 0, since the second
    // option is then not looked at.
    if (const char* value = cupsGetOption("Collate", num_options, options)) {
        said = is_true(value) ? 1 : 0;
    } else if (const char* mdh = cupsGetOption("multiple-document-handling", num_options, options)) {
        said = handling_collates(mdh) ? 1 : 0;
    }
    if (said == 0) log.line(MSG_NOCOLLATE_FOUND);
    if (said == 1) log.line(MSG_COLLATE_FOUND);
    // With neither option present `said` is still -1: no "found" line is logged and the copies
    // count as uncollated.
    const bool collate = said == 1;
    log.line(MSG_COLLATE_IS, collate ? 1 : 0);
    return collate;
}

bool check_arguments(const log_target& log, int argc, char** argv) {
    for (int i = 0; i < argc; ++i) log.line(MSG_ARGV, i, argv[i]);
    if (argc < 6 || argc > 7) {
        log.line(MSG_USAGE, argc > 0 ? argv[0] : "zovozezuv");
        return false;
    }
    return true;
}

bool set_up_job(const log_target& log, char** argv, job_setup& setup) {
    job_plan& plan = setup.plan;
    plan.job_id = atoi32(argv[1]);

    const cups_options options = parse_cups_options(argv[5]);
    plan.collate = collate_from_options(log, options.count(), options.get());

    if (!allocate_sheet_buffers(setup.duplex)) {
        log.line(MSG_BUFF_MALLOC_FAILED);
        return false;
    }

    const char* ppd_path = std::getenv("PPD");
    unique_ppd ppd(ppd_path ? ppdOpenFile(ppd_path) : nullptr);
    if (!ppd) {
        log.line(MSG_PPD_OPEN_FAILED);
        return false;
    }
    // The defaults go first so that the job's own options override them; the Duplex choice read
    // below depends on both calls.
    ppdMarkDefaults(ppd.get());
    cupsMarkOptions(ppd.get(), options.count(), options.get());

    if (const char* size = options.find("PageSize")) log.line(MSG_OPTION_PAGESIZE, size);
    if (const char* slot = options.find("InputSlot")) log.line(MSG_OPTION_INPUTSLOT, slot);

    plan.duplex = duplex_from_ppd(ppd.get());
    log.line(MSG_DUPLEX_IS, plan.duplex);

    plan.copies = atoi32(argv[4]);
    log.line(MSG_INPUT_COPIES, plan.copies);

    setup.job_params = make_job_params(argv[5], argv[1]);
    return true;
}

bool open_job_input(const log_target& log, int argc, char** argv, job_input& input) {
    if (argc < 7) {
        // `file` stays empty here, which makes fd() return standard input.
        input.name = "standard input";
        return true;
    }
    input.name = argv[6];
    // Opened without waiting: a FIFO without a writer would hold open()
    // where no cancel is heard; the reads wait for its writer instead.
    input.file.reset(open(argv[6], O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // A failed open leaves flags at -1 and skips the second fcntl. Otherwise O_NONBLOCK alone is
    // cleared, so that later reads block for data instead of failing with EAGAIN.
    const int flags = input.file ? fcntl(input.file.get(), F_GETFL) : -1;
    if (flags < 0 || fcntl(input.file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        log.line(MSG_INPUT_OPEN_FAILED, argv[6], std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace zovozezuv

#pragma GCC diagnostic pop
