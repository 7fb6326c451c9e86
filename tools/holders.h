// The inspector holds its C resources with the project's holders; they
// carry nothing of the printer stream's format, which the inspector reads
// on its own.
#pragma once

#include "services/holders.h"

namespace zovozezuv::inspect {

using zovozezuv::c_handle;
using zovozezuv::unique_fd;
using zovozezuv::unique_file;

}  // namespace zovozezuv::inspect
