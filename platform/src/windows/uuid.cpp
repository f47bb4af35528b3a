#include "platform/uuid.hpp"

#include <cstdio>

#include <windows.h>
#include <rpc.h>

namespace platform {

// UuidCreate makes version 4 UUIDs from the system's random source.
std::string new_uuid() {
    UUID u;
    if (UuidCreate(&u) != RPC_S_OK) return {};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(u.Data1), u.Data2, u.Data3, u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3],
                  u.Data4[4], u.Data4[5], u.Data4[6], u.Data4[7]);
    return buf;
}

}  // namespace platform
