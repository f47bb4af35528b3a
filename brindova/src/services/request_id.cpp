/*
 * Request ids are the platform's fresh UUIDs, returned unchanged.
 */
#include "services/request_id.hpp"

#include "platform/uuid.hpp"

namespace brindova {

std::string new_request_id() { return platform::new_uuid(); }

}  // namespace brindova
