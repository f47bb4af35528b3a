#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace platform {

// The user's home: $HOME when set and absolute, else the password database. nullopt when neither.
std::optional<std::string> home_dir();
// Per-user application data: $XDG_DATA_HOME when absolute, else <home>/.local/share.
std::optional<std::string> local_app_data();
// The folder of the running executable (/proc/self/exe).
std::optional<std::string> program_dir();
// Full path of the running executable.
std::optional<std::string> program_path();
// The shared temporary folder ($TMPDIR when absolute, else /tmp).
std::string temp_dir();

// Build-target constants: the suffix of executables ("" here), the OS and architecture names used in
// folder names and reports ("linux", "amd64").
const char* exe_suffix();
const char* target_os();
const char* target_arch();

// Creates `dir` (and its parents) and makes the last component private (0700). False with errno set on
// failure.
bool make_private_dir(const std::string& dir);
// Writes `data` atomically: temp file in the same folder (mode `mode`), fsync, rename. Returns the
// system's reason on failure.
std::optional<std::string> write_file_atomic(const std::string& path, const std::string& data, unsigned mode = 0600);
// Reads a whole file; nullopt with errno set on failure.
std::optional<std::string> read_file(const std::string& path);

// Why read_regular_file gave up: a system error (its errno), something other than a regular file at the
// path (a folder, FIFO, socket, device or symbolic link), or a file longer than the limit.
struct ReadFailure {
    enum class Kind { System, NotRegular, TooLarge };
    Kind kind = Kind::System;
    int error = 0;  // the errno of a System failure
};
// Reads a whole state file: only a regular file of at most `max_bytes` bytes, without following a final
// symbolic link. Nothing else is ever opened, so a FIFO or device at the path cannot block the caller, and
// a huge file is refused before it is read.
std::expected<std::string, ReadFailure> read_regular_file(const std::string& path, std::size_t max_bytes);

// Renames `from` to `to` only when nothing exists at `to` (EEXIST otherwise). 0, or the errno of the
// failure. Atomic where the file system supports it; elsewhere a check and a rename, so callers that race
// with each other serialise themselves.
int rename_noreplace(const std::string& from, const std::string& to);
// Writes a new file like write_file_atomic (fresh temp name, fsync, then publish), but never replaces one:
// EEXIST when something exists at `path` already (its content is kept). 0, or the errno of the failure.
int write_file_new(const std::string& path, const std::string& data, unsigned mode = 0600);
// Removes the leftovers of writes of `path` that never finished (the writer was killed): regular files in
// its folder named `<name>.tmp-<16 hex digits>` (the temp names of write_file_atomic and write_file_new)
// or `<name>.tmp.<digits>` (the per-process temp names of earlier builds). Only call this while holding
// the lock that every writer of `path` holds. Returns how many were removed.
std::size_t remove_temp_leftovers(const std::string& path);

// An exclusive advisory lock across processes on a lock file, dropped when the holder ends (or is killed).
// take() opens the file for writing, creating it (0600) when missing. Where it cannot be opened for writing
// (a read-only file system, an immutable folder, no permission) the lock is taken on a descriptor opened
// for reading; where it does not exist and cannot be created, no lock is taken: nothing can then be
// written to the folder, so there is nothing to serialise. writable() tells whether the file opened for
// writing.
class LockFile {
public:
    LockFile() = default;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();
    // 0 once held; ETIMEDOUT when another holder kept it past `deadline`; else the errno of the failure.
    int take(const std::string& path, std::chrono::steady_clock::time_point deadline);
    bool writable() const { return writable_; }

private:
    int fd_ = -1;
    bool writable_ = false;
};

}  // namespace platform
