// zovozezuv: CUPS filter from 1-bit CUPS raster to the printer's job stream
// of JBIG1 page records.
//
//   zovozezuv job user title copies options [file]
//
// The raster comes from the file when one is given, else from standard
// input; the printer stream goes to standard output, the log to standard
// error.

#include <cups/raster.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "convert/capture.h"
#include "convert/raster_pages.h"
#include "convert/stripe_pool.h"
#include "filter/exit_status.h"
#include "filter/job_setup.h"
#include "filter/signals.h"
#include "job/job_run.h"
#include "services/messages.h"
#include "services/raster_input.h"
#include "services/spool.h"

using namespace zovozezuv;

namespace {

int exit_status_of(loop_end end, const cancel_flag& cancel) {
    switch (end) {
    case loop_end::finished: return exit_ok;
    case loop_end::page_failed: return exit_page_failed;
    case loop_end::input_broken: return exit_refused;
    case loop_end::stream_failed: return cancel.is_set() ? exit_ok : exit_refused;
    }
    return exit_refused;
}

}  // namespace

int main(int argc, char** argv) {
    static cancel_flag cancel;
    install_signal_handling(cancel);
    // The filter's log is standard error, as CUPS reads it.
    const log_target log;
    if (!check_arguments(log, argc, argv)) return exit_refused;

    job_setup setup;
    if (!set_up_job(log, argv, setup)) return exit_refused;

    job_input input;
    if (!open_job_input(log, argc, argv, input)) return exit_refused;

    // Cancelled while a running job of the same number holds the spool
    // directory, the job ends before it has begun.
    spool_directory spool;
    if (status reset = reset_spool_directory(log, setup.plan.job_id, spool, spool_dir_path, &cancel); !reset) {
        log.say(reset);
        return cancel.is_set() ? exit_ok : exit_refused;
    }

    raster_input raster(input.fd(), &cancel);
    cups_page_header2_t first{};
    if (!raster.stream() || !cupsRasterReadHeader2(raster.stream(), &first)) {
        if (raster.cancelled()) {
            log.line(MSG_CANCELLED_BEFORE_FIRST_PAGE);
            return exit_ok;
        }
        if (raster.read_error() != 0) {
            log.line(MSG_INPUT_READ_FAILED, input.name.c_str(), std::strerror(raster.read_error()));
            return exit_refused;
        }
        log.line(MSG_FIRST_HEADER_NULL);
        // A job without pages is done (no input, or a stream of no page:
        // libcups's writer puts out its sync word alone); bytes that hold
        // no page are an error.
        if (raster.bytes_read() == 0 || (raster.stream() && raster.bytes_read() <= raster_sync_bytes)) return exit_ok;
        log.line(MSG_NOT_A_RASTER);
        return exit_refused;
    }
    if (status checked = check_page_header(first, 1); !checked) {
        log.say(checked);
        return exit_refused;
    }

    job_plan& plan = setup.plan;
    // The stripes of each page are coded on every core the job may use.
    // The workers allocate little; one heap keeps the job's memory from
    // creeping up with a heap per thread, and a page's large buffers are
    // mapped and returned whole, so that no page leaves its holes in the
    // heap for the next one.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    raster_pages pages(raster, first, spool, plan.job_id, &process_stripe_pool(), log);
    file_sink stream(stdout);

    const loop_end end = print_job(plan, setup.job_params, setup.duplex, pages, stream, cancel, log);
    return exit_status_of(end, cancel);
}
