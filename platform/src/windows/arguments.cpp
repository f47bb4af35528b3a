#include "platform/arguments.hpp"

#include <windows.h>

#include <shellapi.h>

#include "wide.hpp"

namespace platform {

std::vector<std::string> arguments(int argc, char** argv) {
    int n = 0;
    wchar_t** wide_argv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    if (!wide_argv || n != argc) {
        // The system's command line does not match main's view of it (a program started without one):
        // take what the C runtime gave.
        if (wide_argv) LocalFree(wide_argv);
        for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
        return out;
    }
    for (int i = 1; i < n; ++i) out.push_back(windows::narrow(wide_argv[i]));
    LocalFree(wide_argv);
    return out;
}

}  // namespace platform
