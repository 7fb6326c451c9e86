// JBIG-KIT's libjbig with the driver's option set: the oracle that the
// driver's own coder must match byte for byte, in the tests, the fuzzer
// and the benchmarks.
#pragma once

#include <string>
#include <vector>

#include "convert/jbig_codec.h"

namespace zovozezuv {

// Codes `image` with libjbig as
//   pbmtojbg -q -r -s 128 -o 0 -p 8 -m 0
// does. libjbig clears the padding bits beyond the width in place, so the
// rows must be writable memory. False with `error` set when it can't.
bool libjbig_encode(const bitmap_view& image, std::vector<unsigned char>& out, std::string& error);

}  // namespace zovozezuv
