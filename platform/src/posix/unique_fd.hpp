/*
 * Adapts POSIX descriptors to UniqueHandle: -1 is the empty value, and ::close ends a held
 * descriptor.
 */
#pragma once
// An owned file descriptor.
#include <unistd.h>

#include "../unique_handle.hpp"

namespace platform::detail {

struct FdTraits {
    using type = int;
    static int none() noexcept { return -1; }
    // Any negative value counts as empty, so UniqueHandle stores it as -1.
    static bool valid(int fd) noexcept { return fd >= 0; }
    static void close(int fd) noexcept { ::close(fd); }
};

using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace platform::detail
