// Job setup: the settings a job is printed with, read once from the
// arguments, the options and the PPD before the first page.
#pragma once

#include <cups/cups.h>

#include <cstdint>
#include <string>

#include "job/job_run.h"

namespace zovozezuv {

// `atoi` without undefined behaviour on text out of range: strtol, then
// the low 32 bits, as glibc's atoi gives them.
std::int32_t atoi32(const char* text);

// Whether the job's copies arrive collated in the raster: true when the
// parsed options say Collate is true, or multiple-document-handling asks
// for collated copies (the way CUPS's pdftopdf decides to lay every copy
// into the raster). Logs what it found.
bool collate_from_options(int num_options, cups_option_t* options);

// The job as set up from argv[1..6] and the environment. `plan` lacks the
// source page size until the first page header is read.
struct job_setup {
    job_plan plan;
    std::string job_params;
    duplex_state duplex;
};

// Logs every argument; the count must be 6 or 7 with the program name.
bool check_arguments(int argc, char** argv);

// Reads the settings, allocates the sheet buffers and opens the PPD. False
// after its message when the job can't be set up.
[[nodiscard]] bool set_up_job(char** argv, job_setup& setup);

}  // namespace zovozezuv
