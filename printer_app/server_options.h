// The server's settings from the "server" subcommand's -o options: the
// port, the folders and files it writes, its log.
#pragma once

#include <string>

#include "services/error.h"

namespace zovozezuv::app {

inline constexpr const char* app_name = "zovozezuv-printer-app";
// Where a system-wide instance keeps its state and spools its jobs (FHS).
inline constexpr const char* default_state_dir = "/var/lib/zovozezuv-printer-app";
inline constexpr const char* default_spool_dir = "/var/spool/zovozezuv-printer-app";

struct server_options {
    int port = 0;                 // 0: PAPPL picks one
    std::string listen_hostname;  // empty: every address
    std::string server_hostname;  // empty: the host's name
    std::string spool_directory = default_spool_dir;
    std::string state_file;       // empty: default_state_dir/app_name.state
    std::string log_file = "syslog";  // a path, "-" for standard error, or "syslog"
    int log_level = 2;            // PAPPL's levels: 0 debug .. 4 fatal; 2 warn
    std::string admin_group = "lpadmin";  // never empty
    std::string auth_service;             // PAM service; empty: none
};

// A lookup of one -o option by name; null when it was not given.
using option_lookup = const char* (*)(void* ctx, const char* name);

// Reads the settings; fails (one line, no newline) when a value is out of
// range.
status read_server_options(option_lookup get, void* ctx, server_options& out);

// The state file, and the folder that must exist for it.
std::string state_file_path(const server_options& options);
std::string state_directory(const server_options& options);

}  // namespace zovozezuv::app
