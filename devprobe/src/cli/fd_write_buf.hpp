#pragma once
#include <cstddef>
#include <streambuf>
#include <string>

#include "platform/fd.hpp"

namespace devprobe::cli {

// The buffer of the program's standard output: writes to a file descriptor and keeps the system's
// reason (errno) of the first write that failed, so that a report that could not be written can say
// why however far the failure lies from the final flush. After a failure nothing more is written.
class FdWriteBuf : public std::streambuf {
public:
    explicit FdWriteBuf(platform::Fd fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
    FdWriteBuf(const FdWriteBuf&) = delete;
    FdWriteBuf& operator=(const FdWriteBuf&) = delete;
    // The system's reason for the first failed write; empty while every write succeeded.
    const std::string& error() const { return error_; }

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    bool write_out(const char* data, std::size_t size);
    bool drain();

    platform::Fd fd_;
    std::string error_;
    bool failed_ = false;
    char buf_[8192];
};

}  // namespace devprobe::cli
