#pragma once
// What the system-neutral half of the file classes needs from each system's half.
#include <cstdint>

namespace platform::detail {

// Closes the descriptor or handle an InputFile or OutputFile keeps as a number, leaving -1 there; nothing
// when it is already -1.
void close_native_file(std::intptr_t& native) noexcept;

}  // namespace platform::detail
