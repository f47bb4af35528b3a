#pragma once
// The steps of an atomic write on Windows (files.cpp), named here so that the platform tests can hold the
// temp file open between them, as another program may.
#include <expected>
#include <string>
#include <string_view>

#include <windows.h>

#include "platform/files.hpp"
#include "unique_handle.hpp"

namespace platform::detail {

// Writes `data` to a fresh temp file beside `path` (`<path>.tmp-<16 hex digits>`) and flushes it to disk.
// 0 with the temp's name in `tmp` and its handle in `out`, or the error (no temp left). The handle may
// rename and delete the file, and lets others read it and delete or rename it meanwhile (a reader, a
// virus scanner, another save): once renamed, it is the saved file, which others open at once.
DWORD write_temp_beside(const std::string& path, std::string_view data, std::string& tmp, UniqueKernelHandle& out);

// Moves the finished temp (open as `h`) to `path`, replacing what is there when `replace`, and closes it;
// the temp is gone either way.
std::expected<void, FileError> publish(UniqueKernelHandle& h, const std::string& tmp, const std::string& path,
                                       bool replace);

// How a temp file went (discard_temp), from the best way to the last.
enum class DiscardWay {
    Posix,    // through its handle, its name at once, even while others hold it open
    OnClose,  // through its handle, its name once the last handle to it is closed
    ByName,   // by its name after its handle was closed (when the system deletes through no handle)
    Failed,   // the name is still there
};

// Deletes the temp open as `h` (named `tmp`) through its handle, trying the ways from `first` on, and closes
// it. A program that holds the temp open then (a virus scanner) cannot keep it: it goes when they close it
// at the latest.
DiscardWay discard_temp(UniqueKernelHandle& h, const std::string& tmp, DiscardWay first = DiscardWay::Posix);

}  // namespace platform::detail
