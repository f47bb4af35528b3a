#pragma once
// The program's command-line arguments as UTF-8 texts. On Windows the C runtime hands `main` its
// arguments in the ANSI code page, where a character outside it (a Chinese device name on a Western
// system) becomes "?"; this reads the command line as the system keeps it (UTF-16) instead. Elsewhere the
// arguments are taken as given.
#include <string>
#include <vector>

namespace platform {

// argv[1..argc-1] of `main`.
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace platform
