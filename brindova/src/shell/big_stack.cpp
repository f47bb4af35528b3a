#include "shell/big_stack.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace brindova {

namespace {

void* big_stack_entry(void* arg) {
    auto* work = static_cast<const std::function<void()>*>(arg);
    (*work)();
    return nullptr;
}

}  // namespace

void run_on_big_stack(const std::function<void()>& work) {
    constexpr std::size_t kStack = 8u * 1024 * 1024;
    pthread_attr_t attr;
    pthread_t th;
    bool ok = pthread_attr_init(&attr) == 0;
    if (ok) {
        ok = pthread_attr_setstacksize(&attr, kStack) == 0 &&
             pthread_create(&th, &attr, big_stack_entry, const_cast<std::function<void()>*>(&work)) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!ok) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::fflush(stderr);
        std::abort();
    }
    pthread_setname_np(th, "context-build");
    pthread_join(th, nullptr);
}

}  // namespace brindova
