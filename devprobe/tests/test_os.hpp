#pragma once
// What the device tests need from the operating system beyond the platform library and the test-support
// library: FIFOs, PATH entries, path comparison, pipes between threads of the test, bounded waits on a
// pipe, the environment that points the tool at a private home, and the processes still running from
// a folder. One implementation per system in test_os.cpp.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "testing/env.hpp"
#include "testing/temp_dir.hpp"

namespace devprobe::testos {

// Makes a FIFO at `path` (POSIX systems; false where there are none).
bool make_fifo(const std::string& path);

// Sets / removes a variable of this process's environment (both the system's and the C runtime's view).
using test_support::set_env;
using test_support::unset_env;

// The separator of PATH entries and a folder written the way PATH entries are on this system.
char path_list_separator();
std::string path_entry(const std::string& folder);

// Two names of one path as this system compares them (Windows: either separator, any letter case).
bool same_path(const std::string& a, const std::string& b);

// The variables that point the tool at a private home (HOME; on Windows also the Profile and
// LocalAppData variables), each with `home`.
std::vector<std::pair<std::string, std::string>> home_env(const std::string& home);

// An anonymous pipe owned by the test; both ends closed when it goes.
struct Pipe {
    // `size`: the pipe's buffer where the system lets the creator choose it (0: the default).
    explicit Pipe(std::size_t size = 0);
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return r.valid() && w.valid(); }
    void close_read();
    void close_write();
    // Writes to the write end until it is full, without blocking; returns how many bytes went in.
    std::size_t fill();
    platform::Fd r, w;
};

// Waits until a read from `fd` would not block (data, end of input or an error); false after `timeout`.
bool wait_readable(platform::Fd fd, std::chrono::milliseconds timeout);
// Appends what can be read from `fd` now, without blocking; false at the end of input or on an error.
bool read_available(platform::Fd fd, std::string& out);

// How many running processes carry `value` in the environment variable `name` (Linux) or run a program
// file inside `folder` (Windows, where another process's environment cannot be read). Callers give both.
int processes_with(const std::string& name, const std::string& value, const std::string& folder);

}  // namespace devprobe::testos
