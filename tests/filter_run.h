// Runs the real filter binary with pipes on all three standard streams.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zovozezuv::test {

std::string filter_path();
std::string fixture_path(const std::string& name);  // tests/fixtures/NAME

struct filter_result {
    int status = -1;      // exit status, or 128 + signal
    std::string out;      // the printer stream
    std::string err;      // the log
};

struct filter_call {
    // argv[1..]: job, user, title, copies, options [, file]
    std::vector<std::string> args;
    std::string ppd;      // value of PPD; empty: unset
    std::string input;    // the raster
    std::vector<std::string> env;  // more NAME=VALUE entries
};

// Standard arguments for job `job` with `copies` and `options`.
filter_call job_call(const std::string& job, const std::string& copies, const std::string& options,
                     const std::string& input, const std::string& ppd_fixture = "duplex.ppd");

filter_result run_filter(const filter_call& call);

// A filter that the test drives step by step: it writes the raster in
// pieces, waits for log lines, holds standard output unread, sends signals.
class filter_process {
public:
    explicit filter_process(const filter_call& call, bool read_output = true);
    ~filter_process();
    filter_process(const filter_process&) = delete;
    filter_process& operator=(const filter_process&) = delete;

    void write_input(const std::string& bytes);
    // Writes `bytes` from a thread of its own, then closes the input.
    void write_input_async(std::string bytes);
    void close_input();
    // Waits until the log holds `needle` (counting from the log's start).
    bool wait_for_log(const std::string& needle, int timeout_ms = 30000);
    // Waits until the filter is blocked reading its standard input.
    bool wait_until_reading_input(int timeout_ms = 30000);
    void start_reading_output();
    void send_signal(int sig);
    pid_t pid() const { return pid_; }
    filter_result finish();

private:
    void drain(int fd, std::string& into, bool is_log);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::thread out_thread_, err_thread_, in_thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_text_, err_text_;
    bool err_closed_ = false;
    bool finished_ = false;
};

}  // namespace zovozezuv::test
