/*
 * Splits the input stream into lines of bounded length, and writes output lines in bounded parts,
 * reporting each part as it goes out. The caller holds the output lock while a separate state lock
 * guards busy_ and closed_, so close_until can wait for a line with a deadline without taking the
 * output lock. write_by moves a write to a detached thread, so its caller waits only until a
 * deadline.
 */
#include "daemon/line_io.hpp"

#include <expected>
#include <memory>
#include <string_view>

#include "platform/thread.hpp"

namespace devprobe::daemon {

LineReader::Status LineReader::next(std::string& line, std::string& error) {
    // The unread text is buf_[start_, end); lines are taken from its front without moving the rest,
    // which moves only when more has to be read.
    while (true) {
        // Searching from scan_from_ skips bytes already known to hold no "\n", so a long line read
        // in many chunks is scanned only once.
        const auto pos = buf_.find('\n', scan_from_);
        if (pos != std::string::npos) {
            // The limit counts the "\n": with max_ 4, "abcd\n" gives 5 > 4 and is an error, while
            // "abc\n" passes.
            if (pos + 1 - start_ > max_) {
                error = "输入行超过 " + std::to_string(max_) + " 字节";
                return Status::Error;
            }
            line.assign(buf_, start_, pos - start_);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            start_ = pos + 1;
            scan_from_ = start_;
            return Status::Line;
        }
        scan_from_ = buf_.size();
        // With no "\n" yet, max_ unread bytes can only end in a line of at least max_+1 bytes, so
        // this fails now instead of reading on.
        if (buf_.size() - start_ >= max_) {
            error = "输入行超过 " + std::to_string(max_) + " 字节";
            return Status::Error;
        }
        if (eof_) {
            // At the end of input, nothing left unread ends the stream; otherwise the unterminated
            // rest is the last line.
            if (buf_.size() == start_) return Status::End;
            line.assign(buf_, start_, std::string::npos);
            buf_.clear();
            start_ = scan_from_ = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Status::Line;
        }
        // The consumed front is dropped only before a read, so buf_ does not grow with lines
        // already returned.
        if (start_ > 0) {
            buf_.erase(0, start_);
            scan_from_ -= start_;
            start_ = 0;
        }
        char chunk[65536];
        const auto n = platform::read_some(in_, chunk, sizeof chunk);
        if (!n) {
            error = "read /dev/stdin: " + n.error().message;
            return Status::Error;
        }
        if (*n == 0) {
            eof_ = true;
        } else {
            buf_.append(chunk, *n);
        }
    }
}

std::optional<std::string> OutputWriter::write_line_locked(const std::string& line, bool* refused) {
    if (refused) *refused = false;
    if (failed_) return failed_;
    {
        std::lock_guard lk(state_mu_);
        if (closed_) {
            if (refused) *refused = true;
            return std::string("输出已关闭");
        }
        // busy_ lets close_until wait for this line without taking the output lock.
        busy_ = true;
    }
    std::expected<void, platform::IoError> w;
    const std::string_view text(line);
    for (std::size_t at = 0; at < text.size();) {
        const auto part = text.substr(at, kWritePart);
        w = platform::write_all(out_, part);
        if (!w) break;
        at += part.size();
        // Called after each part, so a client taking a long line slowly is seen making progress.
        if (progress_) progress_();
    }
    {
        std::lock_guard lk(state_mu_);
        busy_ = false;
        // A write that failed after the writer was closed (the end gave up on it) is a refused line.
        if (!w && closed_ && refused) *refused = true;
        idle_.notify_all();
    }
    if (!w) {
        failed_ = "write /dev/stdout: " + w.error().message;
        return failed_;
    }
    return std::nullopt;
}

bool OutputWriter::close_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(state_mu_);
    closed_ = true;
    return idle_.wait_until(lk, deadline, [this] { return !busy_; });
}

bool write_by(platform::Fd out, std::string text, std::chrono::steady_clock::time_point deadline) {
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the thread, which may outlive this call when the deadline passes first.
    auto done = std::make_shared<Done>();
    platform::ThreadOptions options;
    options.stack_size = 64u << 10;
    auto started = platform::start_detached(
        [done, out, text = std::move(text)] {
            (void)platform::write_all(out, text);
            std::lock_guard lk(done->mu);
            done->done = true;
            done->cv.notify_all();
        },
        options);
    if (!started) return false;
    std::unique_lock lk(done->mu);
    return done->cv.wait_until(lk, deadline, [&] { return done->done; });
}

}  // namespace devprobe::daemon
