// devprobe.exe's daemon with a pipe of the system's own as its standard input, of each kind a Windows
// program may be given: an anonymous pipe, the client end of a named pipe of bytes or of messages whose
// server writes the requests. Empty writes, however many, are no end; a message longer than one read
// comes whole; the server closing or disconnecting its pipe is the end of input, after which every request
// read is answered and the daemon ends with 0.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_harness.hpp"
#include "platform/env.hpp"

using namespace devprobe::testing;
using json = nlohmann::json;

namespace {

// A handle closed when it goes.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h = std::exchange(o.h, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h) ::CloseHandle(h);
        h = nullptr;
    }
    explicit operator bool() const { return h != nullptr; }
};

// What a stream of the daemon has written so far, read on a thread of its own until the stream ends.
class Collected {
public:
    explicit Collected(HANDLE h) : h_(h), reader_([this] { read(); }) {}
    ~Collected() { finish(); }
    // What the stream held at its end (once the daemon is gone, the end comes).
    std::string finish() {
        if (reader_.joinable()) reader_.join();
        return text();
    }
    // Waits (at most `timeout`) until the text holds `needle` or the stream has ended; whether it holds it.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, timeout, [&] { return text_.find(needle) != std::string::npos || ended_; });
        return text_.find(needle) != std::string::npos;
    }
    std::string text() {
        std::lock_guard lk(m_);
        return text_;
    }

private:
    void read() {
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(h_, buf, sizeof buf, &n, nullptr) && n > 0) {
            std::lock_guard lk(m_);
            text_.append(buf, n);
            cv_.notify_all();
        }
        std::lock_guard lk(m_);
        ended_ = true;
        cv_.notify_all();
    }
    HANDLE h_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string text_;
    bool ended_ = false;
    std::thread reader_;
};

// The daemon's standard input: the reading end handed to the daemon, the writing end kept here.
struct Input {
    Handle reader, writer;
    bool named = false;

    // An anonymous pipe.
    static Input anonymous() {
        Input in;
        HANDLE r = nullptr, w = nullptr;
        if (::CreatePipe(&r, &w, nullptr, 0)) {
            in.reader.h = r;
            in.writer.h = w;
        }
        return in;
    }
    // A named pipe whose server writes and whose client the daemon reads, in bytes or in messages.
    static Input named_pipe(bool messages) {
        Input in;
        in.named = true;
        static int serial = 0;
        const std::wstring name = L"\\\\.\\pipe\\devprobe-stdin-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(++serial);
        in.writer = Handle(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND,
                                              (messages ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE) | PIPE_WAIT, 1, 4096,
                                              4096, 0, nullptr));
        if (!in.writer) return in;
        in.reader = Handle(
            ::CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        DWORD mode = messages ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE;
        if (in.reader && !::SetNamedPipeHandleState(in.reader.h, &mode, nullptr, nullptr)) in.reader.reset();
        return in;
    }
    bool write(const std::string& s) {
        DWORD n = 0;
        return ::WriteFile(writer.h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) && n == s.size();
    }
};

// devprobe.exe --daemon reading `in.reader`, in a job that ends it when the test does.
class Daemon {
public:
    explicit Daemon(Input& in) {
        // The environment of the harness's runs (home, fakes first on PATH, no muxer), taken by this process
        // so that the daemon inherits it.
        platform::ProcessSpec spec;
        apply_env(spec, RunEnv(home_.path(), scenario_.dir));
        for (const auto& [name, value] : spec.env_set) platform::set_env(name.c_str(), value);
        for (const auto& name : spec.env_unset) platform::unset_env(name.c_str());

        HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
        if (!::CreatePipe(&out_r, &out_w, nullptr, 0) || !::CreatePipe(&err_r, &err_w, nullptr, 0)) return;
        out_.h = out_r;
        err_.h = err_r;
        Handle out_child(out_w), err_child(err_w);
        for (HANDLE h : {in.reader.h, out_w, err_w})
            ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

        job_ = Handle(::CreateJobObjectW(nullptr, nullptr));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job_.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in.reader.h;
        si.hStdOutput = out_w;
        si.hStdError = err_w;
        const std::wstring exe = std::filesystem::u8path(devprobe_binary()).wstring();
        std::wstring cmd = L"\"" + exe + L"\" --daemon";
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                              nullptr, nullptr, &si, &pi))
            return;
        process_.h = pi.hProcess;
        ::AssignProcessToJobObject(job_.h, pi.hProcess);
        ::ResumeThread(pi.hThread);
        ::CloseHandle(pi.hThread);
        // Only the daemon holds its ends now: its input ends when the writer here goes.
        in.reader.reset();
        stdout_ = std::make_unique<Collected>(out_.h);
        stderr_ = std::make_unique<Collected>(err_.h);
    }
    ~Daemon() {
        if (process_) ::TerminateJobObject(job_.h, 1);
        stdout_.reset();
        stderr_.reset();
    }
    bool started() const { return static_cast<bool>(process_); }

    // The exit status (nullopt when it did not end within 120 s: then it is ended), stdout and stderr.
    struct End {
        std::optional<DWORD> status;
        std::string out, err;
    };
    End wait() {
        End e;
        if (::WaitForSingleObject(process_.h, 120000) == WAIT_OBJECT_0) {
            DWORD code = 0;
            ::GetExitCodeProcess(process_.h, &code);
            e.status = code;
        } else {
            ::TerminateJobObject(job_.h, 1);
        }
        e.out = stdout_->finish();
        e.err = stderr_->finish();
        return e;
    }
    Collected& output() { return *stdout_; }

private:
    TempDir home_;
    Scenario scenario_;
    Handle job_, process_, out_, err_;
    std::unique_ptr<Collected> stdout_, stderr_;
};

std::string ping(int id) { return R"({"id":")" + std::to_string(id) + R"(","cmd":"ping"})" + "\n"; }

// The ids of the successful answers, in order.
std::vector<std::string> answered(const std::string& out) {
    std::vector<std::string> ids;
    std::size_t from = 0;
    while (from < out.size()) {
        const auto end = out.find('\n', from);
        const std::string line = out.substr(from, end == std::string::npos ? std::string::npos : end - from);
        from = end == std::string::npos ? out.size() : end + 1;
        if (line.empty()) continue;
        const auto j = json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        if (!j.is_discarded() && j.value("success", false)) ids.push_back(j.value("id", ""));
    }
    return ids;
}

std::vector<std::string> ids(int first, int last) {
    std::vector<std::string> v;
    for (int i = first; i <= last; ++i) v.push_back(std::to_string(i));
    return v;
}

}  // namespace

// More empty writes in a row than any count a reader could give up after, on each kind of pipe: the
// requests before and after them are answered, and the daemon ends at the real end.
TEST(DaemonPipeStdin, EmptyWritesAreNoEnd) {
    struct Row {
        const char* what;
        int kind;  // 0 anonymous, 1 named (bytes), 2 named (messages)
    };
    for (const Row row : {Row{"anonymous pipe", 0}, Row{"named pipe of bytes", 1}, Row{"named pipe of messages", 2}}) {
        SCOPED_TRACE(row.what);
        Input in = row.kind == 0 ? Input::anonymous() : Input::named_pipe(row.kind == 2);
        ASSERT_TRUE(in.reader && in.writer) << ::GetLastError();
        Daemon d(in);
        ASSERT_TRUE(d.started()) << ::GetLastError();
        EXPECT_TRUE(in.write(ping(1)));
        for (int i = 0; i < 200; ++i) EXPECT_TRUE(in.write(""));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < 200; ++i) EXPECT_TRUE(in.write(""));
        EXPECT_TRUE(in.write(ping(2)));
        in.writer.reset();
        const auto end = d.wait();
        ASSERT_TRUE(end.status.has_value()) << "the daemon never ended; stderr: " << end.err;
        EXPECT_EQ(*end.status, 0u) << end.err;
        EXPECT_EQ(answered(end.out), ids(1, 2)) << end.out << end.err;
    }
}

// 3,000 requests in one message of some 84 KB, longer than the daemon's read: every one is answered.
TEST(DaemonPipeStdin, LongMessageIsReadWhole) {
    Input in = Input::named_pipe(true);
    ASSERT_TRUE(in.reader && in.writer) << ::GetLastError();
    Daemon d(in);
    ASSERT_TRUE(d.started()) << ::GetLastError();
    std::string burst;
    for (int i = 1; i <= 3000; ++i) burst += ping(i);
    ASSERT_GT(burst.size(), 65536u);
    EXPECT_TRUE(in.write(burst));  // waits for the daemon to read it
    in.writer.reset();
    const auto end = d.wait();
    ASSERT_TRUE(end.status.has_value()) << "the daemon never ended; stderr: " << end.err;
    EXPECT_EQ(*end.status, 0u) << end.err;
    auto got = answered(end.out);
    std::sort(got.begin(), got.end(),
              [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    EXPECT_EQ(got.size(), 3000u);
    EXPECT_TRUE(got == ids(1, 3000));
}

// The server disconnects its pipe (DisconnectNamedPipe) while a listing it asked for is under way: the
// listing is answered and the daemon ends with 0, as at the end of any input.
TEST(DaemonPipeStdin, ServerDisconnectIsTheEnd) {
    for (const bool messages : {false, true}) {
        SCOPED_TRACE(messages ? "messages" : "bytes");
        Input in = Input::named_pipe(messages);
        ASSERT_TRUE(in.reader && in.writer) << ::GetLastError();
        Daemon d(in);
        ASSERT_TRUE(d.started()) << ::GetLastError();
        // Both requests in one write, so the daemon has read the listing once the ping is answered; a
        // disconnect throws away what the client has not read.
        EXPECT_TRUE(in.write(ping(1) + R"({"id":"2","cmd":"list","params":{"refresh":true}})" + "\n"));
        ASSERT_TRUE(d.output().wait_for(R"("id":"1")", kAnswerLimit)) << d.output().text();
        ASSERT_TRUE(::DisconnectNamedPipe(in.writer.h)) << ::GetLastError();
        const auto end = d.wait();
        ASSERT_TRUE(end.status.has_value()) << "the daemon never ended; stderr: " << end.err;
        EXPECT_EQ(*end.status, 0u) << end.err;
        EXPECT_EQ(answered(end.out), ids(1, 2)) << end.out << end.err;
    }
}

#endif
