// IEEE 1284 device IDs ("MFG:Zovozezuv;MDL:Mono Laser;CMD:QZ7341;"), as
// USB and network printers report them: whether one names this printer.
#pragma once

#include <string>

namespace zovozezuv::app {

// Whether the device ID names this printer: its MFG (or MANUFACTURER) and
// MDL (or MODEL) values are the driver's, ignoring case; keys are
// compared without case too.
bool device_id_matches(const std::string& device_id);

}  // namespace zovozezuv::app
