// Exit statuses of zovozezuv-inspect.
#pragma once

namespace zovozezuv::inspect {

enum class exit_status : int {
    ok = 0,          // a well-formed stream (warnings allowed)
    malformed = 1,   // the stream breaks the format; the report names where
    usage = 2,       // bad command line
    io_failure = 3,  // the input can't be read or a page file can't be written
    no_memory = 4,   // the inspector ran out of memory; the report names where
};

}  // namespace zovozezuv::inspect
