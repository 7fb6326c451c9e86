// zovozezuv: CUPS filter from 1-bit CUPS raster to the printer's job stream
// of JBIG1 page records.
//
//   zovozezuv job user title copies options [file]
//
// The raster always comes from standard input, the printer stream goes to
// standard output, the log to standard error.

#include <cups/raster.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "common/exit_status.h"
#include "common/messages.h"
#include "convert/capture.h"
#include "convert/stripe_pool.h"
#include "filter/job_setup.h"
#include "filter/raster_input.h"
#include "filter/signals.h"
#include "filter/spool.h"
#include "stream/page_loop.h"

using namespace zovozezuv;

namespace {

// The status of a job whose page loop ended: a printer stream that could
// not be written is a failure, unless the job was cancelled anyway.
int finish_stream(printer_stream& stream) {
    std::fflush(stream.out);
    note_stream_state(stream);
    return stream.failed && !cancel_job ? exit_refused : exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
    install_signal_handling();
    if (!check_arguments(argc, argv)) return exit_refused;

    job_setup setup;
    if (!set_up_job(argv, setup)) return exit_refused;

    spool_directory spool;
    if (!reset_spool_directory(setup.plan.job_id, spool)) return exit_refused;

    page_job job;
    raster_input raster(STDIN_FILENO);
    if (!raster.stream() || !cupsRasterReadHeader2(raster.stream(), &job.header)) {
        log_line(MSG_FIRST_HEADER_NULL);
        // A job without pages is done (no input, or a stream of no page:
        // libcups's writer puts out its sync word alone); bytes that hold
        // no page are an error.
        if (raster.bytes_read() == 0 || (raster.stream() && raster.bytes_read() <= 4)) return exit_ok;
        log_line(MSG_NOT_A_RASTER);
        return exit_refused;
    }
    if (!check_page_header(job.header, 1)) return exit_refused;

    write_job_record(job.stream.out, setup.job_params.data(), setup.job_params_size);
    log_line(MSG_JOB_PARAMS, setup.job_params.c_str());
    log_line(MSG_JOB_PARAMS_SIZE, setup.job_params_size);

    setup.plan.source_width = static_cast<std::int32_t>(job.header.cupsBytesPerLine * 8);
    setup.plan.source_height = static_cast<std::int32_t>(job.header.cupsHeight);
    job.raster = raster.stream();
    job.plan = setup.plan;
    // The stripes of each page are coded on every core the job may use.
    // The workers allocate little; one heap keeps the job's memory from
    // creeping up with a heap per thread, and a page's large buffers are
    // mapped and returned whole, so that no page leaves its holes in the
    // heap for the next one.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    stripe_pool pool(usable_cores());
    job.encoder = page_encoder{&spool, setup.plan.job_id, &pool};
    job.duplex = &setup.duplex;

    if (run_page_loop(job) == loop_end::page_failed) {
        std::fflush(job.stream.out);
        return exit_page_failed;
    }
    return finish_stream(job.stream);
}
