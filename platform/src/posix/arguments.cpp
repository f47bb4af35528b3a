/*
 * Copies the command-line arguments into strings, skipping argv[0], the program name.
 */
#include "platform/arguments.hpp"

namespace platform {

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

}  // namespace platform
