#pragma once
// The daemon's line input and output: a reader that splits the input stream into bounded lines, and
// the one writer of the output stream, whose lock keeps answers and events from mixing.
//
// Pinned by DaemonLineReader.SplitsLinesAndEnforcesTheLimit (lines, "\r\n", the limit, a line that never
// ends), DaemonOutputWriter.FailureIsKept, DaemonEnd.AReaderTakingBytesSlowlyIsNeverStalledByLongLines
// (a long line's parts reported as they go out keep a slow client reading),
// DaemonEnd.AClientThatStopsInsideALineIsWaitedForAtMostTheDrainLimit (the close does not wait for a line
// stuck in its write) and DaemonEnd.BoundedWhenTheClientStopsReading (write_by to a full stderr).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fd.hpp"

namespace devprobe::daemon {

// Reads lines from a stream: a line ends at "\n" (a "\r" before it is dropped); a last line without
// "\n" still counts. A line longer than the limit (its line end included) is an error.
class LineReader {
public:
    enum class Status { Line, End, Error };
    explicit LineReader(platform::Fd in, std::size_t max_line = 65536) : in_(in), max_(max_line) {}
    Status next(std::string& line, std::string& error);

private:
    platform::Fd in_;
    std::size_t max_;
    std::string buf_;
    std::size_t start_ = 0;  // where the unread text begins
    std::size_t scan_from_ = 0;
    bool eof_ = false;
};

// The one writer of standard output. Each line is written whole under the output lock and reaches the
// stream at once, in parts of a bounded size: the bytes of one line stay together on the stream, and
// each part gone out is reported as progress, so a client that takes a long line slowly is seen taking
// it. A failed write is kept: every later write fails the same way. Once closed, no new line starts (a
// line begun is written to its end).
class OutputWriter {
public:
    // The most written by one system write. A write to a pipe returns only once all of it went in, so a
    // part is reported as soon as the pipe has made room for it (a Linux pipe frees its room a page,
    // 4 KiB, at a time: a client is seen reading once it has taken that much).
    static constexpr std::size_t kWritePart = 1024;

    explicit OutputWriter(platform::Fd out) : out_(out) {}
    // Called after each part of a line has gone out, with the output lock held; set before any write.
    void on_progress(std::function<void()> f) { progress_ = std::move(f); }
    std::mutex& lock() { return mu_; }
    // Caller holds lock(). Returns the error text on failure; `refused`, when given, tells whether the
    // line was refused because the writer is closed (before or while it was written).
    std::optional<std::string> write_line_locked(const std::string& line, bool* refused = nullptr);
    // Refuses every later line and waits until `deadline` for the line being written to be done (it is
    // never waited for under the output lock, which a write to a client that stopped reading holds for
    // ever). false when a line is still being written at `deadline`.
    bool close_until(std::chrono::steady_clock::time_point deadline);

private:
    platform::Fd out_;
    std::function<void()> progress_;
    std::mutex mu_;
    std::optional<std::string> failed_;
    // Whether a line is being written, and closed; held only to read or set them.
    std::mutex state_mu_;
    std::condition_variable idle_;
    bool busy_ = false;
    bool closed_ = false;
};

// Writes `text` to `out` on a thread of its own and waits for it until `deadline`: a stream nobody reads
// (a full pipe) cannot hold the caller up. A write not done by then runs on by itself (until the process
// ends). false when the text was not written by `deadline`.
bool write_by(platform::Fd out, std::string text, std::chrono::steady_clock::time_point deadline);

}  // namespace devprobe::daemon
