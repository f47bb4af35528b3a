#pragma once
// Whole files in the tests, on both systems: paths are UTF-8 (also on Windows) and bytes pass unchanged.
#include <string>

namespace test_support {

// The file's bytes ("" when it cannot be read).
std::string read_text(const std::string& path);
// Replaces the file's bytes with `text`; false when it cannot be written.
bool write_text(const std::string& path, const std::string& text);

}  // namespace test_support
