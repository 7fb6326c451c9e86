#include "services/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "services/messages.h"

namespace zovozezuv {
namespace {

constexpr std::size_t name_buffer_size = 512;

std::string compose_name(const char* format, int job_id, int page) {
    char name[name_buffer_size] = {};
    std::snprintf(name, sizeof name, format, job_id, page);
    return name;
}

// The path without its trailing slashes, for messages and system calls.
std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

struct closedir_release {
    static void release(DIR* d) { closedir(d); }
};
using unique_dir = c_handle<DIR, closedir_release::release>;

// The names in the directory open as `dir_fd`, "." and ".." left out.
std::vector<std::string> entries_of(int dir_fd) {
    std::vector<std::string> names;
    unique_dir listing(fdopendir(dup(dir_fd)));
    if (!listing) return names;
    // The copy shares its position with `dir_fd`, which an earlier listing
    // may have left at the end.
    rewinddir(listing.get());
    while (dirent* e = readdir(listing.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    return names;
}

// Removes `name` below `dir_fd`, a directory tree included, without ever
// following a symbolic link.
void remove_entry(int dir_fd, const char* name, int depth = 0) {
    if (unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return;
    if ((errno != EISDIR && errno != EPERM) || depth > 16) return;
    unique_fd sub(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return;
    for (const auto& n : entries_of(sub.get())) remove_entry(sub.get(), n.c_str(), depth + 1);
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// The job number that a spool file name starts with: "57_1_gs.pbm" and
// "57-1.jbg" give 57, "-3_1_gs.pbm" and "-3-1.jbg" give -3.
bool job_of_file(const char* name, int& job) {
    const char* p = name;
    bool negative = *p == '-';
    if (negative) ++p;
    if (*p < '0' || *p > '9') return false;
    long long value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > 0x80000000LL) return false;
        ++p;
    }
    if (*p != '_' && *p != '-') return false;
    value = negative ? -value : value;
    if (value < -0x80000000LL || value > 0x7fffffffLL) return false;
    job = static_cast<int>(value);
    return true;
}

// The lock of job number `job` is one byte of the lock file; `type` takes
// it (F_WRLCK) or lets it go (F_UNLCK), never waiting for it.
bool set_job_lock(int lock_fd, int job, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(static_cast<std::uint32_t>(job));
    lock.l_len = 1;
    int rc;
    do {
        rc = fcntl(lock_fd, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool lock_job(int lock_fd, int job) { return set_job_lock(lock_fd, job, F_WRLCK); }
void unlock_job(int lock_fd, int job) { set_job_lock(lock_fd, job, F_UNLCK); }

const char* what_is_wrong(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != geteuid()) return "a directory of another user";
    return nullptr;
}

enum class lock_wait { taken, cancelled, failed };

// Takes the lock of job number `job`, waiting while a running job holds
// it. The wait looks at `cancel` between short sleeps: a blocking lock
// request would be resumed after the signal that cancels the job.
lock_wait wait_for_job_lock(const log_target& log, int lock_fd, int job, const cancel_flag* cancel) {
    bool said = false;
    for (;;) {
        if (lock_job(lock_fd, job)) return lock_wait::taken;
        if (errno != EAGAIN && errno != EACCES) return lock_wait::failed;
        if (!said) {
            log.line(MSG_SPOOL_WAITING, job);
            said = true;
        }
        if (cancel && cancel->is_set()) {
            log.line(MSG_SPOOL_WAIT_CANCELLED, job);
            return lock_wait::cancelled;
        }
        const timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// The folder a job's own spool directory is made in: TMPDIR when it is an
// absolute path to a directory, else /tmp.
std::string private_spool_base() {
    const char* tmpdir = std::getenv("TMPDIR");
    struct stat st {};
    if (tmpdir && tmpdir[0] == '/' && stat(tmpdir, &st) == 0 && S_ISDIR(st.st_mode))
        return without_trailing_slash(tmpdir);
    return "/tmp";
}

// The spool path `foreign` is `wrong` (held by someone else): the job
// spools in a directory of its own, made with mkdtemp and removed whole
// when the job lets it go.
status use_private_directory(const log_target& log, int job_id, const std::string& foreign, const char* wrong,
                             spool_directory& out) {
    const std::string base = private_spool_base();
    auto failed = [&](int error) {
        return fail(fault::file, MSG_SPOOL_PRIVATE_FAILED, foreign.c_str(), wrong, base.c_str(), std::strerror(error));
    };
    unique_fd parent(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return failed(errno);
    std::string made = (base == "/" ? std::string() : base) + "/" + private_spool_template;
    if (!mkdtemp(made.data())) return failed(errno);
    std::string name = made.substr(made.rfind('/') + 1);
    unique_fd dir(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || fstat(dir.get(), &st) != 0 || what_is_wrong(st)) {
        const int error = dir ? EPERM : errno;
        unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
        return failed(error);
    }
    log.line(MSG_SPOOL_NOT_OURS, foreign.c_str(), wrong, static_cast<unsigned>(geteuid()), made.c_str(),
             foreign.c_str());
    spool_parts parts;
    parts.dir = std::move(dir);
    parts.path = made + "/";
    parts.job_id = job_id;
    parts.parent = std::move(parent);
    parts.name = std::move(name);
    out = spool_directory(std::move(parts));
    return {};
}

// Removes the files of job number `job`, and nothing else.
void remove_files_of_job(int dir_fd, int job) {
    for (const auto& name : entries_of(dir_fd)) {
        int owner = 0;
        if (job_of_file(name.c_str(), owner) && owner == job) remove_entry(dir_fd, name.c_str());
    }
}

// Removes every entry of the directory except the lock file and the files
// of job numbers that a running process holds.
void remove_finished_jobs(int dir_fd, int lock_fd, int own_job) {
    for (const auto& name : entries_of(dir_fd)) {
        if (name == spool_lock_name) continue;
        int job = 0;
        if (!job_of_file(name.c_str(), job) || job == own_job) {
            remove_entry(dir_fd, name.c_str());
        } else if (lock_job(lock_fd, job)) {
            remove_entry(dir_fd, name.c_str());
            unlock_job(lock_fd, job);
        }
    }
}

}  // namespace

int mkdirs(const char* path) {
    char work[name_buffer_size] = {};
    std::snprintf(work, sizeof work, "%s", path);
    std::size_t n = std::strlen(work);
    for (std::size_t i = 0; i < n; ++i) {
        if (work[i] != '/') continue;
        work[i] = '\0';
        if (access(work, F_OK) != 0) mkdir(work, 0755);
        work[i] = '/';
    }
    if (n > 0 && access(work, F_OK) != 0) mkdir(work, 0755);
    struct stat st {};
    if (stat(path, &st) != 0) return 1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

spool_file spool_directory::pbm_file(int job_id, int page) const {
    std::string name = compose_name("%d_%d_gs.pbm", job_id, page);
    return {name, parts_.path + name};
}

spool_file spool_directory::jbg_file(int job_id, int page) const {
    std::string name = compose_name("%d-%d.jbg", job_id, page);
    return {name, parts_.path + name};
}

unique_fd spool_directory::create(const spool_file& file) const {
    return unique_fd(
        openat(parts_.dir.get(), file.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
}

unique_fd spool_directory::open_read(const spool_file& file) const {
    return unique_fd(openat(parts_.dir.get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

bool spool_directory::exists(const spool_file& file) const {
    struct stat st {};
    return fstatat(parts_.dir.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void spool_directory::remove(const spool_file& file) const { unlinkat(parts_.dir.get(), file.name.c_str(), 0); }

void spool_directory::remove_job_files() {
    if (!parts_.dir) return;
    if (parts_.parent) {
        remove_entry(parts_.parent.get(), parts_.name.c_str());
    } else {
        remove_files_of_job(parts_.dir.get(), parts_.job_id);
    }
}

spool_directory& spool_directory::operator=(spool_directory&& other) noexcept {
    if (this != &other) {
        remove_job_files();
        parts_ = std::move(other.parts_);
    }
    return *this;
}

status reset_spool_directory(const log_target& log, int job_id, spool_directory& out, const std::string& path,
                             const cancel_flag* cancel) {
    const std::string dir_path = without_trailing_slash(path);
    struct stat st {};
    int make_error = 0;
    if (lstat(dir_path.c_str(), &st) == 0) {
        if (const char* wrong = what_is_wrong(st)) return use_private_directory(log, job_id, dir_path, wrong, out);
    } else {
        auto parent = dir_path.substr(0, dir_path.rfind('/') + 1);
        if (!parent.empty()) mkdirs(parent.c_str());
        if (mkdir(dir_path.c_str(), 0700) != 0 && errno != EEXIST) make_error = errno;
    }

    unique_fd dir(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        int err = errno;
        if (lstat(dir_path.c_str(), &st) == 0) {
            if (const char* wrong = what_is_wrong(st)) return use_private_directory(log, job_id, dir_path, wrong, out);
        }
        if (make_error != 0) return fail(fault::file, MSG_SPOOL_CREATE_FAILED, dir_path.c_str(), std::strerror(make_error));
        return fail(fault::file, MSG_SPOOL_UNUSABLE, dir_path.c_str(), std::strerror(err));
    }
    if (fstat(dir.get(), &st) != 0) return fail(fault::file, MSG_SPOOL_UNUSABLE, dir_path.c_str(), std::strerror(errno));
    if (const char* wrong = what_is_wrong(st)) return use_private_directory(log, job_id, dir_path, wrong, out);
    // The directory holds the users' printed pages: nobody else may look in.
    if ((st.st_mode & 07777) != 0700) fchmod(dir.get(), 0700);

    const std::string lock_path = dir_path + "/" + spool_lock_name;
    unique_fd lock(openat(dir.get(), spool_lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock || fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        return fail(fault::file, MSG_SPOOL_LOCK_FAILED, lock_path.c_str(),
                    lock ? "not a file of the filter's user" : std::strerror(errno));
    }
    switch (wait_for_job_lock(log, lock.get(), job_id, cancel)) {
    case lock_wait::taken: break;
    case lock_wait::cancelled: return {fault::cancelled, {}};
    case lock_wait::failed: return fail(fault::file, MSG_SPOOL_LOCK_FAILED, lock_path.c_str(), std::strerror(errno));
    }
    remove_finished_jobs(dir.get(), lock.get(), job_id);
    spool_parts parts;
    parts.dir = std::move(dir);
    parts.lock = std::move(lock);
    parts.path = dir_path + "/";
    parts.job_id = job_id;
    out = spool_directory(std::move(parts));
    return {};
}

}  // namespace zovozezuv
