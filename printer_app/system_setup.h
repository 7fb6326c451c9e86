// The "server" subcommand's system: PAPPL's system object made from the
// -o options, with the driver, the PDF filter and the saved state.
#pragma once

#include <pappl/pappl.h>

namespace zovozezuv::app {

// The system callback of papplMainloop; null (after a line on standard
// error) when the options are wrong or the system can't be made.
pappl_system_t* make_system(int num_options, cups_option_t* options, void* data);

}  // namespace zovozezuv::app
