#pragma once
// Threads whose stack size the caller chooses (std::thread always takes the platform's default: 8 MiB
// on Linux, 1 MiB on Windows). An exception that escapes a thread's function ends the process, as with
// std::thread: catch inside the function what must not.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct ThreadOptions {
    std::size_t stack_size = 0;  // bytes; 0: the platform's default. Rounded up as the platform needs.
    std::string name;            // shown by debuggers and process tools (may be cut short); empty: none
};

// A started thread: join() it or detach() it before it is destroyed (destroying a joinable Thread
// ends the process, as with std::thread).
class Thread {
public:
    Thread() noexcept;
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    ~Thread();

    // Starts `fn` on a new thread. On failure returns the system's reason; `fn` has not run then.
    static std::expected<Thread, std::string> start(std::function<void()> fn, const ThreadOptions& options = {});

    bool joinable() const noexcept;
    void join();    // waits for the function to return
    void detach();  // lets the thread run on by itself

private:
    struct Handle;
    struct DropHandle {
        void operator()(Handle* h) const noexcept;
    };
    using HandlePtr = std::unique_ptr<Handle, DropHandle>;
    explicit Thread(HandlePtr h) noexcept;
    // The system's half (each system's thread.cpp): starts `fn` on a thread somebody joins or detaches.
    static std::expected<HandlePtr, std::string> create(std::function<void()> fn, const ThreadOptions& options);
    HandlePtr h_;
};

// Starts `fn` on a thread nobody joins. On failure returns the system's reason; `fn` has not run then.
std::expected<void, std::string> start_detached(std::function<void()> fn, const ThreadOptions& options = {});

}  // namespace platform
