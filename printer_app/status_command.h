// The "status" subcommand for the whole server. PAPPL 1.3.1 dates the
// server's state from its printers' state changes, so with no printer it
// says "idle since" 1 January 1970; the app answers that case itself.
#pragma once

namespace zovozezuv::app {

// The command line is "status" and nothing else (the server's status,
// not a printer's).
bool asks_server_status(int argc, char* argv[]);

// When the running server has no printer, prints "Running, idle since"
// the server's start, with no printers, and returns true; false (nothing
// printed) when no server answers or it has printers, and PAPPL's own
// status subcommand reports then.
bool print_status_without_printers();

}  // namespace zovozezuv::app
