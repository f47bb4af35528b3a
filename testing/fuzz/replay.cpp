// Replays every file under <corpus>/<target>/ through that target (the regression part of the fuzzing,
// run by CTest in every build): `brindova_fuzz_replay <corpus folder> <target>`.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "targets.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <corpus folder> <target>\n", argv[0]);
        return 2;
    }
    auto target = fuzz::find(argv[2]);
    if (!target) {
        std::fprintf(stderr, "unknown target %s\n", argv[2]);
        return 2;
    }
    std::filesystem::path dir = std::filesystem::path(argv[1]) / argv[2];
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        target(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        ++n;
    }
    std::printf("%s: %zu inputs replayed\n", argv[2], n);
    return n == 0 ? 1 : 0;
}
