// Test helper: runs a program in a private mount namespace in which one folder is hidden under an empty
// tmpfs (as if that folder had been renamed away), without touching the folder for anyone else.
//   shell_hide_run <folder> <program> [args...]
// Exit 77 when the namespace or the mount is not permitted here.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: shell_hide_run <folder> <program> [args...]\n");
        return 2;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", argv[1], "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
        std::fprintf(stderr, "shell_hide_run: cannot hide %s: %s\n", argv[1], std::strerror(errno));
        return 77;
    }
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "shell_hide_run: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
