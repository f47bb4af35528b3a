// Another instance holding the login lock, for the login file's tests on both systems:
//
//   brindova_lock_holder <lock file>                      takes the lock, prints "locked\n", holds it
//                                                         until its standard input ends (or it is killed)
//   brindova_lock_holder <lock file> <ms> <from> <to>     takes the lock, prints "locked\n", waits <ms>,
//                                                         puts a copy of <from> in place of <to> (written
//                                                         whole, renamed over it), then lets go
//
// Exit code 0 when it did its part, 2 when the lock could not be taken, 3 when the copy failed.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/fd.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 5) return 64;
    platform::FileLock lock;
    if (!lock.take(argv[1], std::chrono::steady_clock::now() + std::chrono::seconds(30))) return 2;
    if (!platform::write_all(platform::Fd::standard_output(), "locked\n")) return 2;
    if (argc == 2) {
        char buf[256];
        for (;;) {
            auto n = platform::read_some(platform::Fd::standard_input(), buf, sizeof buf);
            if (!n || *n == 0) break;
        }
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    auto text = platform::read_file(argv[3]);
    if (!text || !platform::write_file_atomic(argv[4], *text)) return 3;
    return 0;
}
