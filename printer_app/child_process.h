// A child process run from an argument vector (posix_spawnp, no shell),
// its standard output on a pipe for the caller and its standard error
// gathered by a thread of its own. The holder kills and reaps a child
// still running when it goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

#include "services/error.h"
#include "services/holders.h"

namespace zovozezuv::app {

struct child_exit {
    bool exited = false;  // false: killed by `signal`
    int status = 0;
    int signal = 0;
};

class child_process {
public:
    child_process() = default;
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Starts argv[0] (looked up in PATH) with `env_add` ("NAME=VALUE")
    // added to this process's environment. Fails with the cause.
    status start(const std::vector<std::string>& argv, const std::vector<std::string>& env_add);

    int output_fd() const { return out_.get(); }
    void terminate();             // SIGTERM
    child_exit wait();            // reaps the child and joins the error reader
    // The last lines the child wrote to its standard error (at most a few KiB).
    const std::string& error_text() const { return err_text_; }

private:
    pid_t pid_ = -1;
    unique_fd out_;
    unique_fd err_;
    std::thread err_reader_;
    std::string err_text_;
};

}  // namespace zovozezuv::app
