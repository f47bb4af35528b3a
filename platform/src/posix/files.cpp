/*
 * Implements POSIX file operations: metadata through stat, folder listings, private folders,
 * no-replace renames, bounded reads, and atomic or create-only writes. Both kinds of write first
 * put the data in a uniquely named temp file beside the target and fsync it. write_file_atomic
 * then renames the temp over the target, and write_file_new moves it only where nothing exists;
 * both then fsync the folder. Failures carry an errno turned into a FileError by from_code.
 * InputFile and OutputFile keep their descriptor as a number, which is handed to UniqueFd whenever
 * it must be closed.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../files_common.hpp"
#include "../temp_names.hpp"
#include "unique_fd.hpp"

namespace platform {
namespace {

// This is the GNU strerror_r, which returns a pointer that may be a static string rather than buf;
// when it returns null, the text falls back to the number.
std::string errno_text(int e) {
    char buf[256];
    const char* s = ::strerror_r(e, buf, sizeof buf);
    return s ? std::string(s) : std::string("error ") + std::to_string(e);
}

std::unexpected<FileError> fail(int e) { return std::unexpected(FileError::from_code(e)); }

// The folder holding `path` as the system names it: "." for a bare name, "/" at the root.
std::string parent_of(const std::string& path) {
    // For example, "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

FileInfo info_of(const struct stat& st) {
    FileInfo i;
    if (S_ISREG(st.st_mode))
        i.kind = FileKind::Regular;
    else if (S_ISDIR(st.st_mode))
        i.kind = FileKind::Directory;
    else if (S_ISLNK(st.st_mode))
        i.kind = FileKind::Symlink;
    else
        i.kind = FileKind::Other;
    // A size of zero or less is stored as 0, so the unsigned field cannot wrap.
    i.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Keeps the permission bits along with setuid, setgid and sticky, and drops the file-type
    // bits.
    i.permissions = static_cast<unsigned>(st.st_mode & 07777);
    // Compared with the effective user id, the one the system uses for access checks.
    i.owned_by_user = st.st_uid == ::geteuid();
    // Device and inode together identify a file across paths; two hard links to one file give
    // equal ids.
    i.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return i;
}

// Writes all of `data` to `fd`; 0 or the errno of the failure.
int write_fd(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t n = data.size();
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes no bytes is reported as EIO rather than retried forever.
        if (w == 0) return EIO;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// Reads `fd` to its end into `out`, at most `max_bytes` in all; 0, EFBIG past the limit, or the errno.
int read_fd(int fd, std::string& out, std::size_t max_bytes) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // Compares n with the room left instead of adding it to the size, so nothing can
            // overflow. With max_bytes 32, 30 bytes held and 5 read, the result is EFBIG and
            // nothing is appended.
            if (static_cast<std::size_t>(n) > max_bytes - out.size()) return EFBIG;
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        return errno;
    }
}

// Writes `data` to a fresh temp file beside `path` (`<path>.tmp-<16 hex digits>`, mode `mode` whatever the
// umask) and makes it durable. 0 with the temp's name in `tmp`, or the errno of the failure (no temp left).
int write_temp_beside(const std::string& path, std::string_view data, mode_t mode, std::string& tmp) {
    int fd = -1;
    // Up to 100 names are tried. Only a name clash (EEXIST) moves on to the next try; any other
    // open failure ends the call at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        unsigned long long r = 0;
        int rfd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (rfd >= 0) {
            // A short read from /dev/urandom leaves r at zero, and the name then rests on the pid
            // and the attempt number alone.
            if (::read(rfd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = 0;
            ::close(rfd);
        }
        // The pid goes in the upper 32 bits and the attempt in the low bits, so successive tries
        // differ even without random bytes.
        r ^= static_cast<unsigned long long>(::getpid()) << 32 ^ static_cast<unsigned long long>(attempt);
        tmp = path + temp_names::suffix(r);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    // All 100 names were taken.
    if (fd < 0) return EEXIST;

    // Closes the temp if it is still open and unlinks it, so a failed write leaves no temp behind.
    auto failed = [&](int e) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    // The mode given to open is reduced by the umask; fchmod then sets it exactly.
    if (::fchmod(fd, mode) != 0) return failed(errno);
    if (int e = write_fd(fd, data)) return failed(e);
    // The data is made durable before any rename points the real name at it.
    if (::fsync(fd) != 0) return failed(errno);
    if (::close(fd) != 0) {
        // fd is set to -1 first so that failed does not close it a second time.
        fd = -1;
        return failed(errno);
    }
    return 0;
}

// An fsync on the folder makes a rename inside it durable.
void sync_dir(const std::string& dir) {
    const detail::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the rename is done; some file systems refuse fsync on folders.
    if (dfd.valid()) ::fsync(dfd.get());
}

}  // namespace

// step is left empty here; write_file_atomic fills it in for the rename stage.
FileError FileError::from_code(int code) { return FileError{code, errno_text(code), {}}; }

std::expected<FileInfo, FileError> file_info(const std::string& path) {
    struct stat st {};
    // stat follows symlinks, so kind is never Symlink here; link_info uses lstat and reports the
    // link itself.
    if (::stat(path.c_str(), &st) != 0) return fail(errno);
    return info_of(st);
}

std::expected<FileInfo, FileError> link_info(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(errno);
    return info_of(st);
}

std::expected<std::string, FileError> canonical_path(const std::string& path) {
    if (path.empty()) return fail(ENOENT);
    // With a null buffer, realpath allocates the result with malloc, and it is freed once copied.
    // An empty path was already refused as ENOENT.
    char* full = ::realpath(path.c_str(), nullptr);
    if (full == nullptr) return fail(errno);
    std::string out(full);
    std::free(full);
    return out;
}

std::expected<std::vector<std::string>, FileError> dir_entries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail(errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only a changed errno tells the two
    // apart, so errno is cleared before each call.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int e = errno;
    ::closedir(d);
    if (e != 0) return fail(e);
    return names;
}

// access tests X_OK against the real user id.
bool is_executable(const std::string& path) { return is_regular_file(path) && ::access(path.c_str(), X_OK) == 0; }

bool is_private_dir(const std::string& path) {
    auto i = link_info(path);
    // link_info uses lstat, so a symlink to a private folder does not count. The folder must
    // belong to this user and have no group or other bits: 0700 passes, 0750 fails.
    return i && i->kind == FileKind::Directory && i->owned_by_user && (i->permissions & 077) == 0;
}

std::expected<void, FileError> make_private_dir(const std::string& dir) {
    if (dir.empty()) return fail(ENOENT);
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Create each missing component; parents get the usual 0755 (less umask), the last one 0700.
    std::size_t pos = 0;
    while (true) {
        // The search starts one past pos, so a leading '/' is skipped. "/a/b" yields "/a", then
        // "/a/b" as the last part; "a/b" yields "a", then "a/b".
        pos = path.find('/', pos + 1);
        std::string part = pos == std::string::npos ? path : path.substr(0, pos);
        bool last = pos == std::string::npos;
        if (!part.empty() && part != "/") {
            // EEXIST is accepted only when a folder already stands there; a file in the way gives
            // ENOTDIR.
            if (::mkdir(part.c_str(), last ? 0700 : 0755) != 0) {
                int e = errno;
                struct stat st;
                if (e != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                    return fail(e == EEXIST ? ENOTDIR : e);
            }
        }
        if (last) break;
    }
    // The last folder ends at 0700 even when it already existed with other bits or the umask
    // narrowed mkdir's mode.
    if (::chmod(path.c_str(), 0700) != 0) return fail(errno);
    return {};
}

std::expected<void, FileError> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return fail(errno);
    return {};
}

std::expected<void, FileError> rename_noreplace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the rename fail with EEXIST, rather than replace, when to already
    // exists.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int e = errno;
    // These errors mean the kernel or file system lacks the flag, so a fallback follows.
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return fail(e);
    // No no-replace rename on this file system: a hard link never replaces (files only); else check, then
    // rename.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) {
        // link fails with EEXIST when to already exists; on success the old name is removed,
        // leaving only to.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return {};
        }
        if (errno == EEXIST) return fail(EEXIST);
    }
    // Folders, and files that link could not handle, fall back to checking that to is absent and
    // then doing a plain rename.
    if (::lstat(to.c_str(), &st) == 0) return fail(EEXIST);
    if (errno != ENOENT) return fail(errno);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
    return {};
}

std::expected<std::string, FileError> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    InputFile in;
    in.native_ = fd;
    // The descriptor goes to an InputFile, whose read_all reads to the end with no size limit.
    return in.read_all();
}

std::expected<std::string, ReadFailure> read_regular_file(const std::string& path, std::size_t max_bytes) {
    using Kind = ReadFailure::Kind;
    auto failure = [](Kind k, int e = 0) {
        return std::unexpected(ReadFailure{k, e ? FileError::from_code(e) : FileError{}});
    };
    // Looked at before anything is opened: opening a FIFO waits for a writer, and opening a device may
    // have effects of its own.
    struct stat st {};
    // lstat is used, so a symlink counts as NotRegular.
    if (::lstat(path.c_str(), &st) != 0) return failure(Kind::System, errno);
    if (!S_ISREG(st.st_mode)) return failure(Kind::NotRegular);
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return failure(Kind::TooLarge);
    // Non-blocking and without following a link, in case something else took its place meanwhile.
    const detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    // O_NOFOLLOW makes a symlink fail with ELOOP, which is reported as NotRegular, just as the
    // lstat check would.
    if (!fd.valid()) return errno == ELOOP ? failure(Kind::NotRegular) : failure(Kind::System, errno);
    // The opened file is checked again, because the path may have changed between the lstat and
    // the open.
    if (::fstat(fd.get(), &st) != 0) return failure(Kind::System, errno);
    if (!S_ISREG(st.st_mode)) return failure(Kind::NotRegular);
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return failure(Kind::TooLarge);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    // A file that grows while it is read is held to the same limit.
    if (int e = read_fd(fd.get(), out, max_bytes)) return failure(e == EFBIG ? Kind::TooLarge : Kind::System, e);
    return out;
}

std::expected<void, FileError> write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
    // A path ending in '/' names a folder, so it is refused as EISDIR before any temp is made.
    if (path.empty() || path.back() == '/') return fail(EISDIR);
    std::string tmp;
    if (int e = write_temp_beside(path, data, static_cast<mode_t>(mode & 07777), tmp)) return fail(e);
    // The rename replaces the target in one step. On failure, step is set to "replace" to mark the
    // stage, and the temp is removed.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        FileError e = FileError::from_code(errno);
        e.step = "replace";
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    }
    sync_dir(parent_of(path));
    return {};
}

// Unlike write_file_atomic, this fails with EEXIST when path already exists, so when several
// writers race, the first file written stays.
std::expected<void, FileError> write_file_new(const std::string& path, std::string_view data, unsigned mode) {
    if (path.empty() || path.back() == '/') return fail(EISDIR);
    std::string tmp;
    if (int e = write_temp_beside(path, data, static_cast<mode_t>(mode & 07777), tmp)) return fail(e);
    if (auto r = rename_noreplace(tmp, path); !r) {
        ::unlink(tmp.c_str());
        return r;
    }
    sync_dir(parent_of(path));
    return {};
}

// Removes regular files beside path whose names temp_names::is_leftover matches, and returns how
// many were removed.
std::size_t remove_temp_leftovers(const std::string& path) {
    const std::string dir = parent_of(path);
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return 0;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
        ::close(dfd);
        return 0;
    }
    std::vector<std::string> found;
    // Names are collected first and removed afterwards, so the folder is not changed while it is
    // being read.
    while (const dirent* e = ::readdir(d))
        if (temp_names::is_leftover(name, e->d_name)) found.emplace_back(e->d_name);
    std::size_t removed = 0;
    for (const auto& entry : found) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW together with the S_ISREG test leaves links and folders with
        // matching names alone.
        if (::fstatat(dfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(dfd, entry.c_str(), 0) == 0)
            ++removed;
    }
    ::closedir(d);  // closes dfd too
    return removed;
}

// ---- InputFile

namespace {
// InputFile and OutputFile keep their descriptor as a number: this owns it again, leaving the number empty.
detail::UniqueFd owned(std::intptr_t& native) noexcept {
    // -1 marks the number as empty.
    return detail::UniqueFd(static_cast<int>(std::exchange(native, -1)));
}
}  // namespace

void detail::close_native_file(std::intptr_t& native) noexcept { owned(native).reset(); }

std::expected<InputFile, FileError> InputFile::open(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling terminal.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    InputFile f;
    f.native_ = fd;
    return f;
}

std::expected<FileInfo, FileError> InputFile::info() const {
    struct stat st {};
    if (::fstat(static_cast<int>(native_), &st) != 0) return fail(errno);
    return info_of(st);
}

std::expected<std::string, FileError> InputFile::read_all() {
    const int fd = static_cast<int>(native_);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    // A folder is refused as EISDIR up front.
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    std::string out;
    // Space is reserved only for regular files, the only kind whose reported size is used here.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    if (int e = read_fd(fd, out, out.max_size())) return fail(e);
    return out;
}

// ---- OutputFile

std::expected<OutputFile, FileError> OutputFile::create(const std::string& path, Mode how, unsigned mode) {
    // Mode::New adds O_EXCL, which fails when the file exists; any other mode truncates an
    // existing file. O_NOFOLLOW refuses a symlink at path.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (how == Mode::New ? O_EXCL : O_TRUNC);
    const auto perms = static_cast<mode_t>(mode & 07777);
    detail::UniqueFd fd(::open(path.c_str(), flags, perms));
    if (!fd.valid()) return fail(errno);
    // A new file gets the mode asked for, whatever the umask.
    if (how == Mode::New && ::fchmod(fd.get(), perms) != 0) {
        int e = errno;
        fd.reset();
        ::unlink(path.c_str());
        return fail(e);
    }
    OutputFile f;
    // release hands the descriptor to the OutputFile, which keeps it as a number.
    f.native_ = fd.release();
    return f;
}

std::expected<void, FileError> OutputFile::write_all(std::string_view data) {
    if (native_ < 0) return fail(EBADF);
    if (int e = write_fd(static_cast<int>(native_), data)) return fail(e);
    return {};
}

std::expected<void, FileError> OutputFile::sync_and_close() {
    // owned empties native_ first, so the file counts as closed whatever happens next, even when
    // fsync fails.
    detail::UniqueFd fd = owned(native_);
    if (!fd.valid()) return fail(EBADF);
    if (::fsync(fd.get()) != 0) return fail(errno);
    // Closed here rather than by the owner: a failing close is reported.
    if (::close(fd.release()) != 0) return fail(errno);
    return {};
}

}  // namespace platform
