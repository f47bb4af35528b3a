// Children of this process on Linux: found in /proc (every process whose parent we are). Every child
// started through process.hpp leads its own process group, so killing the group ends what it started.
#include "platform/children.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace platform {
namespace {

std::set<pid_t> child_pids() {
    std::set<pid_t> out;
    const pid_t self = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || !end || *end != '\0') continue;
        // A child that has just ended fails the read (ESRCH): it is left out.
        const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat").value_or("");
        // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == self) out.insert(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

void kill_with_group(pid_t p) {
    ::kill(-p, SIGKILL);  // a child that leads its own group
    ::kill(p, SIGKILL);
}

}  // namespace

void kill_child_processes() {
    for (pid_t p : child_pids()) kill_with_group(p);
}

void stop_child_processes(std::chrono::steady_clock::time_point until) {
    for (pid_t p : child_pids()) {
        kill_with_group(p);
        for (;;) {
            int st = 0;
            const pid_t w = ::waitpid(p, &st, WNOHANG);
            if (w == p || (w < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

}  // namespace platform
