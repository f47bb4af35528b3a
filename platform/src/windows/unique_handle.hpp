#pragma once
// An owned handle of a kernel object (a file, a pipe, a process, a job, ...).
#include <windows.h>

#include "../unique_handle.hpp"

namespace platform::detail {

// Functions answer either null or INVALID_HANDLE_VALUE for "no handle", each its own way: both hold nothing.
struct KernelHandleTraits {
    using type = HANDLE;
    static HANDLE none() noexcept { return nullptr; }
    static bool valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) noexcept { ::CloseHandle(h); }
};

using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;

}  // namespace platform::detail
