// zovozezuv_bench_run [--cpu N] [--private-tmp DIR] STDIN STDOUT STDERR PROGRAM [ARGS...]
//
// Runs PROGRAM with its standard streams on the three files (STDOUT and
// STDERR are truncated), on CPU N alone when asked, and prints one line:
//
//   wall_s user_s sys_s maxrss_kib exit_status
//
// The times and the peak are those wait4 reports for the child and
// every process it waited for (a pipeline's tools count too). This
// process stays small and the child is a fork of it: Linux carries the
// memory peak from before exec into the child's ru_maxrss, so a large
// process starting the child would show its own peak there.
//
// With --private-tmp (root only) the child sees DIR as /tmp, in a mount
// namespace of its own: the filter's spool directory /tmp/marisdal is then
// the bench's alone, out of reach of jobs and tests running beside it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

bool redirect(const char* path, int target, int flags) {
    const int fd = ::open(path, flags, 0600);
    if (fd < 0) return false;
    const bool ok = ::dup2(fd, target) == target;
    ::close(fd);
    return ok;
}

bool pin_to_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

bool mount_private_tmp(const char* dir) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(dir, "/tmp", nullptr, MS_BIND, nullptr) == 0;
}

struct launch {
    int cpu = -1;
    const char* private_tmp = nullptr;
    char** files = nullptr;  // stdin, stdout, stderr
    char** argv = nullptr;
};

// In the forked child: only async-signal-safe calls until exec. The
// files are opened before /tmp is replaced.
[[noreturn]] void start_child(const launch& l) {
    if (l.cpu >= 0 && !pin_to_cpu(l.cpu)) _exit(126);
    if (!redirect(l.files[0], STDIN_FILENO, O_RDONLY) ||
        !redirect(l.files[1], STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC) ||
        !redirect(l.files[2], STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC))
        _exit(126);
    if (l.private_tmp && !mount_private_tmp(l.private_tmp)) _exit(125);
    execv(l.argv[0], l.argv);
    _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    launch l;
    int first = 1;
    for (; first + 1 < argc; first += 2) {
        if (std::strcmp(argv[first], "--cpu") == 0) l.cpu = std::atoi(argv[first + 1]);
        else if (std::strcmp(argv[first], "--private-tmp") == 0) l.private_tmp = argv[first + 1];
        else break;
    }
    if (argc - first < 4) {
        std::fprintf(stderr, "usage: %s [--cpu N] [--private-tmp DIR] STDIN STDOUT STDERR PROGRAM [ARGS...]\n",
                     argv[0]);
        return 2;
    }
    l.files = argv + first;
    l.argv = argv + first + 3;
    const double start = now_seconds();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) start_child(l);

    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 1;
        }
    }
    const double wall = now_seconds() - start;
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.6f %.6f %.6f %ld %d\n", wall, seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss,
                exit_status);
    return 0;
}
