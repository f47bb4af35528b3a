// A stand-in for the system programs the host-system commands start (sc, reg, net, msiexec.exe, where),
// built for both systems. A test copies it into a folder of its own under the program's name (with the
// executable suffix of the system) and writes the answer it is to replay beside it:
//
//   <folder>/<role>.out    bytes for standard output (absent: nothing)
//   <folder>/<role>.err    bytes for standard error (absent: nothing)
//   <folder>/<role>.exit   the exit code, in decimal (absent: 0)
//
// where <role> is the name it was started under without ".exe". Before answering it records its
// arguments, one a line, in <folder>/<role>.args (written whole, then renamed into place, so a reader
// never sees half a list).
#include <cstdlib>
#include <string>

#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace {

std::string role_of(std::string name) {
    if (name.size() > 4 && platform::utf8::lower_ascii(name.substr(name.size() - 4)) == ".exe")
        name.resize(name.size() - 4);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    const auto self = platform::program_path();
    const auto dir = platform::program_dir();
    if (!self || !dir) return 125;
    const std::string base = self->substr(self->find_last_of("/\\") + 1);
    const std::string prefix = platform::join(*dir, role_of(base));

    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
    if (!platform::write_file_atomic(prefix + ".args", args)) return 125;

    if (auto out = platform::read_file(prefix + ".out"))
        (void)platform::write_all(platform::Fd::standard_output(), *out);
    if (auto err = platform::read_file(prefix + ".err"))
        (void)platform::write_all(platform::Fd::standard_error(), *err);
    auto code = platform::read_file(prefix + ".exit");
    return code ? std::atoi(code->c_str()) : 0;
}
