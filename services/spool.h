// The spool directory: every page passes through a PBM file and a JBIG
// file in one private directory. Each job holds a lock for its job number
// for its whole life, so that a job's start removes only what finished or
// crashed jobs left, never the files of a job that is still running.
#pragma once

#include <string>

#include "services/holders.h"

namespace zovozezuv {

inline constexpr char spool_dir_path[] = "/tmp/marisdal/";
// Holds one byte-range lock per running job number.
inline constexpr char spool_lock_name[] = ".lock";

// Creates every missing directory along `path` with mode 0755. Returns 0
// when `path` then names a directory, 1 otherwise.
int mkdirs(const char* path);

// A spool file: its name in the spool directory, and its whole path as
// the log shows it.
struct spool_file {
    std::string name;  // "57_1_gs.pbm"
    std::string path;  // "/tmp/marisdal/57_1_gs.pbm"
};

// The opened spool directory of one job. Files are made and opened
// relative to the directory as it was opened, so a path swapped for a
// link later is never followed.
class spool_directory {
public:
    spool_directory() = default;
    spool_directory(unique_fd dir, unique_fd lock, std::string path)
        : dir_(std::move(dir)), lock_(std::move(lock)), path_(std::move(path)) {}

    int fd() const { return dir_.get(); }
    const std::string& path() const { return path_; }
    bool is_open() const { return static_cast<bool>(dir_); }

    // The PBM and JBIG spool files of page `page` of job `job_id`:
    // "57_1_gs.pbm" and "57-1.jbg".
    spool_file pbm_file(int job_id, int page) const;
    spool_file jbg_file(int job_id, int page) const;

    // Files are created with mode 0600, relative to the directory, and
    // never through a symbolic link.
    unique_fd create(const spool_file& file) const;
    unique_fd open_read(const spool_file& file) const;
    bool exists(const spool_file& file) const;

private:
    unique_fd dir_;
    unique_fd lock_;
    std::string path_;
};

// Makes the spool directory at `path` (default: the filter's) ready for
// job `job_id`: creates it with mode 0700 if missing, refuses anything
// that is not a directory of the filter's own user, waits while another
// process holds the same job number, and removes the files of every job
// number that no running process holds. On failure logs an "ERROR: " line
// and returns false.
[[nodiscard]] bool reset_spool_directory(int job_id, spool_directory& out,
                                         const std::string& path = spool_dir_path);

}  // namespace zovozezuv
