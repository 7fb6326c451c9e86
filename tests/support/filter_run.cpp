/*
 * Starts a filter as a child process with pipes on its standard streams and gathers what it prints
 * and logs. The constructor forks and starts a reader thread for the log and, unless told
 * otherwise, one for the output. Both append to strings guarded by one mutex and wake whoever
 * waits for a log line. The test meanwhile feeds input, polls the child's state or signals it.
 * finish() closes the input, reaps the child, joins the threads and hands the texts over, and the
 * destructor falls back on it after a kill.
 */
#include "tests/support/filter_run.h"

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <filesystem>

extern char** environ;

namespace zovozezuv::test {

std::string filter_path() { return ZZ_FILTER_PATH; }
std::string fixture_path(const std::string& name) { return std::string(ZZ_SOURCE_DIR) + "/tests/fixtures/" + name; }

filter_call job_call(const std::string& job, const std::string& copies, const std::string& options,
                     const std::string& input, const std::string& ppd_fixture) {
    filter_call call;
    call.args = {job, "tester", "title", copies, options};
    call.ppd = ppd_fixture.empty() ? "" : fixture_path(ppd_fixture);
    call.input = input;
    return call;
}

filter_process::filter_process(const filter_call& call, bool read_output) {
    // Input written to a filter that has ended (a cancelled one) must not
    // stop the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of other filters started while this one runs. A second
    // filter holding a copy of in[1] would keep the first from seeing the end of its input. The
    // dup2 copies on 0, 1 and 2 don't carry the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();

    std::string path = filter_path();
    std::string ppd = call.ppd;
    if (call.as_nobody) {
        // The build tree may lie where nobody can't go (a clone in /root):
        // nobody runs a copy of the filter, with a copy of its PPD, in a
        // folder open to all.
        char pattern[] = "/tmp/zz-nobody-XXXXXX";
        if (mkdtemp(pattern)) {
            nobody_dir_ = pattern;
            chmod(nobody_dir_.c_str(), 0755);
            auto readable_copy = [&](const std::string& from, const char* name, mode_t mode) {
                std::error_code ec;
                const std::string to = nobody_dir_ + "/" + name;
                std::filesystem::copy_file(from, to, ec);
                chmod(to.c_str(), mode);
                // A failed copy falls back to the original path.
                return ec ? from : to;
            };
            path = readable_copy(path, "zovozezuv", 0755);
            // A PPD of the tree's fixtures; one a test made is left as it is.
            if (ppd.rfind(ZZ_SOURCE_DIR "/", 0) == 0) ppd = readable_copy(ppd, "job.ppd", 0644);
        }
    }
    // The call's entries replace those of the same name.
    auto named_in_call = [&](const char* entry) {
        // The inherited PPD is dropped even when the call names none, so an empty call.ppd leaves
        // it unset.
        if (std::strncmp(entry, "PPD=", 4) == 0) return true;
        for (const auto& e : call.env) {
            const auto eq = e.find('=');
            // The comparison includes the equals sign: TMPDIR=/x compares seven characters, so it
            // replaces TMPDIR but not TMPDIR2.
            if (std::strncmp(entry, e.c_str(), eq + 1) == 0) return true;
        }
        return false;
    };
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        if (!named_in_call(*e)) env_store.emplace_back(*e);
    }
    if (!ppd.empty()) env_store.push_back("PPD=" + ppd);
    for (const auto& e : call.env) env_store.push_back(e);
    std::vector<char*> envp;
    // The pointers lead into env_store's strings, so nothing may be added to it from here on. The
    // same holds for arg_store below.
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_store{path};
    if (call.measure_rss) {
        char pattern[] = "/tmp/zz-rss-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        rss_file_ = pattern;
        arg_store = {ZZ_PEAK_RSS_PATH, rss_file_, path};
        path = ZZ_PEAK_RSS_PATH;
    }
    for (const auto& a : call.args) arg_store.push_back(a);
    std::vector<char*> argv;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Looked up before the fork: another thread may hold a library lock at that moment, and in the
    // child nobody would release it.
    passwd* nobody = call.as_nobody ? getpwnam("nobody") : nullptr;
    pid_ = fork();
    if (pid_ == 0) {
        if (!call.stdin_file.empty()) {
            int fd = open(call.stdin_file.c_str(), O_RDONLY);
            dup2(fd, 0);
        } else if (call.stdin_fd >= 0) {
            dup2(call.stdin_fd, 0);
        } else {
            dup2(in[0], 0);
        }
        if (!call.stdout_file.empty()) {
            int fd = open(call.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
        } else {
            dup2(out[1], 1);
        }
        dup2(err[1], 2);
        // An ignored signal stays ignored across execve, so the parent's SIG_IGN has to be undone
        // here for the filter to start with the default.
        signal(SIGPIPE, SIG_DFL);
        if (call.file_size_limit >= 0) {
            // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
            // filter.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(call.file_size_limit), static_cast<rlim_t>(call.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (call.one_cpu) {
            // Picks the lowest CPU the child is allowed to use, not simply CPU 0: with 2 and 3
            // allowed it is 2. The choice survives execve.
            cpu_set_t all, first;
            CPU_ZERO(&first);
            if (sched_getaffinity(0, sizeof all, &all) == 0) {
                for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                    if (CPU_ISSET(cpu, &all)) {
                        CPU_SET(cpu, &first);
                        break;
                    }
                }
                sched_setaffinity(0, sizeof first, &first);
            }
        }
        // The user ID goes last, because after setuid the process may no longer change its groups.
        if (nobody && (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
            _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop the child's ends: while it held out[1] or err[1], the reader threads
    // would never see the end of the stream.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    err_thread_ = std::thread([this] { drain(err_, err_text_, true); });
    if (read_output) start_reading_output();
}

filter_process::~filter_process() {
    if (!finished_) {
        kill(pid_, SIGKILL);
        finish();
    }
}

// Runs on a reader thread until end of file or an error. The lock is not held during read, so
// waiting tests can look at the text meanwhile.
void filter_process::drain(int fd, std::string& into, bool is_log) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        into.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_log) err_closed_ = true;
    changed_.notify_all();
}

void filter_process::write_input(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = write(in_, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the filter stopped reading
        at += static_cast<std::size_t>(n);
    }
}

void filter_process::write_input_async(std::string bytes) {
    in_thread_ = std::thread([this, bytes = std::move(bytes)] {
        write_input(bytes);
        close_input();
    });
}

void filter_process::close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

bool filter_process::wait_for_log(const std::string& needle, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A closed log also ends the wait, so a filter that dies early doesn't cost the full timeout.
    // The second search tells the two cases apart. The search covers the whole log, so a line
    // already logged matches at once.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return err_text_.find(needle) != std::string::npos || err_closed_; }) &&
           err_text_.find(needle) != std::string::npos;
}

namespace {

// A thread of the process waits on its standard input: in read(2) of
// descriptor 0 (system call 0 on x86-64, its first argument the
// descriptor), or in poll(2) (system call 7), where the filter's raster
// reader waits for input.
bool a_thread_waits_on_input(pid_t pid) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        char buf[128] = {};
        int fd = open((task.path() / "syscall").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        // The file starts with the call number, then its arguments in hex. A read of descriptor 3
        // begins "0 0x3 " and doesn't match, and the space after 7 rules out calls such as 72.
        if (n > 0 && (std::strncmp(buf, "0 0x0 ", 6) == 0 || std::strncmp(buf, "7 ", 2) == 0)) return true;
    }
    return false;
}

}  // namespace

bool filter_process::wait_until_reading_input(int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; ++waited) {
        if (kill(pid_, 0) != 0) return false;
        if (a_thread_waits_on_input(pid_)) return true;
        usleep(1000);
    }
    return false;
}

void filter_process::start_reading_output() {
    if (!out_thread_.joinable() && out_ >= 0) out_thread_ = std::thread([this] { drain(out_, out_text_, false); });
}

// Does nothing once a reader thread has been started on the descriptor. The -1 keeps finish() from
// reading or closing it again.
void filter_process::close_output() {
    if (out_thread_.joinable() || out_ < 0) return;
    close(out_);
    out_ = -1;
}

// Reads on the caller's thread, so the process must have been made with read_output false. Never
// takes more than total: 10 bytes in chunks of 4 are asked for as 4, 4 and 2. These bytes don't
// appear in the result of finish(), which holds only what follows.
std::string filter_process::read_output_slowly(std::size_t chunk, int pause_us, std::size_t total) {
    std::string got;
    std::vector<char> buf(chunk);
    while (got.size() < total) {
        ssize_t n = read(out_, buf.data(), std::min(chunk, total - got.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
        usleep(static_cast<useconds_t>(pause_us));
    }
    return got;
}

void filter_process::send_signal(int sig) { kill(pid_, sig); }

bool filter_process::wait_for_exit(int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; ++waited) {
        // With WNOHANG, waitid also returns 0 when the child still runs; the zeroed si_pid then
        // differs from pid_.
        siginfo_t info{};
        // WNOWAIT: the child stays to be reaped by finish().
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
            return true;
        usleep(1000);
    }
    return false;
}

// Works once: a later call returns an empty result with status -1.
filter_result filter_process::finish() {
    filter_result r;
    if (finished_) return r;
    // A blocking write into a filter that already ended must not stop the test.
    signal(SIGPIPE, SIG_IGN);
    if (in_thread_.joinable()) {
        // Output must flow before the join: a filter blocked on a full output pipe stops reading
        // input, and the writing thread would never end.
        start_reading_output();
        in_thread_.join();
    }
    // End of input lets a filter that waits for more raster finish, so this comes before waitpid.
    close_input();
    start_reading_output();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (!rss_file_.empty()) {
        if (std::FILE* f = std::fopen(rss_file_.c_str(), "r")) {
            if (std::fscanf(f, "%ld", &r.max_rss_kb) != 1) r.max_rss_kb = 0;
            std::fclose(f);
        }
        unlink(rss_file_.c_str());
    }
    if (!nobody_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(nobody_dir_, ec);
    }
    if (out_thread_.joinable()) out_thread_.join();
    err_thread_.join();
    if (out_ >= 0) close(out_);
    close(err_);
    finished_ = true;
    // A filter killed by SIGKILL, signal 9, gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Taken without the lock, since both reader threads have been joined.
    r.out = std::move(out_text_);
    r.err = std::move(err_text_);
    return r;
}

// Output and log are drained from the start, so a large raster can be written from this thread
// without both sides blocking on full pipes.
filter_result run_filter(const filter_call& call) {
    signal(SIGPIPE, SIG_IGN);
    filter_process p(call);
    p.write_input(call.input);
    return p.finish();
}

}  // namespace zovozezuv::test
