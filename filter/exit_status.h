// The filter's exit statuses.
#pragma once

namespace zovozezuv {

// The job ran to its end, was cancelled, or its raster had no page.
inline constexpr int exit_ok = 0;
// The job was refused before its first page record: wrong call, no memory
// for the sheet buffers, no PPD, a raster file that can't be opened or
// read, no usable spool directory, input that holds no raster page, a
// first page the printer can't take, or a printer stream that could not
// be written.
inline constexpr int exit_refused = 1;
// A page could not be converted; the records before it are complete.
inline constexpr int exit_page_failed = -1;  // the process reports 255

}  // namespace zovozezuv
