/*
 * Turns a page into its JBIG spool file and reads that file back for the printer stream. The rows
 * come from a PBM spool file (encode_page) or from memory (encode_captured), and both paths meet
 * in finish_coding, which writes the coded bytes, logs the command line and words the failure,
 * before read_jbg loads the result. Coding and writing failures travel as a status into
 * finish_coding instead of returning early, so that each gets the page's error line and the
 * command. The job's coder_buffers carry the bytes between steps, so one set can't serve two pages
 * at once.
 */
#include "convert/encode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "convert/jbig_codec.h"
#include "convert/jbig_stripes.h"
#include "services/buffer.h"
#include "services/file_io.h"
#include "services/messages.h"

namespace zovozezuv {
namespace {

// Reads the whole regular file `fd` into `bytes`, in one pass: the
// coder's workers then find its rows in memory that is there already.
bool read_whole_file(int fd, std::vector<unsigned char>& bytes, std::string& error) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    // The size is a snapshot: bytes appended later are not read, and a file that has shrunk gives
    // a shorter count, to which the vector is cut below. parse_pbm then finds the missing rows.
    const auto size = static_cast<std::size_t>(st.st_size);
    bytes.clear();
    if (!try_resize(bytes, size)) {
        error = "no memory for its rows";
        return false;
    }
    const long long got = read_all(fd, bytes.data(), size);
    if (got < 0) {
        error = std::strerror(errno);
        return false;
    }
    bytes.resize(static_cast<std::size_t>(got));
    return true;
}

// Reads a decimal number of a PBM header, skipping white space and
// comments before it, as the netpbm readers do.
bool pbm_number(const unsigned char*& p, const unsigned char* end, unsigned long& value) {
    // Loops because white space and comments may alternate: after a comment's text, its newline
    // and any further comment are skipped by the next round.
    for (;;) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')) ++p;
        if (p < end && *p == '#') {
            while (p < end && *p != '\n') ++p;
            continue;
        }
        break;
    }
    if (p >= end || *p < '0' || *p > '9') return false;
    value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        // Checked after each digit, so the next multiplication by ten can't overflow: 2147483647
        // passes, 2147483648 is refused.
        if (value > 0x7fffffffUL) return false;
        ++p;
    }
    return true;
}

// The image of a P4 file: its size from the header, its rows behind it.
bool parse_pbm(const std::vector<unsigned char>& file, bitmap_view& image, std::string& error) {
    const unsigned char* p = file.data();
    const unsigned char* end = p + file.size();
    if (file.size() < 2 || p[0] != 'P' || p[1] != '4') {
        error = "not a raw PBM (P4) file";
        return false;
    }
    p += 2;
    // The last test demands a byte after the height, so the step over the separator stays within
    // the file.
    if (!pbm_number(p, end, image.width) || !pbm_number(p, end, image.height) || p >= end) {
        error = "the PBM header is malformed";
        return false;
    }
    ++p;  // the single white space character before the rows
    if (image.width == 0 || image.height == 0) {
        error = "the PBM image is empty";
        return false;
    }
    // Computed in 64 bits, as both sides may be near 2^31. A 12 by 2 image has rows padded to 2
    // bytes and needs 4; bytes beyond that are ignored.
    const std::uint64_t need = static_cast<std::uint64_t>(image.row_bytes()) * image.height;
    if (static_cast<std::uint64_t>(end - p) < need) {
        error = "the PBM file holds fewer rows than its header says";
        return false;
    }
    // Points into the file's vector without a copy: the view holds until that vector is resized or
    // refilled.
    image.rows = p;
    return true;
}

// Takes the errno value saved by the caller; a zero, when the call left no cause, is reported as
// EIO so that the line doesn't end in "Success".
status position_failed(int n, const spool_file& file, int error) {
    return fail(fault::position, MSG_JBG_POSITION_FAILED, n, file.path.c_str(), std::strerror(error ? error : EIO));
}

// The messages read_jbg picks by page kind; its other errors have one wording for both kinds.
struct read_texts {
    const char* seek_end_failed;
    const char* size;
    const char* ftell_failed;
    const char* seek_begin_failed;
};

const read_texts& texts_for(page_kind kind) {
    static const read_texts raster{MSG_JBG_SEEK_END_FAILED, MSG_JBG_SIZE, MSG_JBG_FTELL_FAILED,
                                   MSG_JBG_SEEK_BEGIN_FAILED};
    static const read_texts blank{MSG_EXTRA_JBG_SEEK_END_FAILED, MSG_EXTRA_JBG_SIZE, MSG_EXTRA_JBG_FTELL_FAILED,
                                  MSG_EXTRA_JBG_SEEK_BEGIN_FAILED};
    return kind == page_kind::raster ? raster : blank;
}

// Both coders fill the same vector, so the caller needn't know whether a pool was used.
status code_image(const page_encoder& encoder, const bitmap_view& image, std::vector<unsigned char>& coded) {
    return encoder.pool ? jbig_encode_parallel(image, *encoder.pool, coded) : jbig_encode(image, coded);
}

// Writes the coded page to its JBIG spool file, then logs the equivalent
// pbmtojbg command line. `coded` tells how the coding went, with the
// cause of its failure. A failure's text is the page's "ERROR: " line,
// followed by that command line: the way to redo the page by hand.
status finish_coding(const page_encoder& encoder, int n, const spool_file& pbm_name, const spool_file& jbg_name,
                     status coded, coder_buffers& buffers) {
    if (coded) {
        // Reached with coding done, so a page that failed to code creates no JBIG file here.
        unique_fd output = encoder.spool->create(jbg_name);
        if (!output) {
            coded = fail(fault::file, "the JBIG spool file can't be created: %s", std::strerror(errno));
        } else if (!write_all(output.get(), buffers.coded.data(), buffers.coded.size()) ||
                   ::close(output.release()) != 0) {
            coded = fail(fault::file, "the JBIG spool file can't be written in full: %s", std::strerror(errno));
        }
    }
    const std::string command = pbmtojbg_command(encoder.size, pbm_name, jbg_name);
    if (coded) {
        encoder.log->line(MSG_PBMTOJBG, command.c_str());
        return coded;
    }
    status failed = fail(coded.code, MSG_ENCODE_FAILED, n, pbm_name.path.c_str(), coded.text.c_str());
    // fail() serves as a formatter here: its text is appended and its code dropped.
    failed.text += fail(coded.code, MSG_PBMTOJBG, command.c_str()).text;
    return failed;
}

}  // namespace

std::string pbmtojbg_command(source_size size, const spool_file& pbm, const spool_file& jbg) {
    char command[512] = {};
    std::snprintf(command, sizeof command, "pbmtojbg -q -x %d -y %d -r -s 128 -o 0 -p 8 -m 0 %s %s", size.width,
                  size.height, pbm.path.c_str(), jbg.path.c_str());
    return command;
}

status pbmtojbg(const page_encoder& encoder, int n, const spool_file& pbm_name, const spool_file& jbg_name,
                coder_buffers& buffers) {
    // The inner block ends before finish_coding, so the input file is closed by the time the
    // output is created.
    status coded;
    {
        unique_fd input = encoder.spool->open_read(pbm_name);
        bitmap_view image;
        std::string error;
        if (!input) {
            coded = fail(fault::file, "its PBM spool file can't be opened: %s", std::strerror(errno));
        } else if (!read_whole_file(input.get(), buffers.pbm, error) || !parse_pbm(buffers.pbm, image, error)) {
            coded = {fault::file, error};
        } else {
            coded = code_image(encoder, image, buffers.coded);
        }
    }
    return finish_coding(encoder, n, pbm_name, jbg_name, std::move(coded), buffers);
}

// The bound is inclusive: 2147483647 bytes fit, 2147483648 don't. A negative size would pass, so
// read_jbg deals with ftell's -1 first.
status fits_page_record(int n, std::int64_t size) {
    if (size <= 0x7fffffffLL) return {};
    return fail(fault::refused, MSG_JBG_TOO_LARGE, n, static_cast<long long>(size));
}

status read_jbg(const log_target& log, const spool_directory& spool, const spool_file& name, int n, page_kind kind,
                jbig_page& out) {
    const read_texts& texts = texts_for(kind);
    unique_fd fd = spool.open_read(name);
    unique_file file(fd ? fdopen(fd.get(), "rb") : nullptr);
    if (!file) return fail(fault::file, MSG_JBG_OPEN_FAILED, n, name.path.c_str(), std::strerror(errno));
    fd.release();  // the stream owns it now
    // Only a regular file has a size to measure: a directory or a device
    // in its place can be opened, but what fseek and ftell tell of it
    // differs from one file system to another.
    struct stat st {};
    const bool measured = fstat(fileno(file.get()), &st) == 0;
    if (!measured || !S_ISREG(st.st_mode))
        return fail(fault::file, MSG_JBG_NOT_A_FILE, n, name.path.c_str(),
                    measured ? "not a regular file" : std::strerror(errno));
    errno = 0;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        // Saved before logging, which may change errno.
        const int error = errno;
        log.line(texts.seek_end_failed, n);
        return position_failed(n, name, error);
    }
    static_assert(sizeof(long) == sizeof(std::int64_t), "sizes are logged with %ld");
    const std::int64_t size = std::ftell(file.get());
    // Logged before the check, so a failed ftell shows as size -1, followed by its own line.
    log.line(texts.size, n, static_cast<long>(size));
    if (size == -1) {
        const int error = errno;
        log.line(texts.ftell_failed, n);
        return position_failed(n, name, error);
    }
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        const int error = errno;
        log.line(texts.seek_begin_failed, n);
        return position_failed(n, name, error);
    }
    // Comes before the allocation, so an oversized file never claims its memory.
    if (status fits = fits_page_record(n, size); !fits) return fits;
    // Emptied first, so that growing the vector doesn't copy the previous page's bytes.
    out.data.clear();
    if (!try_resize(out.data, static_cast<std::size_t>(size)))
        return fail(fault::no_memory, MSG_PAGE_NO_MEMORY, n, static_cast<unsigned long long>(size), "JBIG data");
    out.size = size;
    // An empty file passes, as zero bytes are asked for and delivered. On a short count, ferror
    // tells a read error from an early end of file. `out` is already changed by then, so it is
    // valid only when the status is good.
    if (std::fread(out.data.data(), 1, static_cast<std::size_t>(size), file.get()) != static_cast<std::size_t>(size))
        return fail(fault::file, MSG_JBG_READ_FAILED, n, name.path.c_str(),
                    std::ferror(file.get()) ? std::strerror(errno) : "the file is shorter than measured");
    return {};
}

// Reading starts after pbmtojbg has closed the JBIG file, so the stream gets the bytes that are in
// the spool.
status encode_page(const page_encoder& encoder, int n, page_kind kind, coder_buffers& buffers, jbig_page& out) {
    const spool_file pbm_name = encoder.spool->pbm_file(encoder.job_id, n);
    const spool_file jbg_name = encoder.spool->jbg_file(encoder.job_id, n);
    if (status coded = pbmtojbg(encoder, n, pbm_name, jbg_name, buffers); !coded) return coded;
    return read_jbg(*encoder.log, *encoder.spool, jbg_name, n, kind, out);
}

status encode_captured(const page_encoder& encoder, int n, page_kind kind, const bitmap_view& page,
                       stripe_coding& coding, const status& early_start, coder_buffers& buffers, jbig_page& out) {
    const spool_file pbm_name = encoder.spool->pbm_file(encoder.job_id, n);
    const spool_file jbg_name = encoder.spool->jbg_file(encoder.job_id, n);
    status coded = early_start;
    // With an early start, `page` is not used here: the rows given to that start are the ones
    // coded. A failed early start skips both start and finish, and its cause goes on to
    // finish_coding.
    if (coded && !coding.started()) coded = coding.start(page, encoder.pool);
    if (coded) coded = coding.finish(buffers.coded);
    if (status written = finish_coding(encoder, n, pbm_name, jbg_name, std::move(coded), buffers); !written)
        return written;
    return read_jbg(*encoder.log, *encoder.spool, jbg_name, n, kind, out);
}

}  // namespace zovozezuv
