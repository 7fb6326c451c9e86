#include "printer_app/system_setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "printer_app/app_messages.h"
#include "printer_app/driver.h"
#include "printer_app/model.h"
#include "printer_app/pappl_fixes.h"
#include "printer_app/pdf_filter.h"
#include "printer_app/png_filter.h"
#include "printer_app/server_options.h"
#include "printer_app/stop_signals.h"

namespace zovozezuv::app {
namespace {

struct option_array {
    int count;
    cups_option_t* options;
};

const char* lookup(void* ctx, const char* name) {
    const auto* a = static_cast<const option_array*>(ctx);
    return cupsGetOption(name, a->count, a->options);
}

// PAPPL keeps the pointer it is given for saving the state.
std::string state_file;

bool make_state_directory(const server_options& options) {
    const std::string dir = state_directory(options);
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
    std::fprintf(stderr, APP_MSG_STATE_DIR_FAILED, app_name, dir.c_str(), std::strerror(errno));
    return false;
}

}  // namespace

pappl_system_t* make_system(int num_options, cups_option_t* options, void*) {
    option_array given{num_options, options};
    server_options settings;
    std::string error;
    if (!read_server_options(lookup, &given, settings, error)) {
        std::fprintf(stderr, "%s: %s\n", app_name, error.c_str());
        return nullptr;
    }
    if (!make_state_directory(settings)) return nullptr;

    pappl_system_t* system = papplSystemCreate(
        PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE, app_name, settings.port, "_print,_universal",
        settings.spool_directory.c_str(), settings.log_file.c_str(),
        static_cast<pappl_loglevel_t>(settings.log_level),
        settings.auth_service.empty() ? nullptr : settings.auth_service.c_str(), false);
    if (!system) {
        std::fprintf(stderr, APP_MSG_SYSTEM_FAILED, app_name);
        return nullptr;
    }
    if (!settings.admin_group.empty()) papplSystemSetAdminGroup(system, settings.admin_group.c_str());
    if (!settings.server_hostname.empty()) papplSystemSetHostName(system, settings.server_hostname.c_str());
    // A server the client subcommands started for themselves listens on
    // the local socket only.
    if (!lookup(&given, "private-server")) {
        papplSystemAddListeners(system, settings.listen_hostname.empty() ? nullptr : settings.listen_hostname.c_str());
    }

    papplSystemSetPrinterDrivers(system, driver_count(), driver_table(), autoadd_callback, nullptr, driver_callback,
                                 nullptr);
    papplSystemAddMIMEFilter(system, "application/pdf", "image/pwg-raster", render_pdf, nullptr);
    // Looked up before PAPPL's own PNG filter, which is to image/pwg-raster.
    papplSystemAddMIMEFilter(system, "image/png", stream_format, render_png, nullptr);
    set_hold_directory(settings.spool_directory.c_str());

    state_file = state_file_path(settings);
    papplLog(system, PAPPL_LOGLEVEL_INFO, APP_MSG_STATE_FILE, state_file.c_str());
    papplSystemLoadState(system, state_file.c_str());
    papplSystemSetSaveCallback(system, save_state, const_cast<char*>(state_file.c_str()));
    watch_stop_signals(system);
    return system;
}

}  // namespace zovozezuv::app
