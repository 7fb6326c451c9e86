// Who may administer the server: printers, their defaults and other
// users' jobs.
//
// Through the local socket (root and the admin group only) every request
// is an administrator's. Over the network, PAPPL asks `admin_access` for
// each request that needs a right: anyone may print and see the jobs;
// administering takes a user of the admin group who authenticates with
// HTTP Basic through the PAM service `auth-service` (over TLS from other
// machines, as PAPPL demands, or over loopback); a job's own operations
// are also its owner's. Without an auth-service
// nobody administers over the network, and loopback clients are
// administrators as PAPPL has them. A printer on a file: device is made
// only through the local socket.
#pragma once

#include <pappl/pappl.h>

#include <string>

namespace zovozezuv::app {

struct admin_policy {
    std::string auth_service;  // PAM service; empty: none
    std::string admin_group;   // the group whose users administer
};

// Puts the policy in force on the system (before it runs, after its state
// is loaded, whose admin group it replaces): PAPPL's authorization
// callback and admin group, and the local socket's permissions once the
// server has made it.
void install_admin_policy(pappl_system_t* system, const admin_policy& policy);

// The local socket a server of this user's (root's: the system's) makes,
// as PAPPL names it; the client subcommands look for it there.
std::string local_socket_path();

// False for a file: device URI asked for by a network client (the request
// this thread serves came over TCP), true otherwise.
bool device_allowed(const char* device_uri);

}  // namespace zovozezuv::app
