// Test probe, preloaded (LD_PRELOAD) into the real `brindova`: wraps the environment writers of the C
// library and appends one line per call to the file named by SHELL_SETENV_PROBE_LOG:
//   <program> <function> <variable> threads=<threads of the process at that moment> [present=0|1]
// (present: unsetenv only, whether the variable was there to remove).
// (<program>: the short name of the running program, as child processes inherit the preload too).
// The thread count comes from /proc/self/task. The real function runs afterwards in every case.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int g_log = -1;

__attribute__((constructor)) void open_log() {
    const char* path = std::getenv("SHELL_SETENV_PROBE_LOG");
    if (path && *path) g_log = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

int thread_count() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

void record(const char* fn, const char* name, std::size_t name_len, const char* extra = "") {
    if (g_log < 0) return;
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s %s %.*s threads=%d%s\n", program_invocation_short_name, fn,
                          static_cast<int>(name_len > 256 ? 256 : name_len), name ? name : "", thread_count(), extra);
    if (n > 0) (void)!::write(g_log, line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
}

template <typename Fn>
Fn next(const char* symbol) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

int setenv(const char* name, const char* value, int overwrite) {
    static auto real = next<int (*)(const char*, const char*, int)>("setenv");
    record("setenv", name, std::strlen(name));
    return real(name, value, overwrite);
}

int unsetenv(const char* name) {
    static auto real = next<int (*)(const char*)>("unsetenv");
    record("unsetenv", name, std::strlen(name), std::getenv(name) ? " present=1" : " present=0");
    return real(name);
}

int putenv(char* string) {
    static auto real = next<int (*)(char*)>("putenv");
    const char* eq = std::strchr(string, '=');
    record("putenv", string, eq ? static_cast<std::size_t>(eq - string) : std::strlen(string));
    return real(string);
}

int clearenv() {
    static auto real = next<int (*)()>("clearenv");
    record("clearenv", "", 0);
    return real();
}

}  // extern "C"
