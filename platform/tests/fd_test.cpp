#include "platform/fd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/process.hpp"

#if !defined(_WIN32)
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
    ASSERT_TRUE(c->wait_for(10s).has_value());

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
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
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
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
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
