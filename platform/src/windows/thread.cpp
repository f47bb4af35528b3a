#include "platform/thread.hpp"

#include <windows.h>

#include <exception>

#include "unique_handle.hpp"
#include "wide.hpp"

namespace platform {

struct Thread::Handle {
    detail::UniqueKernelHandle handle;
    DWORD id;
};

namespace {

struct Created {
    detail::UniqueKernelHandle handle;
    DWORD id;
};

struct Start {
    std::function<void()> fn;
    std::string name;
};

// SetThreadDescription exists from Windows 10 1607 on; looked up once, so that an older system only
// goes without names.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescription set_description() {
    static const SetDescription fn = [] {
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        return kernel ? reinterpret_cast<SetDescription>(
                            reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                      : nullptr;
    }();
    return fn;
}

DWORD WINAPI entry(LPVOID p) noexcept {
    std::unique_ptr<Start> start(static_cast<Start*>(p));
    if (!start->name.empty()) {
        if (auto describe = set_description()) describe(::GetCurrentThread(), windows::wide(start->name).c_str());
    }
    start->fn();  // an escaping exception ends the process (this function is noexcept)
    return 0;
}

// The stack size is a reservation (the system commits pages as the stack grows) and is rounded up by the
// system to its allocation granularity.
std::expected<Created, std::string> create(std::function<void()> fn, const ThreadOptions& o) {
    auto start = std::make_unique<Start>(Start{std::move(fn), o.name});
    DWORD id = 0;
    HANDLE h = ::CreateThread(nullptr, o.stack_size, entry, start.get(),
                              o.stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &id);
    if (!h) return std::unexpected(windows::last_error_text());
    start.release();  // the thread owns it now
    return Created{detail::UniqueKernelHandle(h), id};
}

}  // namespace

void Thread::DropHandle::operator()(Handle* h) const noexcept { delete h; }

std::expected<Thread::HandlePtr, std::string> Thread::create(std::function<void()> fn, const ThreadOptions& options) {
    auto h = platform::create(std::move(fn), options);
    if (!h) return std::unexpected(h.error());
    return HandlePtr(new Handle{std::move(h->handle), h->id});
}

void Thread::join() {
    if (!h_ || h_->id == ::GetCurrentThreadId()) std::terminate();
    ::WaitForSingleObject(h_->handle.get(), INFINITE);
    h_.reset();
}

void Thread::detach() {
    if (!h_) std::terminate();
    h_.reset();
}

std::expected<void, std::string> start_detached(std::function<void()> fn, const ThreadOptions& options) {
    auto h = create(std::move(fn), options);
    if (!h) return std::unexpected(h.error());
    return {};  // the thread runs on without its handle
}

}  // namespace platform
