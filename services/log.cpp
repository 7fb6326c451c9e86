#include "services/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace zovozezuv {
namespace {

thread_local log_handler thread_handler = nullptr;
thread_local void* thread_context = nullptr;

}  // namespace

void set_thread_log_handler(log_handler handler, void* context) {
    thread_handler = handler;
    thread_context = context;
}

void say(const status& failure) {
    if (!failure.text.empty()) log_line("%s", failure.text.c_str());
}

void log_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (!thread_handler) {
        std::vfprintf(stderr, format, args);
        va_end(args);
        return;
    }
    va_list again;
    va_copy(again, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        thread_handler(thread_context, format, small);
        return;
    }
    std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    thread_handler(thread_context, format, line.c_str());
}

}  // namespace zovozezuv
