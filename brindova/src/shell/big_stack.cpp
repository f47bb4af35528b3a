/*
 * Runs the given work on a thread named context-build with an 8 MiB stack, and blocks until it
 * finishes.
 */
#include "shell/big_stack.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/thread.hpp"

namespace brindova {

void run_on_big_stack(const std::function<void()>& work) {
    constexpr std::size_t kStack = 8u * 1024 * 1024;
    // work is captured by reference. The join below keeps it alive for the thread's whole run.
    auto thread = platform::Thread::start([&work] { work(); }, {.stack_size = kStack, .name = "context-build"});
    if (!thread) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::fflush(stderr);
        std::abort();
    }
    thread->join();
}

}  // namespace brindova
