// JPEG documents, read with libjpeg as PAPPL 1.3.1's own JPEG filter reads
// them, printed through papplJobFilterImage with print-scaling auto as
// this printer carries it out (image_scaling.h), which PAPPL's filter
// would make "fill" on any sheet without margins.
#pragma once

#include <pappl/pappl.h>

namespace zovozezuv::app {

// For papplSystemAddMIMEFilter("image/jpeg", <the driver's format>, ...):
// found before PAPPL's filter to image/pwg-raster.
bool render_jpeg(pappl_job_t* job, pappl_device_t* device, void* data);

}  // namespace zovozezuv::app
