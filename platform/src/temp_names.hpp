#pragma once
// The names of the temp files an atomic write makes beside its target, and how their leftovers are told
// apart from other files (files.hpp: write_file_atomic, remove_temp_leftovers).
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform::temp_names {

// ".tmp-<16 hex digits>" from a random number.
inline std::string suffix(std::uint64_t random) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".tmp-%016llx", static_cast<unsigned long long>(random));
    return buf;
}

// `entry` (a name in the folder of a file named `name`) is a temp name of a write of it: `<name>.tmp-<16
// lower-case hex digits>`, or `<name>.tmp.<digits>` of earlier builds.
inline bool is_leftover(std::string_view name, std::string_view entry) {
    auto tail_of = [&](std::string_view mark, std::string_view& tail) {
        if (entry.size() <= name.size() + mark.size() || entry.substr(0, name.size()) != name ||
            entry.substr(name.size(), mark.size()) != mark)
            return false;
        tail = entry.substr(name.size() + mark.size());
        return true;
    };
    std::string_view t;
    if (tail_of(".tmp-", t)) return t.size() == 16 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (tail_of(".tmp.", t)) return t.find_first_not_of("0123456789") == std::string::npos;
    return false;
}

}  // namespace platform::temp_names
