/*
 * Formats and delivers the logger's lines. The header's log template drops messages below the
 * current level, formats the rest through detail::vformat and hands them to emit. emit copies the
 * sink under the shared lock, builds the line with format_line, and calls the sink only after the
 * lock is released. Setters take the unique lock and readers copy what they need under the shared
 * lock. GetLogger hands out one heap logger that is never destroyed.
 */
#include "logger/logger.hpp"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <iostream>

#include "platform/children.hpp"
#include "platform/exit.hpp"
#include "platform/fd.hpp"
#include "platform/timefmt.hpp"

namespace devprobe::logger {

const char* level_name(LogLevel l) {
    switch (l) {
        case LogLevel::DEBUG:
            return "DEBUG";
        case LogLevel::INFO:
            return "INFO";
        case LogLevel::WARN:
            return "WARN";
        case LogLevel::ERROR:
            return "ERROR";
        case LogLevel::FATAL:
            return "FATAL";
    }
    // Reached only for a value outside the five enumerators, such as an integer cast to LogLevel.
    return "UNKNOWN";
}

const char* level_color(LogLevel l) {
    switch (l) {
        case LogLevel::DEBUG:
            return "\x1b[36m";
        case LogLevel::INFO:
            return "\x1b[32m";
        case LogLevel::WARN:
            return "\x1b[33m";
        case LogLevel::ERROR:
            return "\x1b[31m";
        case LogLevel::FATAL:
            return "\x1b[35m";
    }
    // No escape for an unknown level, so its tag prints uncoloured even when colourful output is
    // on.
    return "";
}

namespace detail {
// The first vsnprintf, with a null buffer, only measures; it consumes ap, so the second pass needs
// the copy ap2. The buffer gets n + 1 bytes for the terminator and is then cut back to n. An empty
// result or a formatting error (n <= 0) gives an empty string.
std::string vformat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);
    return out;
}
}  // namespace detail

namespace {
void write_stderr(const std::string& line) {
    (void)platform::write_all(platform::Fd::standard_error(), line);  // a failed log write is ignored
}
}  // namespace

Logger::Logger() : output_(write_stderr) {}

void Logger::SetColorful(bool on) {
    std::unique_lock lk(mu_);
    colorful_ = on;
}
void Logger::SetOutput(Sink sink) {
    std::unique_lock lk(mu_);
    // An empty Sink falls back to standard error rather than silencing the logger.
    output_ = sink ? std::move(sink) : Sink(write_stderr);
}
void Logger::SetPrefix(std::string prefix) {
    std::unique_lock lk(mu_);
    prefix_ = std::move(prefix);
}
LogLevel Logger::level() const {
    std::shared_lock lk(mu_);
    return level_;
}
void Logger::set_level_for_test(LogLevel l) {
    std::unique_lock lk(mu_);
    level_ = l;
}

std::string Logger::format_line(LogLevel l, const std::string& message, const std::source_location& loc) const {
    bool colorful;
    std::string prefix;
    {
        std::shared_lock lk(mu_);
        colorful = colorful_;
        prefix = prefix_;
    }
    std::string line =
        platform::format_local_datetime(std::chrono::system_clock::now(), platform::TimePrecision::Milliseconds);
    line.push_back(' ');
    // With prefix "probe" the line reads "<time> probe [INFO] ...". With no prefix there is a
    // single space between time and tag.
    if (!prefix.empty()) line += prefix + " ";
    const std::string tag = std::string("[") + level_name(l) + "]";
    line += colorful ? std::string(level_color(l)) + tag + "\x1b[0m" : tag;
    if (loc.line() != 0 && loc.file_name() && *loc.file_name()) {
        std::string_view file = loc.file_name();
        // Only the part after the last '/' is kept, so "/src/logger/logger.cpp" becomes
        // "logger.cpp".
        if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
        line += " [" + std::string(file) + ":" + std::to_string(loc.line()) + "]";
    }
    line += " " + message;
    return line;
}

void Logger::emit(LogLevel l, const std::string& msg, const std::source_location& loc) {
    Sink sink;
    {
        std::shared_lock lk(mu_);
        // The sink is called outside the lock, so a sink that logs again or calls SetOutput does
        // not run while the mutex is held.
        sink = output_;
    }
    const std::string line = format_line(l, msg, loc) + "\n";
    if (sink) sink(line);
}

void Logger::end_process() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    platform::stop_child_processes(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    platform::exit_now(1);
}

Logger& GetLogger() {
    // Allocated once and never freed, so threads still logging during static destruction find it
    // intact.
    static Logger* const shared = new Logger();
    return *shared;
}

}  // namespace devprobe::logger
