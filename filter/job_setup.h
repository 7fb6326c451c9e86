// Job setup: the settings a job is printed with, read once from the
// arguments, the options and the PPD before the first page.
#pragma once

#include <cups/cups.h>

#include <cstdint>
#include <string>

#include "job/plan.h"
#include "services/holders.h"
#include "services/log.h"

namespace zovozezuv {

// `atoi` without undefined behaviour on text out of range: strtol, then
// the low 32 bits, as glibc's atoi gives them.
std::int32_t atoi32(const char* text);

// Whether the job's copies arrive collated in the raster: true when the
// parsed options say Collate is true, or multiple-document-handling asks
// for collated copies (the way CUPS's pdftopdf decides to lay every copy
// into the raster). Logs what it found.
bool collate_from_options(const log_target& log, int num_options, cups_option_t* options);

// The job as set up from argv[1..6] and the environment.
struct job_setup {
    job_plan plan;
    std::string job_params;
    duplex_state duplex;
};

// Logs every argument; the count must be 6 or 7 with the program name.
bool check_arguments(const log_target& log, int argc, char** argv);

// Reads the settings, allocates the sheet buffers and opens the PPD. False
// after its message when the job can't be set up.
[[nodiscard]] bool set_up_job(const log_target& log, char** argv, job_setup& setup);

// Where the job's raster comes from: the file argv[6] when it is given
// (as the scheduler starts the first filter of a chain), else standard
// input.
struct job_input {
    unique_fd file;    // open when the raster is argv[6]
    std::string name;  // the file's path, or "standard input"
    int fd() const { return file ? file.get() : STDIN_FILENO; }
};

// Opens argv[6], read-only and without a controlling terminal, when it is
// given, without waiting for a FIFO's writer. False after an "ERROR: "
// line naming the file and the cause.
[[nodiscard]] bool open_job_input(const log_target& log, int argc, char** argv, job_input& input);

}  // namespace zovozezuv
