/*
 * Runs a program with its stdout and stderr on pipes. start() spawns it and gives stderr a thread
 * of its own, so that the child can't stall on a full error pipe while the caller reads stdout.
 * wait() reaps the child, closes the stdout pipe and joins that thread; the destructor kills a
 * child still running first.
 */
#include "printer_app/child_process.h"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zovozezuv::app {
namespace {

constexpr std::size_t error_text_keep = 4096;

bool make_pipe(unique_fd& read_end, unique_fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

}  // namespace

child_process::~child_process() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (err_reader_.joinable()) err_reader_.join();
}

status child_process::start(const std::vector<std::string>& argv, const std::vector<std::string>& env_add) {
    // These close when start() returns, so the parent keeps no write end and its reads reach end
    // of file once the child's ends are gone.
    unique_fd out_write, err_write;
    if (!make_pipe(out_, out_write) || !make_pipe(err_, err_write))
        return fail(fault::file, "pipe: %s", std::strerror(errno));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const std::string& e : env_add) env_text.push_back(e);
    std::vector<char*> env;
    // Pointers are taken only after env_text is complete, since a push_back that reallocates would
    // leave them dangling.
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        return {fault::file, std::strerror(rc)};
    }
    err_reader_ = std::thread([this] {
        char buffer[1024];
        ssize_t n;
        while ((n = ::read(err_.get(), buffer, sizeof buffer)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            err_text_.append(buffer, static_cast<std::size_t>(n));
            // Keeps the latest text: at 8200 bytes the first 4104 go and the last 4096 stay.
            // err_text_ has no lock, so it may be read only after the join in wait().
            if (err_text_.size() > 2 * error_text_keep) err_text_.erase(0, err_text_.size() - error_text_keep);
        }
    });
    return {};
}

void child_process::terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

// The caller must have read stdout to its end or stopped the child: out_ closes only after the
// reaping, and a child blocked on a full pipe would not exit.
child_exit child_process::wait() {
    child_exit result;
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // A reaped process number can be reused, so terminate() and a second wait() must find
        // none.
        pid_ = -1;
        if (WIFEXITED(status)) {
            result.exited = true;
            result.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
    }
    out_.reset();
    if (err_reader_.joinable()) err_reader_.join();
    return result;
}

}  // namespace zovozezuv::app
