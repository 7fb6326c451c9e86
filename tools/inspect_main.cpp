// zovozezuv-inspect: checks and decodes a printer stream written by the
// zovozezuv filter, and optionally writes every page as PNG (and PBM).
#include "services/holders.h"
#include "tools/exit_status.h"
#include "tools/inspect.h"
#include "tools/page_image.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <getopt.h>
#include <string>
#include <system_error>
#include <vector>

namespace {

using zovozezuv::inspect_exit;

constexpr const char* usage_text = "Usage: zovozezuv-inspect [-o DIR] [--scale N] [--pbm] [FILE|-]\n";
constexpr unsigned max_scale = 1000;

struct command_line {
    std::string input = "-";
    std::string out_dir;
    unsigned scale = 1;
    bool pbm = false;
    bool help = false;
};

bool parse_scale(const char* text, unsigned& scale) {
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, scale);
    return ec == std::errc() && ptr == end && scale >= 1 && scale <= max_scale;
}

bool parse_command_line(int argc, char** argv, command_line& cmd, std::string& error) {
    enum { opt_scale = 1000, opt_pbm, opt_help };
    static const option long_options[] = {{"scale", required_argument, nullptr, opt_scale},
                                          {"pbm", no_argument, nullptr, opt_pbm},
                                          {"help", no_argument, nullptr, opt_help},
                                          {nullptr, 0, nullptr, 0}};
    bool scale_given = false;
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
    if ((scale_given || cmd.pbm) && cmd.out_dir.empty()) {
        error = "--scale and --pbm need -o DIR";
        return false;
    }
    return true;
}

bool read_all(std::FILE* file, std::vector<unsigned char>& bytes) {
    unsigned char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    return std::ferror(file) == 0;
}

bool read_input(const std::string& name, std::vector<unsigned char>& bytes, std::string& error) {
    if (name == "-") {
        if (read_all(stdin, bytes)) return true;
        error = std::string("standard input can't be read: ") + std::strerror(errno);
        return false;
    }
    zovozezuv::unique_file file(std::fopen(name.c_str(), "rb"));
    if (!file || !read_all(file.get(), bytes)) {
        error = name + " can't be read: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Writes the pages as they are decoded; keeps the first failure and
// writes nothing after it.
class page_files {
public:
    explicit page_files(const command_line& cmd) : cmd_(cmd) {}

    void write(const zovozezuv::page_record& record, const zovozezuv::page_bitmap& page) {
        if (!error_.empty()) return;
        char name[32];
        std::snprintf(name, sizeof name, "page-%04d", record.number);
        const std::string base = (std::filesystem::path(cmd_.out_dir) / name).string();
        if (!zovozezuv::write_png(base + ".png", page, cmd_.scale, error_)) return;
        if (cmd_.pbm) zovozezuv::write_pbm(base + ".pbm", page, error_);
    }
    const std::string& error() const { return error_; }

private:
    const command_line& cmd_;
    std::string error_;
};

bool make_out_dir(const std::string& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && std::filesystem::is_directory(dir, ec)) return true;
    error = dir + " can't be made a directory: " + (ec ? ec.message() : "a file of that name exists");
    return false;
}

int fail_with(inspect_exit status, const std::string& error) {
    std::fprintf(stderr, "zovozezuv-inspect: %s\n", error.c_str());
    if (status == inspect_exit::usage) std::fputs(usage_text, stderr);
    return static_cast<int>(status);
}

}  // namespace

int main(int argc, char** argv) {
    command_line cmd;
    std::string error;
    if (!parse_command_line(argc, argv, cmd, error)) return fail_with(inspect_exit::usage, error);
    if (cmd.help) {
        std::fputs(usage_text, stdout);
        return static_cast<int>(inspect_exit::ok);
    }
    std::vector<unsigned char> stream;
    if (!read_input(cmd.input, stream, error)) return fail_with(inspect_exit::io_failure, error);
    if (!cmd.out_dir.empty() && !make_out_dir(cmd.out_dir, error)) return fail_with(inspect_exit::io_failure, error);

    page_files files(cmd);
    zovozezuv::inspect_options options;
    if (!cmd.out_dir.empty()) {
        options.on_page = [&files](const auto& record, const auto& page) { files.write(record, page); };
    }
    const zovozezuv::inspect_result result = zovozezuv::inspect_stream(stream, options);
    std::fputs(zovozezuv::format_report(result).c_str(), stdout);
    if (std::fflush(stdout) != 0) return fail_with(inspect_exit::io_failure, "the report can't be written");
    if (!files.error().empty()) return fail_with(inspect_exit::io_failure, files.error());
    return static_cast<int>(result.ok() ? inspect_exit::ok : inspect_exit::malformed);
}
