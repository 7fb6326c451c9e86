#include "printer_app/system_setup.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "printer_app/admin_access.h"
#include "printer_app/app_messages.h"
#include "printer_app/driver.h"
#include "printer_app/model.h"
#include "printer_app/pappl_job_fixes.h"
#include "printer_app/pdf_filter.h"
#include "printer_app/jpeg_filter.h"
#include "printer_app/png_filter.h"
#include "printer_app/server_options.h"
#include "printer_app/web_ui.h"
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

// A server already answers on the local socket.
bool server_answers(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_LOCAL;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

// The network listeners: every IPv4 address (and IPv6 where there is
// one), or the one name given. False when the port is taken.
bool add_network_listeners(pappl_system_t* system, const server_options& settings) {
    if (!settings.listen_hostname.empty()) return papplSystemAddListeners(system, settings.listen_hostname.c_str());
    if (!papplSystemAddListeners(system, "0.0.0.0")) return false;
    papplSystemAddListeners(system, "[::]");
    return true;
}

// TLS: the server's self-signed certificate is kept beside its state,
// in a folder of its own, and made there when missing.
void use_own_credentials(pappl_system_t* system, const server_options& settings) {
    const std::string dir = state_directory(settings) + "/tls";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR, APP_MSG_TLS_DIR_FAILED, dir.c_str(), std::strerror(errno));
        return;
    }
    char host[256];
    cupsSetServerCredentials(dir.c_str(), papplSystemGetHostName(system, host, sizeof host), 1);
}

// The driver, for printers on a device a network client may give.
bool checked_driver_callback(pappl_system_t* system, const char* name, const char* device_uri, const char* device_id,
                             pappl_pr_driver_data_t* data, ipp_t** attrs, void* cb_data) {
    if (!device_allowed(device_uri)) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR, APP_MSG_FILE_DEVICE_REFUSED, device_uri);
        return false;
    }
    return driver_callback(system, name, device_uri, device_id, data, attrs, cb_data);
}

}  // namespace

pappl_system_t* make_system(int num_options, cups_option_t* options, void*) {
    option_array given{num_options, options};
    server_options settings;
    if (status read = read_server_options(lookup, &given, settings); !read) {
        std::fprintf(stderr, "%s: %s\n", app_name, read.text.c_str());
        return nullptr;
    }
    if (!make_state_directory(settings)) return nullptr;
    // A second server would take over the running one's local socket.
    const std::string socket = local_socket_path();
    if (server_answers(socket)) {
        std::fprintf(stderr, APP_MSG_ALREADY_RUNNING, app_name, socket.c_str());
        return nullptr;
    }

    pappl_system_t* system = papplSystemCreate(
        PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE, app_name, settings.port, "_print,_universal",
        settings.spool_directory.c_str(), settings.log_file.c_str(),
        static_cast<pappl_loglevel_t>(settings.log_level),
        settings.auth_service.empty() ? nullptr : settings.auth_service.c_str(), false);
    if (!system) {
        std::fprintf(stderr, APP_MSG_SYSTEM_FAILED, app_name);
        return nullptr;
    }
    // Before the listeners: drawing the icons takes a moment, and a client
    // that finds the port open expects the local socket soon after.
    set_up_web_interface(system);
    use_own_credentials(system, settings);
    if (!settings.server_hostname.empty()) papplSystemSetHostName(system, settings.server_hostname.c_str());
    // A server the client subcommands started for themselves listens on
    // the local socket only.
    if (!lookup(&given, "private-server") && !add_network_listeners(system, settings)) {
        std::fprintf(stderr, APP_MSG_LISTEN_FAILED, app_name,
                     settings.listen_hostname.empty() ? "every address" : settings.listen_hostname.c_str(),
                     settings.port);
        papplSystemDelete(system);
        return nullptr;
    }

    papplSystemSetPrinterDrivers(system, driver_count(), driver_table(), autoadd_callback, printer_created,
                                 checked_driver_callback, nullptr);
    papplSystemAddMIMEFilter(system, "application/pdf", "image/pwg-raster", render_pdf, nullptr);
    // Looked up before PAPPL's own PNG and JPEG filters, which are to
    // image/pwg-raster.
    papplSystemAddMIMEFilter(system, "image/png", stream_format, render_png, nullptr);
    papplSystemAddMIMEFilter(system, "image/jpeg", stream_format, render_jpeg, nullptr);
    set_hold_directory(settings.spool_directory.c_str());

    state_file = state_file_path(settings);
    papplLog(system, PAPPL_LOGLEVEL_INFO, APP_MSG_STATE_FILE, state_file.c_str());
    papplSystemLoadState(system, state_file.c_str());
    install_admin_policy(system, admin_policy{settings.auth_service, settings.admin_group});
    papplSystemSetSaveCallback(system, save_state, const_cast<char*>(state_file.c_str()));
    watch_stop_signals(system);
    return system;
}

}  // namespace zovozezuv::app
