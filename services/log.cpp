/*
 * Formats a line for the target's writer, or for standard error when there is none; a line too
 * long for the stack buffer is formatted again in a string.
 */
#include "services/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace zovozezuv {

void log_target::line(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    if (!write_) {
        std::vfprintf(stderr, format, args);
        va_end(args);
        return;
    }
    va_list again;
    va_copy(again, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    // 511 characters and the terminator just fit; 512 take the string.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        write_(context_, format, small);
        return;
    }
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    write_(context_, format, text.c_str());
}

void log_target::say(const status& failure) const {
    // The text goes through %s since a path in it may hold a percent sign.
    if (!failure.text.empty()) line("%s", failure.text.c_str());
}

}  // namespace zovozezuv
