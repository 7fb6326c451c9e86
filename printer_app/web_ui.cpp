/*
 * Builds the footer's HTML and hands it to PAPPL together with a navigation link to the root page
 * and the icons.
 */
#include "printer_app/web_ui.h"

#include "printer_app/icons.h"
#include "printer_app/model.h"

#ifndef ZOVOZEZUV_VERSION
// The fallback must stay a string literal: footer_html() joins it to its neighbours by literal
// concatenation.
#define ZOVOZEZUV_VERSION "0"
#endif
#ifndef ZOVOZEZUV_PAPPL_VERSION
#define ZOVOZEZUV_PAPPL_VERSION "1"
#endif

namespace zovozezuv::app {

std::string footer_html() {
    return std::string(app_title) + " " ZOVOZEZUV_VERSION " &middot; driverless printing to the " + make_and_model +
           " &middot; PAPPL " ZOVOZEZUV_PAPPL_VERSION;
}

void set_up_web_interface(pappl_system_t* system) {
    // PAPPL keeps its own copy of the footer.
    papplSystemSetFooterHTML(system, footer_html().c_str());
    papplSystemAddLink(system, app_title, "/", PAPPL_LOPTIONS_NAVIGATION);
    add_web_icons(system);
}

}  // namespace zovozezuv::app
