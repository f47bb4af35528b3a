/*
 * Linux file and path helpers. They find the home, data and temp folders and the running program,
 * create a private folder, rename without replacing, take an advisory lock and read files.
 * Whole-file writes go through write_temp_beside, which creates, fills and fsyncs `<path>.tmp-<16
 * hex>`. write_file_atomic then renames that temp over the target, while write_file_new renames it
 * only where nothing exists yet. sync_dir afterwards makes the rename durable, and
 * remove_temp_leftovers deletes temps of that form (and `<name>.tmp.<digits>`) that such writes
 * left behind. Failures come back as errno values, as strerror texts, or as nullopt with errno
 * set.
 */
#include "platform/paths.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string errno_text(int e) {
    char buf[256];
    // The GNU strerror_r returns a pointer to the text, which may be in buf or a static string, so
    // the answer is taken from `s`, not from buf.
    const char* s = ::strerror_r(e, buf, sizeof buf);
    return s ? std::string(s) : std::string("error ") + std::to_string(e);
}

std::optional<std::string> absolute_env(const char* name) {
    const char* v = ::getenv(name);
    // Unset, empty or relative values count as absent, so callers fall back to their other
    // sources.
    if (v == nullptr || v[0] != '/') return std::nullopt;
    return std::string(v);
}

std::string parent_of(const std::string& path) {
    // "a/b" gives "a", "/a" gives "/" and "a" gives ".", the folder a bare name lives in.
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const char* p, std::size_t n) {
    // Loops over partial writes and retries EINTR; on false, errno still holds the failing write's
    // reason.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

std::optional<std::string> home_dir() {
    if (auto h = absolute_env("HOME")) return h;
    // sysconf may answer -1 (no limit known), then 16384 bytes are used. On ERANGE the buffer
    // doubles, at most 6 tries, so from 16384 it grows to at most 512 KiB.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (int attempt = 0; attempt < 6; ++attempt) {
        struct passwd pw;
        struct passwd* res = nullptr;
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || res == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return std::nullopt;
        return std::string(pw.pw_dir);
    }
    return std::nullopt;
}

std::optional<std::string> local_app_data() {
    if (auto x = absolute_env("XDG_DATA_HOME")) return x;
    auto h = home_dir();
    if (!h) return std::nullopt;
    std::string base = *h;
    // "/home/u/" gives "/home/u/.local/share", and a home of "/" gives "/.local/share" rather than
    // "//.local/share".
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") base.clear();
    return base + "/.local/share";
}

std::optional<std::string> program_path() {
    std::vector<char> buf(4096);
    for (;;) {
        // readlink neither terminates nor reports truncation. A result that fills the whole buffer
        // may be cut short, so the buffer doubles and the read is repeated, up to 1 MiB.
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        if (buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> program_dir() {
    auto p = program_path();
    if (!p) return std::nullopt;
    return parent_of(*p);
}

std::string temp_dir() {
    if (auto t = absolute_env("TMPDIR")) {
        std::string s = *t;
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    }
    return "/tmp";
}

const char* exe_suffix() { return ""; }

const char* target_os() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "unknown";
#endif
}

const char* target_arch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

bool make_private_dir(const std::string& dir) {
    // An empty name fails with ENOENT rather than creating anything.
    if (dir.empty()) {
        errno = ENOENT;
        return false;
    }
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Create each missing component; parents get the usual 0755 (less umask), the last one 0700.
    std::size_t pos = 0;
    while (true) {
        // The search starts at pos + 1 so a leading '/' never ends a component: "/a/b" tries "/a"
        // with 0755, then "/a/b" with 0700.
        pos = path.find('/', pos + 1);
        std::string part = pos == std::string::npos ? path : path.substr(0, pos);
        bool last = pos == std::string::npos;
        if (!part.empty() && part != "/") {
            if (::mkdir(part.c_str(), last ? 0700 : 0755) != 0) {
                int e = errno;
                struct stat st;
                // An existing component is accepted only when it is a folder; an existing file
                // turns into ENOTDIR.
                if (e != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    errno = e == EEXIST ? ENOTDIR : e;
                    return false;
                }
            }
        }
        if (last) break;
    }
    // mkdir's mode is cut by the umask and an existing last folder keeps its old mode, so the
    // final mode is set explicitly here.
    if (::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

namespace {

// Writes `data` to a fresh temp file beside `path` (`<path>.tmp-<16 hex digits>`, mode `mode` whatever the
// umask) and makes it durable. 0 with the temp's name in `tmp`, or the errno of the failure (no temp left).
int write_temp_beside(const std::string& path, const std::string& data, mode_t mode, std::string& tmp) {
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        unsigned long long r = 0;
        int rfd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (rfd >= 0) {
            // A failed read of /dev/urandom leaves r at 0, and the pid and attempt number still
            // make each try's name differ.
            if (::read(rfd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = 0;
            ::close(rfd);
        }
        r ^= static_cast<unsigned long long>(::getpid()) << 32 ^ static_cast<unsigned long long>(attempt);
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", r);
        tmp = path + suffix;
        // O_EXCL makes sure a fresh file is created and never an existing one reused. EEXIST moves
        // on to the next name, and any other error is returned at once.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;

    auto fail = [&](int e) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    // open's mode was reduced by the umask; fchmod gives the exact mode. fsync comes before any
    // rename so the new name never points at unwritten data.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (!write_all(fd, data.data(), data.size())) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        // The descriptor is already released when close fails, so fd is cleared to keep `fail`
        // from closing it a second time.
        fd = -1;
        return fail(errno);
    }
    return 0;
}

void sync_dir(const std::string& dir) {
    // Syncing the folder makes the rename itself survive a crash.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);  // best effort: the rename is done; some file systems refuse fsync on folders
        ::close(dfd);
    }
}

}  // namespace

std::optional<std::string> write_file_atomic(const std::string& path, const std::string& data, unsigned mode) {
    // A path ending in '/' names a folder, never a file to write.
    if (path.empty() || path.back() == '/') return errno_text(EISDIR);
    std::string tmp;
    if (int e = write_temp_beside(path, data, static_cast<mode_t>(mode & 07777), tmp)) return errno_text(e);
    // rename replaces the target in one step, so a reader sees either the old content or the new,
    // never a mix.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return errno_text(e);
    }
    sync_dir(parent_of(path));
    return std::nullopt;
}

// Like write_file_atomic, but an existing `path` is left as it is and EEXIST is answered. Results
// are errno values, 0 on success.
int write_file_new(const std::string& path, const std::string& data, unsigned mode) {
    if (path.empty() || path.back() == '/') return EISDIR;
    std::string tmp;
    if (int e = write_temp_beside(path, data, static_cast<mode_t>(mode & 07777), tmp)) return e;
    if (int e = rename_noreplace(tmp, path)) {
        ::unlink(tmp.c_str());
        return e;
    }
    sync_dir(parent_of(path));
    return 0;
}

int rename_noreplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    // Only these three errors mean the no-replace rename is unsupported here; any other error
    // (EEXIST included) is the answer.
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
    // No no-replace rename on this file system: a hard link never replaces (files only); else check, then
    // rename.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        // link fails with EEXIST when `to` exists; on success the old name is dropped, which
        // leaves the file under `to` alone.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        if (errno == EEXIST) return EEXIST;
    }
    // Any lstat error other than "no such file" is returned as it is.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::size_t remove_temp_leftovers(const std::string& path) {
    const std::string dir = parent_of(path);
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in '/' has no file name and nothing is removed; a bare name looks in ".".
    if (name.empty()) return 0;
    auto is_leftover = [&](const std::string& entry) {
        auto tail_of = [&](const char* mark) -> std::optional<std::string> {
            const std::string head = name + mark;
            if (entry.size() <= head.size() || entry.compare(0, head.size(), head) != 0) return std::nullopt;
            return entry.substr(head.size());
        };
        if (auto t = tail_of(".tmp-"))
            return t->size() == 16 && t->find_first_not_of("0123456789abcdef") == std::string::npos;
        if (auto t = tail_of(".tmp.")) return t->find_first_not_of("0123456789") == std::string::npos;
        return false;
    };

    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
        ::close(dfd);
        return 0;
    }
    // All names are gathered before any is removed, so the folder is not changed while readdir
    // lists it.
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(d))
        if (is_leftover(e->d_name)) found.emplace_back(e->d_name);
    std::size_t removed = 0;
    for (const auto& entry : found) {
        struct stat st {};
        // Links and folders with a matching name are kept; only regular files are unlinked and
        // counted.
        if (::fstatat(dfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(dfd, entry.c_str(), 0) == 0)
            ++removed;
    }
    ::closedir(d);  // closes dfd too
    return removed;
}

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the advisory lock
}

int LockFile::take(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    // A lock already held is given up before the new one is taken.
    if (fd_ >= 0) ::close(fd_);
    writable_ = false;
    // O_NOFOLLOW refuses a link at `path`. writable_ records whether the descriptor is read-write
    // or only read.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
        writable_ = true;
    } else {
        const int e = errno;
        if (e != EROFS && e != EPERM && e != EACCES) return e;
        // An advisory lock works on a descriptor opened for reading as well.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        // When the file does not exist and cannot be created, 0 comes back with no descriptor and
        // no lock held.
        if (fd_ < 0) return errno == ENOENT ? 0 : errno;
    }
    // A deadline already passed still gets one attempt. After that the lock is retried every 10 ms
    // until it is taken or ETIMEDOUT comes back.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return errno;
        if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

std::optional<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return std::nullopt;
    }
    std::string out;
    // The size only guides the reservation; reading to end of file also covers pipes and files
    // that report size 0.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        errno = e;
        return std::nullopt;
    }
    ::close(fd);
    return out;
}

std::expected<std::string, ReadFailure> read_regular_file(const std::string& path, std::size_t max_bytes) {
    using Kind = ReadFailure::Kind;
    auto failure = [](Kind k, int e = 0) { return std::unexpected(ReadFailure{k, e}); };
    // Looked at before anything is opened: opening a FIFO waits for a writer, and opening a device may
    // have effects of its own.
    struct stat st {};
    // lstat makes a link answer NotRegular, and the size is checked before the open.
    if (::lstat(path.c_str(), &st) != 0) return failure(Kind::System, errno);
    if (!S_ISREG(st.st_mode)) return failure(Kind::NotRegular);
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return failure(Kind::TooLarge);
    // Non-blocking and without following a link, in case something else took its place meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    // ELOOP means a link took the file's place after the lstat, so the answer is NotRegular.
    if (fd < 0) return errno == ELOOP ? failure(Kind::NotRegular) : failure(Kind::System, errno);
    auto close_with = [&](ReadFailure f) {
        ::close(fd);
        return std::unexpected(f);
    };
    // The open descriptor is checked again, since the path may now name something else.
    if (::fstat(fd, &st) != 0) return close_with({Kind::System, errno});
    if (!S_ISREG(st.st_mode)) return close_with({Kind::NotRegular, 0});
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return close_with({Kind::TooLarge, 0});
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // A file that grows while it is read is held to the same limit.
            if (static_cast<std::size_t>(n) > max_bytes - out.size()) return close_with({Kind::TooLarge, 0});
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return close_with({Kind::System, errno});
    }
    ::close(fd);
    return out;
}

}  // namespace platform
