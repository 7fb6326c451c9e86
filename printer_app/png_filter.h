// PNG documents. PAPPL 1.3.1's own PNG filter calls png_read_end after
// an error, which fails again and jumps back to the same handler: a PNG
// whose data stops short (one that claims more pixels than it holds)
// spins a job thread for ever and floods standard error. This filter
// reads the image the same way, checks the size against PAPPL's image
// limits first, and leaves at the first error.
#pragma once

#include <pappl/pappl.h>

namespace zovozezuv::app {

// For papplSystemAddMIMEFilter("image/png", <the driver's format>, ...):
// found before PAPPL's filter to image/pwg-raster.
bool render_png(pappl_job_t* job, pappl_device_t* device, void* data);

}  // namespace zovozezuv::app
