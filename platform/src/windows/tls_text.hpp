#pragma once
// The text of a refused TLS connection, from WinHTTP's code and the flags of its
// WINHTTP_CALLBACK_STATUS_SECURE_FAILURE notification, worded as libcurl words the same cause on Debian.
#include <string>
#include <string_view>

namespace platform::http {

// `code`: the failed call's error (ERROR_WINHTTP_SECURE_FAILURE or one of the ERROR_WINHTTP_SECURE_CERT_…
// codes); `flags`: WINHTTP_CALLBACK_STATUS_FLAG_… bits the request's status callback saw (0: none);
// `host`: the host name asked for.
std::string secure_failure_text(unsigned long code, unsigned long flags, std::string_view host);

}  // namespace platform::http
