#pragma once
// Helpers for reading JSON objects into records: keys are matched without regard to letter case, and a
// value of the wrong kind is described by its JSON kind.
#include <string>
#include <string_view>

#include "types/json_writer.hpp"

namespace devprobe::json {

// The key in the folded form used for matching: ASCII letters lowered, plus the two non-ASCII letters
// that fold onto ASCII ones (KELVIN SIGN -> k, LATIN SMALL LETTER LONG S -> s).
std::string fold_key(std::string_view key);

// "bool", "number", "string", "array", "object" or "null".
const char* kind_name(const Value& v);

}  // namespace devprobe::json
