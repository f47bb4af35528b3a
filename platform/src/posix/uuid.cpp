/*
 * Makes the text of a new random UUID in lower-case, hyphenated form.
 */
#include "platform/uuid.hpp"

#include <uuid/uuid.h>

namespace platform {

std::string new_uuid() {
    uuid_t u;
    uuid_generate_random(u);
    // 36 characters plus the terminating zero that uuid_unparse_lower writes.
    char buf[37];
    uuid_unparse_lower(u, buf);
    return buf;
}

}  // namespace platform
