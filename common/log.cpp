/*
 * Formats a printf-style message and writes it to stderr, adding no newline.
 */
#include "common/messages.h"

#include <cstdio>

namespace zovozezuv {

void log_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace zovozezuv
