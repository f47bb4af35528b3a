// The child the process tests start, on every system: its arguments are steps, done in order.
//   out TEXT / err TEXT        write TEXT to stdout / stderr
//   fill-out N C / fill-err N C  write N bytes C
//   cat                        copy stdin to stdout up to its end
//   exit N                     return N from main (decimal, negative or 0x… hex: on Windows a system status
//                              such as 0xC0000135 ends the process as the loader would)
//   empty-out                  a write of no bytes to stdout
//   raise N                    raise signal N (std::raise)
//   sleep MS                   sleep MS milliseconds
//   grandchild                 start a copy of this program that sleeps 60 s, in this one's group; print its pid
//   args REST...               print each of the remaining arguments on a line of its own
//   argv0                      print the program name as it was given
//   env NAME                   print the variable's value, or "(unset)"
//   cwd                        print the working folder
//   mark PATH                  write "done" to PATH (through a rename, so it appears whole)
//   start                      the programs' start-up call (platform::start_program)
//   exit-now N                 end through platform::exit_now(N)
//   terminate N                end at once with code N, past every exit path of the platform layer
//   fault                      crash with an access violation (Linux: a segmentation fault)
//   debug-break                an unhandled breakpoint (Windows: DebugBreak; Linux: SIGTRAP)
//   raise-exception CODE       Windows: raise the exception CODE (0x… hex) and leave it unhandled
//   abort                      std::abort()
//   throw                      throw an exception nothing catches (std::terminate, then abort)
//   error-mode                 print the process's error mode (Windows; "0" elsewhere)
//   http URL                   make one GET request to URL, ignoring its outcome
//   load NAME                  load the library NAME the system's ordinary way (Windows: LoadLibraryW)
// Started under the name `where` (a copy of it, as the system's program search would find it), it plays
// that system program instead: it prints the file CHILD_TOOL_WHERE_FILE names and exits with
// CHILD_TOOL_WHERE_EXIT.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/arguments.hpp"
#include "platform/exit.hpp"
#include "platform/fd.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

void put(platform::Fd fd, const std::string& s) {
    if (!platform::write_all(fd, s)) std::exit(120);
}

#if defined(_WIN32)
// Left unhandled, an exception ends the process with the exception's code as its status. Wine first starts
// its debugger for it, whatever the error mode says, which takes seconds: this last filter ends the process
// at once, as the system does with no debugger.
LONG WINAPI end_with_the_exception(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }
#endif

int usage(const std::string& what) {
    put(platform::Fd::standard_error(), "child_tool: bad step " + what + "\n");
    return 121;
}

}  // namespace

int main(int argc, char** argv) {
    const platform::Fd out = platform::Fd::standard_output(), err = platform::Fd::standard_error();
    const std::vector<std::string> texts = platform::arguments(argc, argv);  // argv[1..] as UTF-8
    if (std::filesystem::path(argv[0]).stem() == "where") {
        const char* file = std::getenv("CHILD_TOOL_WHERE_FILE");
        const char* code = std::getenv("CHILD_TOOL_WHERE_EXIT");
        std::ifstream in(file ? file : "", std::ios::binary);
        put(out, std::string(std::istreambuf_iterator<char>(in), {}));
        return code ? std::atoi(code) : 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const bool has1 = i + 1 < argc, has2 = i + 2 < argc;
        if ((step == "out" || step == "err") && has1) {
            put(step == "out" ? out : err, argv[++i]);
        } else if ((step == "fill-out" || step == "fill-err") && has2) {
            const std::string chunk(std::strtoul(argv[i + 1], nullptr, 10), argv[i + 2][0]);
            put(step == "fill-out" ? out : err, chunk);
            i += 2;
        } else if (step == "cat") {
            char buf[65536];
            for (;;) {
                auto n = platform::read_some(platform::Fd::standard_input(), buf, sizeof buf);
                if (!n || *n == 0) break;
                put(out, std::string(buf, *n));
            }
        } else if (step == "exit" && has1) {
            const auto code = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
#if defined(_WIN32)
            // A status of error severity as the system ends a process (a return runs exit()); any other,
            // -1 included, is returned from main.
            if ((code & 0xF0000000u) == 0xC0000000u) ExitProcess(code);
#endif
            return static_cast<int>(code);
        } else if (step == "empty-out") {
#if defined(_WIN32)
            DWORD written = 0;
            if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr)) return 124;
#else
            if (::write(1, "", 0) != 0) return 124;
#endif
        } else if (step == "raise" && has1) {
            std::raise(std::atoi(argv[++i]));
        } else if (step == "sleep" && has1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[++i])));
        } else if (step == "grandchild") {
            platform::ProcessSpec spec;
            spec.program = argv[0];
            spec.args = {"sleep", "60000"};
            std::string error;
            auto child = platform::Child::spawn(
                spec, {.pipe_stdin = false, .pipe_stdout = false, .new_process_group = false}, error);
            if (!child) {
                put(err, "child_tool: grandchild: " + error + "\n");
                return 122;
            }
            put(out, std::to_string(child->pid()) + "\n");
            (void)child.release();  // lives as long as this process
        } else if (step == "args") {
            for (++i; i < argc; ++i) put(out, texts[static_cast<std::size_t>(i - 1)] + "\n");
        } else if (step == "argv0") {
            put(out, std::string(argv[0]) + "\n");
        } else if (step == "env" && has1) {
            const char* v = std::getenv(argv[++i]);
            put(out, std::string(v ? v : "(unset)") + "\n");
        } else if (step == "cwd") {
            put(out, std::filesystem::current_path().string() + "\n");
        } else if (step == "mark" && has1) {
            const std::string path = argv[++i];
            std::ofstream(path + ".tmp", std::ios::binary) << "done";
            std::error_code ec;
            std::filesystem::rename(path + ".tmp", path, ec);
            if (ec) return 123;
        } else if (step == "start") {
            platform::start_program();
        } else if (step == "exit-now" && has1) {
            platform::exit_now(std::atoi(argv[++i]));
        } else if (step == "terminate" && has1) {
#if defined(_WIN32)
            ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(std::atoi(argv[++i])));
#else
            ::_exit(std::atoi(argv[++i]));
#endif
        } else if (step == "abort") {
            std::abort();
        } else if (step == "throw") {
            throw std::runtime_error("child_tool: thrown on purpose");
        } else if (step == "fault") {
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        } else if (step == "debug-break") {
#if defined(_WIN32)
            ::SetUnhandledExceptionFilter(end_with_the_exception);
            ::DebugBreak();
#else
            std::signal(SIGTRAP, SIG_DFL);
            std::raise(SIGTRAP);
#endif
        } else if (step == "raise-exception" && has1) {
#if defined(_WIN32)
            ::SetUnhandledExceptionFilter(end_with_the_exception);
            ::RaiseException(static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 0)), EXCEPTION_NONCONTINUABLE, 0,
                             nullptr);
#else
            return usage(step);
#endif
        } else if (step == "error-mode") {
#if defined(_WIN32)
            put(out, std::to_string(::GetErrorMode()) + "\n");
#else
            put(out, "0\n");
#endif
        } else if (step == "http" && has1) {
            platform::http::Request request;
            request.url = argv[++i];
            request.timeout = std::chrono::seconds(5);
            request.connect_timeout = std::chrono::seconds(5);
            (void)platform::http::perform(request);
        } else if (step == "load" && has1) {
#if defined(_WIN32)
            (void)::LoadLibraryW(std::filesystem::u8path(argv[++i]).wstring().c_str());
#else
            (void)::dlopen(argv[++i], RTLD_NOW);
#endif
        } else {
            return usage(step);
        }
    }
    return 0;
}
