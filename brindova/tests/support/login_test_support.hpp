#pragma once
// Test helpers for the login files under faults: a body run in a child process with a deadline (a read
// that would block forever fails the test instead of hanging it), a folder made read-only for one child
// process, an immutable folder, and a snapshot of a tree to show that nothing was written.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace logintest {

namespace fs = std::filesystem;

// Runs `body` in a forked child and answers the text it returned. A child that has not finished within
// `limit` is killed and answers "hung"; one that died answers "died: signal N".
inline std::string run_in_child(const std::function<std::string()>& body,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(p[0]);
        std::string out;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
        }
        const char* d = out.data();
        std::size_t n = out.size();
        while (n > 0) {
            ssize_t w = ::write(p[1], d, n);
            if (w <= 0) break;
            d += w;
            n -= static_cast<std::size_t>(w);
        }
        ::_exit(0);
    }
    ::close(p[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    bool hung = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            hung = true;
            break;
        }
        pollfd pfd{p[0], POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(p[0]);
    if (hung) ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (hung) return "hung";
    if (WIFSIGNALED(st)) return "died: signal " + std::to_string(WTERMSIG(st));
    return out;
}

namespace detail {
inline bool write_proc(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    return static_cast<bool>(f);
}
}  // namespace detail

// Call in a child process (run_in_child): gives it a view of the mounts of its own in which `dir` is
// mounted read-only, so every write below `dir` fails with EROFS, whoever the process is. Empty on
// success, else why this machine does not allow it.
inline std::string make_read_only_view(const std::string& dir) {
    if (::unshare(CLONE_NEWNS) != 0) {
        // Without the right to mount here: a user namespace of its own brings it.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        detail::write_proc("/proc/self/setgroups", "deny");
        if (!detail::write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !detail::write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "cannot map the user";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount private: ") + std::strerror(errno);
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return std::string("bind: ") + std::strerror(errno);
    // A remount keeps the flags the mount already has (a user namespace may not drop them).
    struct statvfs sv {};
    unsigned long keep = 0;
    if (::statvfs(dir.c_str(), &sv) == 0) {
        if (sv.f_flag & ST_NOSUID) keep |= MS_NOSUID;
        if (sv.f_flag & ST_NODEV) keep |= MS_NODEV;
        if (sv.f_flag & ST_NOEXEC) keep |= MS_NOEXEC;
        if (sv.f_flag & ST_NOATIME) keep |= MS_NOATIME;
        if (sv.f_flag & ST_NODIRATIME) keep |= MS_NODIRATIME;
        if (sv.f_flag & ST_RELATIME) keep |= MS_RELATIME;
    }
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | keep, nullptr) != 0)
        return std::string("remount read-only: ") + std::strerror(errno);
    return {};
}

// Makes a folder immutable (nothing can be created in it, removed from it or renamed in it, even by
// root) for its lifetime. error() is empty when that worked, else why not.
class ImmutableFolder {
public:
    explicit ImmutableFolder(const std::string& dir) : dir_(dir) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            error_ = std::string("get flags: ") + std::strerror(errno);
        } else {
            flags |= FS_IMMUTABLE_FL;
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
                error_ = std::string("set immutable: ") + std::strerror(errno);
            else
                set_ = true;
        }
        if (fd >= 0) ::close(fd);
    }
    ~ImmutableFolder() {
        if (!set_) return;
        int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;
    const std::string& error() const { return error_; }

private:
    std::string dir_;
    std::string error_;
    bool set_ = false;
};

// Every entry below `root`: its type, mode, size, modification time and (for files) bytes. Two equal
// snapshots mean nothing was created, removed, renamed or written (a folder's modification time changes
// when an entry is created in it and removed again).
inline std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        std::ostringstream s;
        s << std::oct << st.st_mode << std::dec << " " << st.st_size << " " << st.st_mtim.tv_sec << "."
          << st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode)) {
            std::ifstream f(p, std::ios::binary);
            s << " " << std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        out[fs::relative(p, root).string()] = s.str();
    };
    add(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
    return out;
}

}  // namespace logintest
