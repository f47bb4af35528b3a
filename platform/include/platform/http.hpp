#pragma once
// HTTP exchanges: one request, one (or, following redirects, the last) answer, blocking the calling thread
// up to the request's own limits. No proxy is ever used and certificates are always checked. libcurl on
// Debian (loaded by the first request, not with the program), WinHTTP on Windows; both give the same
// texts for the common failures (a refused connection, a time-out).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    // Extra head lines, "Name: value"; "Name:" (no value) keeps the client from sending a header of its own.
    std::vector<std::string> headers;
    std::string body;  // sent with a POST
    // The whole exchange (redirects included), and the connection set-up alone; zero: no limit of that kind.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connect_timeout{0};
    // Redirects: not followed (the redirect is the answer), or followed up to `max_redirects` times.
    bool follow_redirects = false;
    int max_redirects = 0;
    // The schemes allowed for the URL and any redirect target: "http,https" or "https".
    std::string schemes = "http,https";
    std::string ca_file;     // the certificates trusted instead of the system's; empty: the system's
    std::string user_agent;  // empty: no User-Agent header
    // Compressed answers: nullopt none; "" every coding the client decodes; else the codings asked for
    // ("gzip"). The body handed on is always decoded.
    std::optional<std::string> accept_encoding;
    bool http1_1 = false;  // never a newer protocol version

    // Every head line as it arrives, with its line break: the status line ("HTTP/1.1 200 OK\r\n"), each
    // header, and the empty line ("\r\n") that ends a head, for every answer read (an interim 1xx and each
    // redirect followed have their own). Returning false stops the exchange.
    std::function<bool(std::string_view)> on_head_line;
    // The body, piece by piece. Returning false stops the exchange.
    std::function<bool(std::string_view)> on_body;
};

struct Response {
    bool completed = false;  // the exchange ran to its end; otherwise `error` says why it did not
    long status = 0;         // the last answer's status code; 0 when none was read
    std::string final_url;   // the URL of the last request sent
    std::string error;       // e.g. "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"
};

Response perform(const Request& request);

// The absolute URL that `location` (a Location header's value, absolute or relative) names from `base`;
// nullopt when either cannot be read as a URL.
std::optional<std::string> resolve(const std::string& base, const std::string& location);

}  // namespace platform::http
