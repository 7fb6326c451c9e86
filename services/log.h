// Where a job's log lines go: the channel of the front end that runs the
// job, given to the job core and to every function under it that logs.
// The CUPS filter's is standard error, as CUPS reads it; the printer
// application's forwards to the job's log; a test catches the lines.
#pragma once

#include "services/error.h"

namespace zovozezuv {

class log_target {
public:
    // Called with the format and the formatted line.
    using writer = void (*)(void* context, const char* format, const char* line);

    // Standard error.
    log_target() = default;
    log_target(writer write, void* context) : write_(write), context_(context) {}

    // Writes one formatted line.
    void line(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // Writes a failure's text; nothing for a failure without one, or none.
    void say(const status& failure) const;

private:
    writer write_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace zovozezuv
