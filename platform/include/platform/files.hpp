#pragma once
// Files and folders by path: what stands at a path, private folders, whole-file reads and atomic writes,
// removing and renaming, and files written piece by piece. Every call is synchronous; failures come back
// as values carrying the system's code and text ("Permission denied") and what they mean on every system
// (ErrorCondition), never as exceptions or errno.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_condition.hpp"

namespace platform {

struct FileError {
    int code = 0;           // errno (GetLastError on Windows): for showing, never for deciding
    std::string message;    // the system's text for `code`, e.g. "No such file or directory"
    std::string_view step;  // a call of several steps that failed after its first: the step ("replace")

    // What the failure means, the same on every system.
    ErrorCondition condition() const noexcept { return condition_of(code); }
    // Nothing at the path, or a folder on the way is missing or not a folder.
    bool not_found() const noexcept {
        return condition() == ErrorCondition::NotFound || condition() == ErrorCondition::NotADirectory;
    }
    // Something exists where a new entry was to be made.
    bool already_exists() const noexcept { return condition() == ErrorCondition::Exists; }
    // The error for a system code.
    static FileError from_code(int code);
    // The error the system gives for `condition` (its usual code and text), for a failure found here.
    static FileError from_condition(ErrorCondition condition) { return from_code(system_code_for(condition)); }
};

enum class FileKind { Regular, Directory, Symlink, Other };

// What a file is on its volume (device and inode; volume serial and file index on Windows): two paths
// with the same id name one file.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileInfo {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;
    unsigned permissions = 0;    // POSIX permission bits (07777); Windows gives 0600/0700 for a private entry
    bool owned_by_user = false;  // owned by the user this process runs as (Windows: see is_private_dir)
    FileId id;
};

// What is at `path`, following a final symbolic link.
std::expected<FileInfo, FileError> file_info(const std::string& path);
// The entry at `path` itself (a symbolic link is reported as one).
std::expected<FileInfo, FileError> link_info(const std::string& path);

// The full name of what is at `path`: absolute, every symbolic link (on Windows also every junction)
// resolved, no "." or ".." left; on Windows in the system's form (C:\dir\file, or \\server\share\file
// on a share). Something must be there: not_found() otherwise.
std::expected<std::string, FileError> canonical_path(const std::string& path);
// The names of the entries in the folder `dir` (without "." and ".."), in no set order; a file at `dir`
// fails with the system's "Not a directory".
std::expected<std::vector<std::string>, FileError> dir_entries(const std::string& dir);

// Something is at `path` (a link is followed).
bool exists(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);
// A regular file this user may run.
bool is_executable(const std::string& path);
// A folder (not a link to one) that nobody but this user may enter: owned by the user with mode 0700 here;
// on Windows its access list grants nobody but the user, the system and the Administrators group, and it
// is owned by one of them (a folder made by an elevated run of the user's is private too).
bool is_private_dir(const std::string& path);

// Creates `dir` (and its parents) and makes the last component private to the user: mode 0700 here, on
// Windows a protected access list granting the user, the system and the Administrators group full control
// (inherited by what is made inside). A last component that exists is made private the same way.
std::expected<void, FileError> make_private_dir(const std::string& dir);

// Removes one file (never a folder).
std::expected<void, FileError> remove_file(const std::string& path);
// Renames `from` to `to` only when nothing exists at `to` (already_exists() otherwise). Atomic where the
// file system supports it; elsewhere a check and a rename, so callers that race serialise themselves.
std::expected<void, FileError> rename_noreplace(const std::string& from, const std::string& to);

// Reads a whole file (a folder fails with the system's "Is a directory").
std::expected<std::string, FileError> read_file(const std::string& path);

// Why read_regular_file gave up: a system error, something other than a regular file at the path (a
// folder, FIFO, socket, device or symbolic link), or a file longer than the limit.
struct ReadFailure {
    enum class Kind { System, NotRegular, TooLarge };
    Kind kind = Kind::System;
    FileError error;  // a System failure's reason
};
// Reads a whole state file: only a regular file of at most `max_bytes` bytes, without following a final
// symbolic link. Nothing else is ever opened, so a FIFO or device at the path cannot block the caller, and
// a huge file is refused before it is read.
std::expected<std::string, ReadFailure> read_regular_file(const std::string& path, std::size_t max_bytes);

// Writes `data` atomically: a fresh temp file in the same folder (`<path>.tmp-<16 hex digits>`, mode
// `mode` whatever the umask; on Windows the access its folder passes on), flushed to disk, then renamed
// over `path`. Windows replaces a file that another program holds open where that program shares delete
// access and the system has POSIX-style renames; otherwise the replace is tried again for about a second
// before it fails (step "replace"). Whatever the outcome the old file is whole and no temp file is left.
std::expected<void, FileError> write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0600);
// The same, but never replaces a file: already_exists() when something is at `path` (its content kept).
std::expected<void, FileError> write_file_new(const std::string& path, std::string_view data, unsigned mode = 0600);
// Removes the leftovers of writes of `path` that never finished (the writer was killed): regular files in
// its folder named `<name>.tmp-<16 hex digits>` (the temp names above) or `<name>.tmp.<digits>` (the
// per-process temp names of earlier builds). Only call this while holding the lock that every writer of
// `path` holds. Returns how many were removed.
std::size_t remove_temp_leftovers(const std::string& path);

// A file opened for reading. The open never waits (a FIFO or device at the path does not block it), so
// callers look at info() before reading from anything that is not a regular file.
class InputFile {
public:
    static std::expected<InputFile, FileError> open(const std::string& path);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    std::expected<FileInfo, FileError> info() const;
    // Everything from the current position to the end.
    std::expected<std::string, FileError> read_all();

private:
    friend std::expected<std::string, FileError> read_file(const std::string& path);
    InputFile() = default;
    std::intptr_t native_ = -1;
};

// A file being written, owned: closed (without flushing to disk) when destroyed.
class OutputFile {
public:
    enum class Mode {
        Truncate,  // create or empty the file
        New,       // create it; already_exists() when something is there
    };
    // Opens `path` for writing with permissions `mode` (whatever the umask for a new file); a symbolic link
    // at the path is refused rather than followed.
    static std::expected<OutputFile, FileError> create(const std::string& path, Mode how, unsigned mode = 0600);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    bool is_open() const noexcept { return native_ != -1; }
    // Writes all of `data`; on failure some of it may have been written.
    std::expected<void, FileError> write_all(std::string_view data);
    // Flushes the file to disk and closes it; the file is closed whatever the outcome.
    std::expected<void, FileError> sync_and_close();

private:
    OutputFile() = default;
    std::intptr_t native_ = -1;
};

}  // namespace platform
