#include "platform/fd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/process.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "platform/signals.hpp"
#endif

using namespace std::chrono_literals;

// Through the pipes of a child that has ended: its stdin takes nothing more (a broken pipe, reported as a
// value), its stdout reads what it wrote then the end; a missing stream fails as a value.
TEST(PlatformFd, PipesOfAnEndedChild) {
#if !defined(_WIN32)
    platform::ignore_sigpipe();  // as the programs do
#endif
    platform::ProcessSpec s;
    s.program = PLATFORM_CHILD_TOOL;
    s.args = {"out", "last words", "exit", "0"};
    std::string error;
    auto c = platform::Child::spawn(s, {}, error);
    ASSERT_NE(c, nullptr) << error;
    ASSERT_TRUE(c->wait_for(120s).has_value());

    std::string got;
    char buf[64];
    for (;;) {
        auto n = platform::read_some(c->stdout_stream(), buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().message;
        if (*n == 0) break;
        got.append(buf, *n);
    }
    EXPECT_EQ(got, "last words");

    auto w = platform::write_all(c->stdin_stream(), std::string(1 << 20, 'x'));
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().broken_pipe);
    EXPECT_EQ(w.error().condition(), platform::ErrorCondition::BrokenPipe);  // the same word on every system
    EXPECT_NE(w.error().code, 0);
    EXPECT_FALSE(w.error().message.empty());

    auto none_w = platform::write_all(platform::Fd(), "x");
    ASSERT_FALSE(none_w.has_value());
    EXPECT_FALSE(none_w.error().broken_pipe);
    EXPECT_EQ(none_w.error().condition(), platform::ErrorCondition::Other);
    EXPECT_FALSE(none_w.error().message.empty());
    EXPECT_FALSE(platform::read_some(platform::Fd(), buf, sizeof buf).has_value());
    EXPECT_TRUE(platform::Fd::standard_error().valid());
}

#if defined(_WIN32)
// ---- Windows: where a read of no bytes is the end ------------------------------------------------------

namespace fd_test {

// Reads `fd` to its end (at most 30 s, then `fd` is closed, which ends a read that never would): what
// arrived, and whether the end came.
struct Drained {
    std::string data;
    bool ended = false;
};

Drained drain(platform::Fd fd, const std::function<void()>& close) {
    auto reader = std::async(std::launch::async, [fd] {
        Drained d;
        char buf[64];
        for (;;) {
            auto n = platform::read_some(fd, buf, sizeof buf);
            if (!n) return d;  // closed under it: never ended by itself
            if (*n == 0) break;
            d.data.append(buf, *n);
        }
        d.ended = true;
        return d;
    });
    if (reader.wait_for(120s) == std::future_status::ready) return reader.get();
    close();
    return reader.get();
}

// A connected loopback TCP pair whose sockets are of the kind a program gets as its standard input
// (no overlapped I/O).
struct SocketPair {
    SOCKET accepted = INVALID_SOCKET, client = INVALID_SOCKET;
    SocketPair() {
        WSADATA wsa;
        if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
        started_ = true;
        SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        if (listener != INVALID_SOCKET && ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            client = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
            if (client != INVALID_SOCKET && ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                accepted = ::accept(listener, nullptr, nullptr);
        }
        if (listener != INVALID_SOCKET) ::closesocket(listener);
    }
    ~SocketPair() {
        close_client();
        close_accepted();
        if (started_) ::WSACleanup();
    }
    void close_client() {
        if (client != INVALID_SOCKET) ::closesocket(client);
        client = INVALID_SOCKET;
    }
    void close_accepted() {
        if (accepted != INVALID_SOCKET) ::closesocket(accepted);
        accepted = INVALID_SOCKET;
    }

private:
    bool started_ = false;
};

// Closes `h` if open and forgets it.
void close_handle(HANDLE& h) {
    if (h) ::CloseHandle(h);
    h = nullptr;
}

// Writes all of `s` to `h` in one write.
bool write_whole(HANDLE h, std::string_view s) {
    DWORD n = 0;
    return ::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) && n == s.size();
}

// A pipe of the system's own: an anonymous one (bytes), or a named one whose reads and writes are whole
// messages (there wine, too, passes a write of no bytes on as a read of none).
struct SystemPipe {
    HANDLE r = nullptr, w = nullptr;
    explicit SystemPipe(bool messages = false) {
        if (!messages) {
            ::CreatePipe(&r, &w, nullptr, 0);
            return;
        }
        static int serial = 0;
        const std::wstring name = L"\\\\.\\pipe\\platform-fd-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(++serial);
        HANDLE server =
            ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                               1, 4096, 4096, 0, nullptr);
        if (server == INVALID_HANDLE_VALUE) return;
        r = server;
        HANDLE client = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (client != INVALID_HANDLE_VALUE) w = client;
    }
    ~SystemPipe() {
        close_w();
        close_r();
    }
    void close_w() { close_handle(w); }
    void close_r() { close_handle(r); }
    bool write(std::string_view s) { return write_whole(w, s); }
};

// Reads `p` to its end while `write` (on a thread of its own) writes it and closes its writing end; the
// reader's end is closed afterwards, so a writer the reader left waits no longer. `written` tells whether
// every write succeeded.
Drained read_while_written(SystemPipe& p, const std::function<bool()>& write, bool& written) {
    auto writer = std::async(std::launch::async, [&] {
        const bool ok = write();
        p.close_w();
        return ok;
    });
    Drained got = drain(platform::Fd(p.r), [&] { p.close_r(); });
    p.close_r();
    written = writer.wait_for(120s) == std::future_status::ready && writer.get();
    return got;
}

// A named pipe read at its client end, written by its server, which may disconnect it: a reader that
// a server process feeds (its client end as the reader's standard input).
struct ServedPipe {
    HANDLE server = nullptr, client = nullptr;
    explicit ServedPipe(bool messages) {
        static int serial = 0;
        const std::wstring name = L"\\\\.\\pipe\\platform-fd-served-" + std::to_wstring(::GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(++serial);
        const DWORD type = messages ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE;
        HANDLE s = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, type | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
        if (s == INVALID_HANDLE_VALUE) return;
        server = s;
        HANDLE c =
            ::CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (c == INVALID_HANDLE_VALUE) return;
        client = c;
        DWORD mode = messages ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE;
        if (!::SetNamedPipeHandleState(client, &mode, nullptr, nullptr)) close_client();
    }
    ~ServedPipe() {
        close_client();
        close_handle(server);
    }
    void close_client() { close_handle(client); }
    bool write(std::string_view s) { return write_whole(server, s); }
};

}  // namespace fd_test

// GetFileType says "pipe" for a socket too: the end of a socket's input (the peer has closed) reads as no
// bytes, again and again, and that is the end. (The same holds under wine for a pipe of the host system
// as a program's standard input: the daemon's end-to-end tests run devprobe.exe from the host side.)
TEST(PlatformFd, ReadSomeEndsASocketsInput) {
    fd_test::SocketPair s;
    ASSERT_NE(s.accepted, INVALID_SOCKET) << ::WSAGetLastError();
    ASSERT_EQ(::send(s.client, "ping\n", 5, 0), 5);
    s.close_client();
    const auto got = fd_test::drain(platform::Fd(reinterpret_cast<HANDLE>(s.accepted)), [&] { s.close_accepted(); });
    EXPECT_TRUE(got.ended) << "the read never saw the end";
    EXPECT_EQ(got.data, "ping\n");
}

// A system pipe: a writer's write of no bytes is not the end, the writer closing it is; a file ends at
// its end.
TEST(PlatformFd, ReadSomeOnSystemPipesAndFiles) {
    for (const bool messages : {false, true}) {
        SCOPED_TRACE(messages ? "a pipe of messages" : "a pipe of bytes");
        {
            SCOPED_TRACE("a writer's empty writes between its lines");
            fd_test::SystemPipe p(messages);
            ASSERT_TRUE(p.r && p.w);
            auto writer = std::async(std::launch::async, [&] {
                bool ok = p.write("one\n");
                for (int i = 0; i < 3; ++i) {
                    std::this_thread::sleep_for(20ms);  // the reader waits in its read meanwhile
                    ok = p.write("") && ok;
                }
                ok = p.write("two\n") && ok;
                p.close_w();
                return ok;
            });
            const auto got = fd_test::drain(platform::Fd(p.r), [&] { p.close_r(); });
            EXPECT_TRUE(writer.get());
            EXPECT_TRUE(got.ended);
            EXPECT_EQ(got.data, "one\ntwo\n");
        }
        {
            SCOPED_TRACE("an empty write, then the writer stays");
            fd_test::SystemPipe p(messages);
            ASSERT_TRUE(p.r && p.w);
            ASSERT_TRUE(p.write(""));
            ASSERT_TRUE(p.write("later"));
            char buf[16];
            auto n = platform::read_some(platform::Fd(p.r), buf, sizeof buf);
            ASSERT_TRUE(n) << n.error().message;
            EXPECT_EQ(std::string(buf, *n), "later");
        }
    }
    {
        // However many empty writes come in a row, each is a read of no bytes and none is the end; nor
        // does the reader take a core meanwhile (each read of no bytes takes one empty write).
        for (const bool messages : {false, true}) {
            SCOPED_TRACE(messages ? "many empty writes, a pipe of messages" : "many empty writes, a pipe of bytes");
            fd_test::SystemPipe p(messages);
            ASSERT_TRUE(p.r && p.w);
            bool written = false;
            const auto got = fd_test::read_while_written(
                p,
                [&] {
                    bool ok = true;
                    for (int i = 0; i < 200; ++i) ok = p.write("") && ok;
                    std::this_thread::sleep_for(50ms);  // the reader waits for more
                    for (int i = 0; i < 200; ++i) ok = p.write("") && ok;
                    return p.write("data\n") && ok;
                },
                written);
            EXPECT_TRUE(written);
            EXPECT_EQ(got.data, "data\n");
            EXPECT_TRUE(got.ended);
        }
    }
    {
        SCOPED_TRACE("a message longer than the read");
        fd_test::SystemPipe p(true);
        ASSERT_TRUE(p.r && p.w);
        std::string message;
        for (int i = 0; message.size() < 84000; ++i)
            message += "{\"id\":\"" + std::to_string(i) + "\",\"cmd\":\"ping\"}\n";
        bool written = false;  // a write larger than the pipe waits for its reader
        const auto got = fd_test::read_while_written(
            p, [&] { return p.write(message) && p.write("last\n"); }, written);
        EXPECT_TRUE(written);
        EXPECT_EQ(got.data.size(), message.size() + 5);
        EXPECT_TRUE(got.data == message + "last\n");  // (not EXPECT_EQ: an 84 KB diff is no help)
        EXPECT_TRUE(got.ended);
    }
    {
        SCOPED_TRACE("a file");
        char path[MAX_PATH], dir[MAX_PATH];
        ASSERT_NE(::GetTempPathA(MAX_PATH, dir), 0u);
        ASSERT_NE(::GetTempFileNameA(dir, "fd", 0, path), 0u);
        HANDLE f = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        DWORD w = 0;
        ASSERT_TRUE(::WriteFile(f, "abc", 3, &w, nullptr));
        ::SetFilePointer(f, 0, nullptr, FILE_BEGIN);
        const auto got = fd_test::drain(platform::Fd(f), [&] { ::CloseHandle(std::exchange(f, nullptr)); });
        if (f) ::CloseHandle(f);
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(got.data, "abc");
    }
}

// A writer's empty writes are read as fast as any other writes: a line that follows 2 000 of them is read
// about as soon as one that follows 2 000 one-byte messages (the floor, measured here). An empty read asks
// the system twice (the read, and whether the writer is still there), a one-byte read once: the bound is
// 3 × the floor + 2 s. A reader that paused 4 ms after each empty read would take 8 s more.
TEST(PlatformFd, ReadSomeTakesEmptyWritesWithoutDelay) {
    constexpr int kWrites = 2000;
    const auto read_after = [](std::string_view each) {
        fd_test::SystemPipe p(true);
        if (!p.r || !p.w) {
            ADD_FAILURE() << "no pipe: " << ::GetLastError();
            return std::chrono::steady_clock::duration{};
        }
        bool written = false;
        const auto start = std::chrono::steady_clock::now();
        const auto got = fd_test::read_while_written(
            p,
            [&] {
                bool ok = true;
                for (int i = 0; i < kWrites; ++i) ok = p.write(each) && ok;
                return p.write("line\n") && ok;
            },
            written);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(written);
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(got.data.size(), each.size() * kWrites + 5);
        EXPECT_TRUE(got.data.ends_with("line\n"));
        return took;
    };
    const auto floor = read_after("x");
    const auto empty = read_after("");
    EXPECT_LT(empty, 3 * floor + 2s) << "one-byte messages: "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(floor).count()
                                     << " ms, empty ones: "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(empty).count() << " ms";
}

// A named pipe whose server disconnects it (DisconnectNamedPipe) has ended for its client, as a pipe whose
// writer closed it: what was read, then the end, not a failure.
TEST(PlatformFd, ReadSomeEndsWhereTheServerDisconnects) {
    for (const bool messages : {false, true}) {
        SCOPED_TRACE(messages ? "a pipe of messages" : "a pipe of bytes");
        fd_test::ServedPipe p(messages);
        ASSERT_TRUE(p.server && p.client) << ::GetLastError();
        ASSERT_TRUE(p.write("{\"id\":\"1\",\"cmd\":\"list\"}\n"));
        char buf[64];
        auto n = platform::read_some(platform::Fd(p.client), buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(std::string(buf, *n), "{\"id\":\"1\",\"cmd\":\"list\"}\n");
        // Disconnecting throws away what the client has not read yet, so it comes after the read.
        ASSERT_TRUE(::DisconnectNamedPipe(p.server)) << ::GetLastError();
        n = platform::read_some(platform::Fd(p.client), buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().code << " " << n.error().message;
        EXPECT_EQ(*n, 0u);
        // A reader waiting in its read when the server disconnects.
        fd_test::ServedPipe q(messages);
        ASSERT_TRUE(q.server && q.client);
        auto reader = std::async(std::launch::async,
                                 [&] { return platform::read_some(platform::Fd(q.client), buf, sizeof buf); });
        EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
        ASSERT_TRUE(::DisconnectNamedPipe(q.server)) << ::GetLastError();
        if (reader.wait_for(120s) != std::future_status::ready) {
            q.close_client();
            FAIL() << "the read never saw the end";
        }
        n = reader.get();
        ASSERT_TRUE(n) << n.error().code << " " << n.error().message;
        EXPECT_EQ(*n, 0u);
    }
}
#endif

#if !defined(_WIN32)
// ---- POSIX: interrupted system calls, descriptors ----------------------------------------------------

namespace fd_test {

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        close_r();
        close_w();
    }
    void close_r() {
        if (r >= 0) ::close(r);
        r = -1;
    }
    void close_w() {
        if (w >= 0) ::close(w);
        w = -1;
    }
};

std::atomic<int> interrupts{0};
void count_interrupt(int) { ++interrupts; }

// SIGUSR1 interrupts blocked system calls (no SA_RESTART) for the life of this object.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction sa {};
        sa.sa_handler = count_interrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGUSR1, &sa, &old_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }

private:
    struct sigaction old_ {};
};

}  // namespace fd_test

// A blocked write that a signal interrupts returns what it wrote so far (or EINTR when nothing): the
// whole text still arrives, in order, and nothing is reported as failed.
TEST(PlatformFd, WriteAllDeliversEverythingThroughInterrupts) {
    fd_test::Pipe p;
    ASSERT_GE(p.w, 0);
    ::fcntl(p.w, F_SETPIPE_SZ, 4096);  // small pipe: the writer blocks often
    fd_test::InterruptingSignal sig;
    fd_test::interrupts = 0;

    std::string text(4u << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);

    std::promise<pthread_t> writer_id;
    std::atomic<bool> writing{true};
    auto writer = std::async(std::launch::async, [&] {
        writer_id.set_value(::pthread_self());
        auto r = platform::write_all(p.w, text);
        writing = false;
        p.close_w();  // the reader sees the end, whatever arrived
        return r;
    });
    const pthread_t wid = writer_id.get_future().get();
    std::thread interrupter([&] {
        while (writing) {
            ::pthread_kill(wid, SIGUSR1);
            std::this_thread::sleep_for(200us);
        }
    });

    std::string got;
    char buf[1000];  // reads smaller than the pipe: the writer wakes up to partial room
    while (true) {
        const ssize_t n = ::read(p.r, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(writer.wait_for(120s), std::future_status::ready);
    interrupter.join();
    const auto r = writer.get();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    EXPECT_GT(fd_test::interrupts.load(), 0);
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);  // (not EXPECT_EQ: a 4 MiB diff is no help)
}

TEST(PlatformFd, WriteAllFailuresAreValues) {
    platform::ignore_sigpipe();
    {
        fd_test::Pipe p;
        p.close_r();
        auto r = platform::write_all(p.w, "line\n");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, EPIPE);
        EXPECT_TRUE(r.error().broken_pipe);
        EXPECT_EQ(r.error().message, "Broken pipe");
    }
    {
        fd_test::Pipe p;
        auto r = platform::write_all(p.r, "line\n");  // the reading end
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, EBADF);
        EXPECT_FALSE(r.error().broken_pipe);
        EXPECT_EQ(r.error().message, "Bad file descriptor");
    }
    EXPECT_FALSE(platform::write_all(platform::Fd(), "x").has_value());
}

// read_some returns what is there (never waiting to fill the buffer), 0 at the end, retries an
// interrupted wait and reports a failure as a value.
TEST(PlatformFd, ReadSome) {
    fd_test::Pipe p;
    fd_test::InterruptingSignal sig;
    char buf[64];

    std::promise<pthread_t> reader_id;
    auto first = std::async(std::launch::async, [&] {
        reader_id.set_value(::pthread_self());
        return platform::read_some(p.r, buf, sizeof buf);
    });
    const pthread_t rid = reader_id.get_future().get();
    // Interrupt the waiting reader a few times before anything arrives.
    fd_test::interrupts = 0;
    for (int i = 0; i < 20 && first.wait_for(5ms) == std::future_status::timeout; ++i) ::pthread_kill(rid, SIGUSR1);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(::write(p.w, "abc", 3), 3);
    ASSERT_EQ(first.wait_for(120s), std::future_status::ready);
    auto n = first.get();
    ASSERT_TRUE(n.has_value()) << n.error().message;
    EXPECT_EQ(std::string(buf, *n), "abc");
    EXPECT_GT(fd_test::interrupts.load(), 0);

    p.close_w();
    n = platform::read_some(p.r, buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);

    auto bad = platform::read_some(p.w, buf, sizeof buf);  // closed
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, EBADF);
    EXPECT_FALSE(bad.error().message.empty());
}
#endif
