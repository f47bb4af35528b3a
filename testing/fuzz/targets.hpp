#pragma once
// Fuzz targets of the desktop program's readers: each takes any bytes and must neither crash nor trip a
// sanitizer. Shared by the replay driver (CTest: every file under testing/fuzz/<target>/) and the
// mutating driver (run by hand, in a build with AddressSanitizer and UBSan).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

using Target = void (*)(const std::uint8_t* data, std::size_t size);

struct NamedTarget {
    const char* name;
    Target run;
};

// json_text, records, env_file, daemon_line.
const std::vector<NamedTarget>& targets();
Target find(const std::string& name);

// Stops the process (abort) when an invariant a target checks does not hold.
void check(bool ok, const char* what);

}  // namespace fuzz
