// The printer application's pictures: the printer's icons that IPP
// clients and the web pages show (printer-icons), and the web
// interface's own icon. Drawn at start, encoded as PNG, kept for the
// life of the process.
#pragma once

#include <pappl/pappl.h>

#include <cstddef>
#include <vector>

namespace zovozezuv::app {

// The icon sizes PAPPL asks a driver for: small, medium, large.
enum class icon_size { small = 48, medium = 128, large = 512 };

// The printer icon as PNG data at `size` pixels square; empty when it
// could not be encoded (the framework's own icon is used then).
const std::vector<unsigned char>& icon_png(icon_size size);

// The three printer icons, for a printer's driver data.
void set_driver_icons(pappl_pr_driver_data_t& data);

// The web interface's favicon and the icon of its navigation bar.
void add_web_icons(pappl_system_t* system);

}  // namespace zovozezuv::app
