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
    long max_rss_kb = 0;  // peak resident set size of the filter, with measure_rss
};

struct filter_call {
    // argv[1..]: job, user, title, copies, options [, file]
    std::vector<std::string> args;
    std::string ppd;      // value of PPD; empty: unset
    std::string input;    // the raster
    std::vector<std::string> env;  // more NAME=VALUE entries
    long file_size_limit = -1;     // RLIMIT_FSIZE for the filter (SIGXFSZ ignored)
    std::string stdout_file;       // write the printer stream to this file instead of a pipe
    bool as_nobody = false;        // run the filter as user nobody
    std::string stdin_file;        // read the raster from this file instead of `input`
    int stdin_fd = -1;             // or from this open descriptor of the test's
    bool measure_rss = false;      // start the filter through peak_rss
    bool one_cpu = false;          // pin the filter to the first CPU it may use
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
    // Closes the reading end of standard output: the filter's reader is gone.
    void close_output();
    // Reads up to `total` bytes of standard output `chunk` bytes at a time,
    // with a pause of `pause_us` between reads.
    std::string read_output_slowly(std::size_t chunk, int pause_us, std::size_t total = 1 << 20);
    void send_signal(int sig);
    // Waits until the filter has ended, its input left as it is (open);
    // false when it still runs after `timeout_ms`. finish() then tells how.
    bool wait_for_exit(int timeout_ms);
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
    std::string rss_file_;
    std::string nobody_dir_;  // a copy of the filter that user nobody can reach
    bool err_closed_ = false;
    bool finished_ = false;
};

}  // namespace zovozezuv::test
