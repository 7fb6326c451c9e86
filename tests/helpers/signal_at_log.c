/* Preloaded into the filter by tests: when the filter logs a line whose
 * format is $ZZ_SIGNAL_AT_FORMAT, it sends itself SIGTERM right after that
 * line, so that a test can place a cancel at a point where the filter does
 * no blocking I/O. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int vfprintf(FILE* stream, const char* format, va_list args) {
    static int (*real)(FILE*, const char*, va_list) = NULL;
    if (!real) real = (int (*)(FILE*, const char*, va_list))dlsym(RTLD_NEXT, "vfprintf");
    int n = real(stream, format, args);
    const char* at = getenv("ZZ_SIGNAL_AT_FORMAT");
    if (at && strcmp(format, at) == 0) raise(SIGTERM);
    return n;
}
