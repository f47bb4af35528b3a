#pragma once
// Functions of system DLLs that the loader would look for beside the program first (those that are not
// KnownDLLs: winhttp, wintrust, crypt32). They are loaded from System32 at their first use instead of
// being imported, so that the program's import table names none of them and a DLL of the same name
// planted beside the program is never loaded.
//
// A SystemFunction named like the system's function, declared in the namespace of the code that calls it,
// hides the system's declaration there: the calls read as ordinary calls.
#include <windows.h>

#include <mutex>

#include "platform/library.hpp"

namespace platform::windows {

template <typename Fn>
class SystemFunction;

template <typename R, typename... A>
class SystemFunction<R (*)(A...)> {
public:
    // `failed` is what a call answers when the function cannot be loaded (with the last error set to the
    // reason): it must read as a failure to the caller.
    constexpr SystemFunction(const char* dll, const char* name, R failed) : dll_(dll), name_(name), failed_(failed) {}

    R operator()(A... args) const {
        std::call_once(once_, [this] {
            auto library = Library::load(dll_);
            if (!library) {
                error_ = ERROR_MOD_NOT_FOUND;
                return;
            }
            auto fn = library->template function<R (*)(A...)>(name_);
            if (!fn) {
                error_ = ERROR_PROC_NOT_FOUND;
                return;
            }
            fn_ = *fn;
        });
        if (!fn_) {
            ::SetLastError(error_);
            return failed_;
        }
        return fn_(args...);
    }

private:
    const char* dll_;
    const char* name_;
    R failed_;
    mutable std::once_flag once_;
    mutable R (*fn_)(A...) = nullptr;
    mutable DWORD error_ = 0;
};

}  // namespace platform::windows
