// The web interface's own parts: the application's name in the header,
// its footer, its icons. PAPPL draws the pages; without a footer of the
// application's, PAPPL 1.3.1 crashes in every page's footer (it looks up
// the translation of the missing footer text).
#pragma once

#include <pappl/pappl.h>

#include <string>

namespace zovozezuv::app {

// The application's name as people read it.
inline constexpr const char* app_title = "Zovozezuv Printer Application";

// The footer's HTML: the application's name and version, the printer it
// drives and the framework it runs on.
std::string footer_html();

// Sets the header link, the footer and the icons; before the server runs.
void set_up_web_interface(pappl_system_t* system);

}  // namespace zovozezuv::app
