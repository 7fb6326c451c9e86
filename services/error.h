// A failure as a value: a code that tells the front end how the job ends,
// and the text that says what went wrong, formatted from the messages
// header (a whole log line with its level prefix, or, from the JBIG
// coder, the cause that the page's line then names). The layers below
// the front ends return it and log no errors of their own; the front end
// says the text in its own channel: the CUPS filter on standard error,
// the printer application in the job's log.
#pragma once

#include <string>

namespace zovozezuv {

enum class fault {
    none,
    no_memory,  // no memory for a page, its data or a sheet buffer
    file,       // a spool or input file can't be made, read or written
    refused,    // a page or input the printer can't take
    coding,     // a page can't be coded
    position,   // a JBIG spool file can't be positioned
    stream,     // the printer stream can't be written
    cancelled,  // the job was cancelled before it began; no text
};

struct [[nodiscard]] status {
    fault code = fault::none;
    std::string text;

    bool ok() const { return code == fault::none; }
    explicit operator bool() const { return ok(); }
};

// A failure whose text is `format` (a printf format of the messages
// header) with its arguments.
status fail(fault code, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zovozezuv
