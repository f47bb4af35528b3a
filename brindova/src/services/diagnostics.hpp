#pragma once
// The desktop program's diagnostic output: whole lines to standard error or output, and elapsed times
// as those lines write them.
#include <chrono>
#include <string>
#include <string_view>

namespace brindova {

// One diagnostic line to standard error (written whole, so lines of several threads do not mix).
void diag_line(std::string_view text);
// One line to standard output.
void out_line(std::string_view text);
// Elapsed time as "1.5s", "523.1009ms", "87µs", "12ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace brindova
