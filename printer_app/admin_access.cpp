#include "printer_app/admin_access.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "printer_app/app_messages.h"
#include "printer_app/server_options.h"

namespace zovozezuv::app {
namespace {

// Set once, before the system runs; read by every client thread.
admin_policy policy;

// PAPPL serves each connection on a thread of its own and calls the
// authorization callback for TCP clients only.
thread_local bool network_client = false;

// One PAM conversation: the password the client gave.
int pam_answer(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!answers) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            answers[i].resp = strdup(static_cast<const char*>(data));
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// The PAM service's verdict on a user and password (authentication and
// the account's state).
bool pam_accepts(const std::string& user, const std::string& password) {
    struct pam_conv conversation = {pam_answer, const_cast<char*>(password.c_str())};
    pam_handle_t* handle = nullptr;
    if (pam_start(policy.auth_service.c_str(), user.c_str(), &conversation, &handle) != PAM_SUCCESS) return false;
    int status = pam_authenticate(handle, PAM_SILENT);
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT);
    pam_end(handle, status);
    return status == PAM_SUCCESS;
}

bool in_group(const std::string& user, const std::string& group) {
    struct group gdata {};
    struct group* found = nullptr;
    std::vector<char> gbuf(16384);
    if (getgrnam_r(group.c_str(), &gdata, gbuf.data(), gbuf.size(), &found) || !found) return false;
    struct passwd pdata {};
    struct passwd* account = nullptr;
    std::vector<char> pbuf(16384);
    if (getpwnam_r(user.c_str(), &pdata, pbuf.data(), pbuf.size(), &account) || !account) return false;
    if (account->pw_gid == found->gr_gid) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(user.c_str(), account->pw_gid, groups.data(), &count) < 0) return false;
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<std::size_t>(i)] == found->gr_gid) return true;
    }
    return false;
}

enum class credentials { none, good, bad };

// The client's Basic credentials checked through PAM; a good one becomes
// the client's user name (the owner of the jobs it makes).
credentials check_credentials(pappl_client_t* client, std::string& user) {
    const char* header = httpGetField(papplClientGetHTTP(client), HTTP_FIELD_AUTHORIZATION);
    if (!header || !*header) return credentials::none;
    if (policy.auth_service.empty() || std::strncmp(header, "Basic ", 6) != 0) return credentials::bad;
    char decoded[512];
    int length = sizeof decoded;
    const char* encoded = header + 6;
    while (*encoded == ' ') ++encoded;
    if (!httpDecode64_2(decoded, &length, encoded) || length <= 0) return credentials::bad;
    const std::string pair(decoded, static_cast<std::size_t>(length));
    const std::size_t colon = pair.find(':');
    if (colon == std::string::npos || colon == 0) return credentials::bad;
    user = pair.substr(0, colon);
    if (!pam_accepts(user, pair.substr(colon + 1))) {
        papplLogClient(client, PAPPL_LOGLEVEL_WARN, APP_MSG_AUTH_FAILED, user.c_str(), policy.auth_service.c_str());
        return credentials::bad;
    }
    papplClientSetUsername(client, user.c_str());
    return credentials::good;
}

bool from_loopback(pappl_client_t* client) {
    return httpAddrLocalhost(httpGetAddress(papplClientGetHTTP(client)));
}

// The job's own operations are its owner's: the user who authenticated,
// or else the requesting-user-name, as IPP clients without credentials
// (a CUPS queue's backend among them) name themselves.
bool owner_of_job(pappl_client_t* client, credentials given, const std::string& user) {
    pappl_job_t* job = papplClientGetJob(client);
    if (!job) return false;
    if (papplClientGetOperation(client) == IPP_OP_GET_JOB_ATTRIBUTES) return true;
    const char* owner = papplJobGetUsername(job);
    if (!owner) return false;
    if (given == credentials::good) return user == owner;
    const char* claimed =
        ippGetString(ippFindAttribute(papplClientGetRequest(client), "requesting-user-name", IPP_TAG_NAME), 0, nullptr);
    return claimed && !std::strcmp(claimed, owner);
}

http_status_t admin_access(pappl_client_t* client, const char* group, gid_t, void*) {
    network_client = true;
    std::string user;
    const credentials given = check_credentials(client, user);
    if (given == credentials::bad) return HTTP_STATUS_UNAUTHORIZED;
        // PAPPL asks with its admin group for administration, with a
    // printer's print group (none here) for printing: a group that is not
    // the admin group is a right everyone has.
    char admin_group[256] = "";
    papplSystemGetAdminGroup(papplClientGetSystem(client), admin_group, sizeof admin_group);
    if (!group || std::strcmp(group, admin_group) != 0) return HTTP_STATUS_CONTINUE;
    if (owner_of_job(client, given, user)) return HTTP_STATUS_CONTINUE;
    if (policy.auth_service.empty()) {
        if (from_loopback(client)) return HTTP_STATUS_CONTINUE;
        papplLogClient(client, PAPPL_LOGLEVEL_INFO, APP_MSG_ADMIN_REFUSED_REMOTE);
        return HTTP_STATUS_FORBIDDEN;
    }
    if (given == credentials::none) return HTTP_STATUS_UNAUTHORIZED;
    if (in_group(user, group)) return HTTP_STATUS_CONTINUE;
    papplLogClient(client, PAPPL_LOGLEVEL_INFO, APP_MSG_ADMIN_REFUSED_USER, user.c_str(), group);
    return HTTP_STATUS_FORBIDDEN;
}

// The local socket PAPPL made (mode 0777): root's and the admin group's
// only, or root's only when the group can't be given to it.
bool restrict_socket(pappl_system_t* system, void*) {
    const std::string path = local_socket_path();
    struct group gdata {};
    struct group* found = nullptr;
    std::vector<char> gbuf(16384);
    mode_t mode = 0600;
    if (!getgrnam_r(policy.admin_group.c_str(), &gdata, gbuf.data(), gbuf.size(), &found) && found &&
        ::chown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid) == 0) {
        mode = 0660;
    }
    if (::chmod(path.c_str(), mode) != 0) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR, APP_MSG_SOCKET_MODE_FAILED, path.c_str(), std::strerror(errno));
    } else {
        papplLog(system, PAPPL_LOGLEVEL_INFO, APP_MSG_SOCKET_MODE, path.c_str(), static_cast<unsigned>(mode),
                 mode == 0660 ? ("its owner and group " + policy.admin_group).c_str() : "its owner only");
    }
    return false;  // once
}

}  // namespace

std::string local_socket_path() {
    if (getuid() == 0) return std::string("/run/") + app_name + ".sock";
    return std::string(papplGetTempDir()) + "/" + app_name + std::to_string(getuid()) + ".sock";
}

void install_admin_policy(pappl_system_t* system, const admin_policy& given) {
    policy = given;
    papplSystemSetAdminGroup(system, policy.admin_group.c_str());
    papplSystemSetAuthCallback(system, "Basic", admin_access, nullptr);
    papplSystemAddTimerCallback(system, std::time(nullptr), 0, restrict_socket, nullptr);
}

bool device_allowed(const char* device_uri) {
    return !network_client || !device_uri || std::strncmp(device_uri, "file:", 5) != 0;
}

}  // namespace zovozezuv::app
