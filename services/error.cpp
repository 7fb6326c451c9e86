/*
 * Formats a failure's text in two passes, the first only measuring, so that the string gets
 * exactly the length it needs.
 */
#include "services/error.h"

#include <cstdarg>
#include <cstdio>

namespace zovozezuv {

status fail(fault code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    status result{code, {}};
    if (n > 0) {
        result.text.resize(static_cast<std::size_t>(n));
        // The extra 1 lets the terminator overwrite the string's own.
        std::vsnprintf(result.text.data(), result.text.size() + 1, format, again);
    }
    va_end(again);
    return result;
}

}  // namespace zovozezuv
