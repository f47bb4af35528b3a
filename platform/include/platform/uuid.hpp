#pragma once
// Random (version 4) UUIDs.
#include <string>

namespace platform {

// A new random UUID as lower-case text, 8-4-4-4-12 hexadecimal digits.
std::string new_uuid();

}  // namespace platform
