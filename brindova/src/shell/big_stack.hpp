#pragma once
// The application context is built on a thread of its own with an 8 MiB stack.
#include <functional>

namespace brindova {

// Runs `work` on a new thread with an 8 MiB stack and waits for it. Terminates the process with
// "unable to create thread with 8MiB stack" when the thread cannot be created.
void run_on_big_stack(const std::function<void()>& work);

}  // namespace brindova
