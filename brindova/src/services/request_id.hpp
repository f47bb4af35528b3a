#pragma once
// The ids that pair the daemon's replies with the client's requests.
#include <string>

namespace brindova {

// A fresh random version-4 UUID, 36 lower-case characters.
std::string new_request_id();

}  // namespace brindova
