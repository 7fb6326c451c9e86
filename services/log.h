// The log: one formatted line at a time, to standard error as CUPS reads
// it, unless the calling thread has a handler of its own (a front end
// that keeps its own log, or a test that watches the lines).
#pragma once

#include "services/error.h"

namespace zovozezuv {

// Writes one formatted line.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a failure's text; nothing for a failure without one, or none.
void say(const status& failure);

// Called with the format and the formatted line, on the thread that logged.
using log_handler = void (*)(void* context, const char* format, const char* line);

// Sends the calling thread's lines to `handler` from now on; null restores
// standard error.
void set_thread_log_handler(log_handler handler, void* context);

}  // namespace zovozezuv
