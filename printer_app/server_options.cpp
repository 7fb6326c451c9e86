/*
 * Reads the server's settings through a lookup function, so the code does not depend on where the
 * options are stored, and derives the state file's path and folder from them. A value that can't
 * be used ends the reading with a one-line refusal.
 */
#include "printer_app/server_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "printer_app/app_messages.h"

namespace zovozezuv::app {
namespace {

bool read_log_level(const char* text, int& level) {
    static const char* const names[] = {"debug", "info", "warn", "error", "fatal"};
    // The index in names is the level itself, so the order matters: "warn" gives 2.
    for (int i = 0; i < 5; ++i) {
        if (!std::strcmp(text, names[i])) {
            level = i;
            return true;
        }
    }
    return false;
}

// An option that was not given leaves the default in place; one given as empty overwrites it.
void take(option_lookup get, void* ctx, const char* name, std::string& into) {
    if (const char* value = get(ctx, name)) into = value;
}

}  // namespace

// Fields are written as they are read, so after a refusal out may hold some new values.
status read_server_options(option_lookup get, void* ctx, server_options& out) {
    if (const char* port = get(ctx, "server-port")) {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(port, &end, 10);
        // strtol accepts "" and "80x", so the text must be non-empty and used up to its end; errno
        // is cleared first because strtol sets it only on overflow.
        if (!*port || *end || errno == ERANGE || value < 0 || value > 65535)
            return {fault::refused, app_text(APP_MSG_BAD_PORT, port)};
        out.port = static_cast<int>(value);
    }
    if (const char* level = get(ctx, "log-level")) {
        if (!read_log_level(level, out.log_level)) return {fault::refused, app_text(APP_MSG_BAD_LOG_LEVEL, level)};
    }
    take(get, ctx, "listen-hostname", out.listen_hostname);
    take(get, ctx, "server-hostname", out.server_hostname);
    take(get, ctx, "spool-directory", out.spool_directory);
    take(get, ctx, "state-file", out.state_file);
    take(get, ctx, "log-file", out.log_file);
    take(get, ctx, "admin-group", out.admin_group);
    take(get, ctx, "auth-service", out.auth_service);
    if (out.admin_group.empty()) return {fault::refused, "admin-group takes a group name"};
    for (const std::string* path : {&out.spool_directory, &out.state_file}) {
        // An empty state file stands for the default path; an empty spool directory is refused.
        if (path == &out.state_file && path->empty()) continue;
        if (path->empty() || (*path)[0] != '/')
            return {fault::refused, "spool-directory and state-file take absolute paths"};
    }
    return {};
}

std::string state_file_path(const server_options& options) {
    if (!options.state_file.empty()) return options.state_file;
    return std::string(default_state_dir) + "/" + app_name + ".state";
}

std::string state_directory(const server_options& options) {
    const std::string file = state_file_path(options);
    const std::size_t slash = file.rfind('/');
    // "/a.state" lies in "/", where cutting at the slash would leave nothing; "/srv/a.state" gives
    // "/srv".
    return slash == 0 ? "/" : file.substr(0, slash);
}

}  // namespace zovozezuv::app
