/*
 * Asks a running server over its local socket for its printers and up time, and prints a status
 * line when it has no printers. Any other outcome, from no connection to a missing attribute,
 * returns false before anything is printed, so the caller can still report in another way.
 */
#include "printer_app/status_command.h"

#include <pappl/pappl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "services/holders.h"
#include "printer_app/app_messages.h"
#include "printer_app/server_options.h"

namespace zovozezuv::app {
namespace {

inline void close_http(http_t* http) { httpClose(http); }
using unique_http = c_handle<http_t, close_http>;
inline void delete_ipp(ipp_t* ipp) { ippDelete(ipp); }
using unique_ipp = c_handle<ipp_t, delete_ipp>;

// The server's local socket as PAPPL's client subcommands find it: the
// user's own server first, then the system's (root's).
std::string socket_path(uid_t uid) {
    // User 1000 with the temporary folder /tmp gets /tmp/zovozezuv-printer-app1000.sock; the user
    // id keeps the servers of several users apart.
    if (uid != 0) return std::string(papplGetTempDir()) + "/" + app_name + std::to_string(uid) + ".sock";
    if (const char* snap = std::getenv("SNAP_COMMON")) return std::string(snap) + "/" + app_name + ".sock";
    return std::string("/run/") + app_name + ".sock";
}

unique_http connect_to_server() {
    unique_http http(httpConnect2(socket_path(getuid()).c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED,
                                  1, 30000, nullptr));
    // Root has already tried the system's socket above, so only other users get this second
    // attempt.
    if (!http && getuid() != 0) {
        http.reset(httpConnect2(socket_path(0).c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                                nullptr));
    }
    return http;
}

}  // namespace

// argc counts the program's name, so 2 means one argument; "status" with further options does not
// match.
bool asks_server_status(int argc, char* argv[]) { return argc == 2 && !std::strcmp(argv[1], "status"); }

bool print_status_without_printers() {
    unique_http http = connect_to_server();
    if (!http) return false;
    static const char* const wanted[] = {"system-configured-printers", "system-up-time"};
    // The request is a bare pointer because cupsDoRequest() frees it, whether it succeeds or not;
    // only the response needs a holder.
    ipp_t* request = ippNewRequest(IPP_OP_GET_SYSTEM_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, "ipp://localhost/ipp/system");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
    unique_ipp response(cupsDoRequest(http.get(), request, "/ipp/system"));
    // Successful IPP status codes end at this one, so a greater value is an error the server
    // reported.
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) return false;
    // Absent (or empty) when the server has no printer.
    ipp_attribute_t* printers = ippFindAttribute(response.get(), "system-configured-printers", IPP_TAG_ZERO);
    // The tag is checked as well as the count, since an attribute can be present with a
    // placeholder such as no-value instead of a printer.
    if (printers && ippGetValueTag(printers) == IPP_TAG_BEGIN_COLLECTION && ippGetCount(printers) > 0) return false;
    ipp_attribute_t* up = ippFindAttribute(response.get(), "system-up-time", IPP_TAG_INTEGER);
    if (!up) return false;
    char date[256];
    // The server gives seconds since its start, so 3600 dates the start one hour before now.
    const std::time_t started = std::time(nullptr) - ippGetInteger(up, 0);
    std::printf(APP_MSG_STATUS_NO_PRINTERS, httpGetDateString2(started, date, sizeof date));
    return true;
}

}  // namespace zovozezuv::app
