// The spool directory: every page passes through a PBM file and a JBIG
// file in one private directory. Each job holds a lock for its job number
// for its whole life, so that a job's start removes only what finished or
// crashed jobs left, never the files of a job that is still running. A
// page's files go as soon as its data is in memory, and whatever the job
// left goes with the job.
#pragma once

#include <string>

#include "services/cancel_flag.h"
#include "services/error.h"
#include "services/log.h"
#include "services/holders.h"

namespace zovozezuv {

inline constexpr char spool_dir_path[] = "/tmp/marisdal/";
// Holds one byte-range lock per running job number.
inline constexpr char spool_lock_name[] = ".lock";
// The name a job's own spool directory is made from (mkdtemp) when the
// shared path is held by someone else.
inline constexpr char private_spool_template[] = "marisdal-XXXXXX";

// Creates every missing directory along `path` with mode 0755. Returns 0
// when `path` then names a directory, 1 otherwise.
int mkdirs(const char* path);

// A spool file: its name in the spool directory, and its whole path as
// the log shows it.
struct spool_file {
    std::string name;  // "57_1_gs.pbm"
    std::string path;  // "/tmp/marisdal/57_1_gs.pbm"
};

// What an opened spool directory is made of.
struct spool_parts {
    unique_fd dir;
    unique_fd lock;    // the job number's lock in the shared directory
    std::string path;  // with its trailing slash
    int job_id = 0;
    // A directory of the job's own: the folder it was made in, and its
    // name there. Unset for the shared directory.
    unique_fd parent;
    std::string name;
};

// The opened spool directory of one job. Files are made and opened
// relative to the directory as it was opened, so a path swapped for a
// link later is never followed. When it is let go, the job's files go
// with it (a directory of the job's own goes whole), before its lock is
// released.
class spool_directory {
public:
    spool_directory() = default;
    explicit spool_directory(spool_parts parts) : parts_(std::move(parts)) {}
    ~spool_directory() { remove_job_files(); }
    spool_directory(spool_directory&&) noexcept = default;
    spool_directory& operator=(spool_directory&& other) noexcept;

    int fd() const { return parts_.dir.get(); }
    const std::string& path() const { return parts_.path; }
    bool is_open() const { return static_cast<bool>(parts_.dir); }
    // A directory of this job's own, not the shared spool path.
    bool is_private() const { return static_cast<bool>(parts_.parent); }

    // The PBM and JBIG spool files of page `page` of job `job_id`:
    // "57_1_gs.pbm" and "57-1.jbg".
    spool_file pbm_file(int job_id, int page) const;
    spool_file jbg_file(int job_id, int page) const;

    // Files are created with mode 0600, relative to the directory, and
    // never through a symbolic link.
    unique_fd create(const spool_file& file) const;
    unique_fd open_read(const spool_file& file) const;
    bool exists(const spool_file& file) const;
    // Removes the file; one that is gone already is no fault.
    void remove(const spool_file& file) const;

private:
    void remove_job_files();

    spool_parts parts_;
};

// Makes the spool directory at `path` (default: the filter's) ready for
// job `job_id`: creates it with mode 0700 if missing, waits while another
// process holds the same job number, and removes the files of every job
// number that no running process holds. When anything but a directory of
// the filter's own user holds the path, the job spools in a directory of
// its own made under TMPDIR (an absolute path to a directory) or /tmp,
// after one "WARNING: " line naming the path. The wait for the job number
// ends when `cancel` is set: fault::cancelled then, after a "DEBUG: "
// line. A failure's text is its "ERROR: " line. The warning and the
// waiting lines go to `log`.
status reset_spool_directory(const log_target& log, int job_id, spool_directory& out,
                             const std::string& path = spool_dir_path, const cancel_flag* cancel = nullptr);

}  // namespace zovozezuv
