#pragma once
// The process's levelled logger. Its level stays at INFO and the tool writes only debug lines, so in
// practice it prints nothing. Lines go to standard error by default, never into the report or daemon
// output on standard output.
//
// Line: "2026-02-27 16:03:21.045 [prefix ][LEVEL] [file.cpp:42] message", the level tag coloured when
// colourful output is on. Messages take printf-style formats; std::string arguments are accepted.
#include <cstdio>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/shared_mutex.hpp"

namespace devprobe::logger {

enum class LogLevel { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3, FATAL = 4 };

const char* level_name(LogLevel l);
const char* level_color(LogLevel l);

// A format text together with the place it was written (the reported caller).
struct Fmt {
    const char* text;
    std::source_location loc;
    Fmt(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
};

namespace detail {
template <class T>
decltype(auto) arg(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return v.c_str();
    } else {
        return v;
    }
}
std::string vformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace detail

class Logger {
public:
    using Sink = std::function<void(const std::string& line)>;  // receives one whole line with its "\n"

    Logger();  // level INFO, standard error, colourful, no prefix

    template <class... A>
    void Debug(Fmt f, const A&... a) {
        log(LogLevel::DEBUG, f, a...);
    }
    template <class... A>
    void Info(Fmt f, const A&... a) {
        log(LogLevel::INFO, f, a...);
    }
    template <class... A>
    void Warn(Fmt f, const A&... a) {
        log(LogLevel::WARN, f, a...);
    }
    template <class... A>
    void Error(Fmt f, const A&... a) {
        log(LogLevel::ERROR, f, a...);
    }
    // Writes its line, then ends the process as the tool's other ends do: the standard streams flushed,
    // every child process stopped (within 2 s), exit code 1.
    template <class... A>
    [[noreturn]] void Fatal(Fmt f, const A&... a) {
        log(LogLevel::FATAL, f, a...);
        end_process();
    }

    void SetColorful(bool on);
    void SetOutput(Sink sink);
    void SetPrefix(std::string prefix);
    LogLevel level() const;
    // Only tests use this; the tool's level never changes.
    void set_level_for_test(LogLevel l);

    // The formatted line (without the line break) for a message; exposed for tests.
    std::string format_line(LogLevel l, const std::string& message, const std::source_location& loc) const;

private:
    template <class... A>
    void log(LogLevel l, const Fmt& f, const A&... a) {
        {
            std::shared_lock lk(mu_);
            if (static_cast<int>(l) < static_cast<int>(level_)) return;
        }
        std::string msg;
        if constexpr (sizeof...(A) == 0) {
            msg = f.text;
        } else {
            msg = detail::vformat(f.text, detail::arg(a)...);
        }
        emit(l, msg, f.loc);
    }
    void emit(LogLevel l, const std::string& msg, const std::source_location& loc);
    [[noreturn]] static void end_process();

    LogLevel level_ = LogLevel::INFO;
    Sink output_;
    mutable platform::SharedMutex mu_;
    bool colorful_ = true;
    std::string prefix_;
};

// The shared logger, created at the first call and never destroyed.
Logger& GetLogger();

// Module-level debug entry the whole tool uses.
template <class... A>
void Debug(Fmt f, const A&... a) {
    GetLogger().Debug(f, a...);
}

}  // namespace devprobe::logger
