// zovozezuv-inspect: checks and decodes a printer stream written by the
// zovozezuv filter, and optionally writes every page as PNG (and PBM).
#include "tools/byte_source.h"
#include "tools/exit_status.h"
#include "tools/holders.h"
#include "tools/inspect.h"
#include "tools/page_image.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <getopt.h>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

namespace zi = zovozezuv::inspect;
using zi::exit_status;

constexpr const char* usage_text = "Usage: zovozezuv-inspect [-o DIR] [--scale N] [--pbm] [FILE|-]\n";
// A plain literal, so that main can print it without asking for more memory.
constexpr const char* no_memory_text = "zovozezuv-inspect: out of memory\n";
constexpr unsigned max_scale = 1000;

// The defaults read standard input and print only the report; an empty out_dir means that no page
// files are written.
struct command_line {
    std::string input = "-";
    std::string out_dir;
    unsigned scale = 1;
    bool pbm = false;
    bool help = false;
};

// Takes the whole text or nothing. from_chars stops at the first character that is no digit, so
// "2x" fails on ptr, while "", "-1" and numbers too large for unsigned fail on ec. 0 and 1001 fail
// on the range.
bool parse_scale(const char* text, unsigned& scale) {
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, scale);
    return ec == std::errc() && ptr == end && scale >= 1 && scale <= max_scale;
}

bool parse_command_line(int argc, char** argv, command_line& cmd, std::string& error) {
    // The values start above any character code, so they can't clash with 'o', 'h' or the ':' that
    // getopt_long returns.
    enum { opt_scale = 1000, opt_pbm, opt_help };
    static const option long_options[] = {{"scale", required_argument, nullptr, opt_scale},
                                          {"pbm", no_argument, nullptr, opt_pbm},
                                          {"help", no_argument, nullptr, opt_help},
                                          {nullptr, 0, nullptr, 0}};
    bool scale_given = false;
    // Keeps getopt_long from printing messages of its own. The colon that opens the option string
    // makes a missing value come back as ':' and not as an unknown option.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":o:h", long_options, nullptr)) != -1) {
        switch (c) {
        case 'o': cmd.out_dir = optarg; break;
        case opt_scale:
            if (!parse_scale(optarg, cmd.scale)) {
                error = std::string("--scale takes a whole number from 1 to ") + std::to_string(max_scale) +
                        ", not \"" + optarg + "\"";
                return false;
            }
            scale_given = true;
            break;
        case opt_pbm: cmd.pbm = true; break;
        case 'h':
        // Help ends the parsing at once, so whatever follows it is not checked.
        case opt_help: cmd.help = true; return true;
        case ':': error = std::string("option ") + argv[optind - 1] + " needs a value"; return false;
        default: error = std::string("unknown option ") + argv[optind - 1]; return false;
        }
    }
    if (argc - optind > 1) {
        error = "only one input file can be given";
        return false;
    }
    if (argc - optind == 1) cmd.input = argv[optind];
    // Checked after the loop, so that -o may come before or after the options that need it.
    if ((scale_given || cmd.pbm) && cmd.out_dir.empty()) {
        error = "--scale and --pbm need -o DIR";
        return false;
    }
    return true;
}

// Opens the input to be read in pieces: the file named, or standard
// input for "-".
bool open_input(const std::string& name, zi::unique_fd& file, int& fd, std::string& error) {
    const bool standard = name == "-";
    if (!standard) {
        file.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) {
            error = name + " can't be read: " + std::strerror(errno);
            return false;
        }
    }
    fd = standard ? 0 : file.get();
    struct stat st {};
    // Opening a directory for reading succeeds and only the reads would fail, so it is refused
    // here. The fstat also finds a standard input that is closed.
    const int failed = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (failed == 0) return true;
    error = (standard ? std::string("standard input") : name) + " can't be read: " + std::strerror(failed);
    return false;
}

// Prints the report as the stream is read and writes the pages as they
// are decoded; keeps the first file failure and writes no file after it.
class report_writer {
public:
    explicit report_writer(const command_line& cmd) : cmd_(cmd) {}

    void job(const std::string& params) { std::fputs(zi::format_job_line(params).c_str(), stdout); }
    void page(const zi::page_record& record, const zi::page_view& page) {
        // The line is printed even after a page file has failed; only the writing of files stops.
        std::fputs(zi::format_record_line(record).c_str(), stdout);
        if (cmd_.out_dir.empty() || !error_.empty()) return;
        char name[32];
        // Record 7 becomes page-0007. Numbers over 9999 just get longer, and the buffer has room
        // for any int.
        std::snprintf(name, sizeof name, "page-%04d", record.number);
        const std::string base = (std::filesystem::path(cmd_.out_dir) / name).string();
        // The PBM is not tried when the PNG fails, so error_ keeps the first failure.
        if (!zi::write_png(base + ".png", page, cmd_.scale, error_)) return;
        if (cmd_.pbm) zi::write_pbm(base + ".pbm", page, error_);
    }
    const std::string& error() const { return error_; }

private:
    // Only a reference, so the command line has to outlive the writer.
    const command_line& cmd_;
    std::string error_;
};

bool make_out_dir(const std::string& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // create_directories gives no error for a directory that is already there. The second test
    // makes sure that the path really is one.
    if (!ec && std::filesystem::is_directory(dir, ec)) return true;
    error = dir + " can't be made a directory: " + (ec ? ec.message() : "a file of that name exists");
    return false;
}

int fail_with(exit_status status, const std::string& error) {
    std::fprintf(stderr, "zovozezuv-inspect: %s\n", error.c_str());
    // The usage text follows only a bad command line; other failures print their one line.
    if (status == exit_status::usage) std::fputs(usage_text, stderr);
    return static_cast<int>(status);
}

// malformed leaves the switch for the last return, so any kind not listed would also end as
// malformed.
exit_status status_of(const zi::inspect_result& result) {
    if (result.ok()) return exit_status::ok;
    switch (result.error_kind) {
    case zi::fault_kind::unreadable: return exit_status::io_failure;
    case zi::fault_kind::no_memory: return exit_status::no_memory;
    case zi::fault_kind::malformed: break;
    }
    return exit_status::malformed;
}

int run(int argc, char** argv) {
    command_line cmd;
    std::string error;
    if (!parse_command_line(argc, argv, cmd, error)) return fail_with(exit_status::usage, error);
    if (cmd.help) {
        std::fputs(usage_text, stdout);
        return static_cast<int>(exit_status::ok);
    }
    zi::unique_fd file;
    int fd = -1;
    // The input is opened before the directory is made, so an input that can't be opened leaves no
    // new directory behind.
    if (!open_input(cmd.input, file, fd, error)) return fail_with(exit_status::io_failure, error);
    if (!cmd.out_dir.empty() && !make_out_dir(cmd.out_dir, error)) return fail_with(exit_status::io_failure, error);

    report_writer report(cmd);
    zi::inspect_options options;
    // Each record is printed as it passes, so keeping them would only let memory grow with the
    // number of pages.
    options.keep_records = false;
    // Both callbacks hold `report` by reference, so it has to live until inspect_source returns.
    options.on_job = [&report](const std::string& params) { report.job(params); };
    options.on_page = [&report](const auto& record, const auto& page) { report.page(record, page); };
    zi::fd_source source(fd);
    const zi::inspect_result result = zi::inspect_source(source, options);
    std::fputs(zi::format_findings(result).c_str(), stdout);
    // Output is buffered, so a full disk may show only at the flush; ferror tells of writes that
    // failed earlier. This comes first, then a failed page file, then the stream's own status: a
    // malformed stream whose PNG couldn't be written exits with 3, not 1.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return fail_with(exit_status::io_failure, "the report can't be written");
    }
    if (!report.error().empty()) return fail_with(exit_status::io_failure, report.error());
    return static_cast<int>(status_of(result));
}

}  // namespace

// No exception leaves main: running out of memory anywhere ends the
// command with its own status.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Sends out the report lines still buffered, so that they come before the message.
    std::fflush(stdout);
    std::fputs(no_memory_text, stderr);
    return static_cast<int>(exit_status::no_memory);
}
