#pragma once
// The path syntax of the system the library is built for; paths_common.cpp builds the shared path rules
// (join, parent_dir, absolute_path, ...) on it. Each system's paths.cpp defines these.
#include <cstddef>
#include <string_view>

namespace platform::path_syntax {

// The separator join() writes.
char separator() noexcept;
// A character that separates components.
bool is_separator(char c) noexcept;
// How many leading characters of `path` name its root ("/" here; "C:\" or "\\server\share\" on
// Windows); 0 for a relative path.
std::size_t root_length(std::string_view path) noexcept;

}  // namespace platform::path_syntax
