/*
 * Tests platform::http against a local loopback server whose answers come from route. run puts the
 * request's head and body callbacks into a Seen record and then calls perform. The cases check the
 * status, the final URL, the head lines, the body, what the server read, and the error texts for
 * transport failures. resolve is tested alone as URL arithmetic, and on Windows
 * secure_failure_text is tested as a mapping from WinHTTP codes and status flags to texts.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback_http.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <winhttp.h>

#include "../src/windows/tls_text.hpp"
#include "../src/windows/wide.hpp"
#endif

using namespace std::chrono_literals;
using platform_test::LoopbackHttp;

namespace {

// Builds a whole HTTP/1.1 answer and sets Content-Length from the body, so the client can tell
// where the body ends; for example "moving" gives "Content-Length: 6". Connection: close is sent
// with every answer.
std::string answer(const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The loopback server's paths.
std::string route(const std::string& request) {
    // The path is the text between the first and second space of the request line, so "GET
    // /end?x=1 HTTP/1.1" gives "/end?x=1"; the query stays part of the path and must match
    // exactly.
    auto path = request.substr(request.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (path == "/echo")
        return answer("200 OK", "X-Answer: yes\r\n", "got " + request.substr(request.find("\r\n\r\n") + 4));
    if (path == "/start") return answer("302 Found", "Location: /end?x=1\r\n", "moving");
    if (path == "/end?x=1") return answer("200 OK", "", "arrived");
    if (path == "/big") return answer("200 OK", "", std::string(200'000, 'b'));
    if (path == "/fail") return answer("500 Internal Server Error", "", "boom");
    // The transport test expects a request here to end in a time-out.
    if (path == "/silent") return {};
    return answer("404 Not Found", "", "");
}

// Head lines are kept one per callback call, in order, so the test can check that the last one is
// the bare "\r\n" that ends the head.
struct Seen {
    std::vector<std::string> head;
    std::string body;
};

// Replaces the request's callbacks on its own copy. The lambdas capture seen by reference, which
// holds because perform finishes before run returns. on_body refuses a piece when the body kept so
// far plus that piece would pass body_limit (1 MiB by default). The /big case with a limit of 1000
// counts on that refusal to stop perform with completed false and an error text.
platform::http::Response run(platform::http::Request r, Seen& seen, std::size_t body_limit = 1u << 20) {
    r.on_head_line = [&seen](std::string_view line) {
        seen.head.emplace_back(line);
        return true;
    };
    r.on_body = [&seen, body_limit](std::string_view piece) {
        if (seen.body.size() + piece.size() > body_limit) return false;
        seen.body.append(piece);
        return true;
    };
    return platform::http::perform(r);
}

// Lines match only when equal in full, including their trailing "\r\n".
bool has_line(const Seen& s, const std::string& line) {
    for (const auto& l : s.head)
        if (l == line) return true;
    return false;
}

}  // namespace

TEST(PlatformHttp, ExchangesRedirectsAndStops) {
    LoopbackHttp server(route);
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        std::string method, path;
        bool follow;
        std::size_t body_limit;
        bool completed;
        long status;
        std::string final_path, body, head_line;
    };
    const std::vector<Case> cases = {
        {"POST with headers and body", "POST", "/echo", false, 1u << 20, true, 200, "/echo", "got a=1&b=%20",
         "X-Answer: yes\r\n"},
        {"GET", "GET", "/echo", false, 1u << 20, true, 200, "/echo", "got ", "HTTP/1.1 200 OK\r\n"},
        {"server failure", "GET", "/fail", false, 1u << 20, true, 500, "/fail", "boom",
         "HTTP/1.1 500 Internal Server Error\r\n"},
        {"redirect not followed", "GET", "/start", false, 1u << 20, true, 302, "/start", "moving",
         "Location: /end?x=1\r\n"},
        {"redirect followed", "GET", "/start", true, 1u << 20, true, 200, "/end?x=1", "arrived", "HTTP/1.1 200 OK\r\n"},
        {"body over the caller's limit", "GET", "/big", false, 1000, false, 200, "/big", "", "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::http::Request r;
        r.method = c.method;
        r.url = server.url(c.path);
        r.headers = {"X-Test: yes"};
        if (c.method == "POST") {
            r.headers.push_back("Content-Type: application/x-www-form-urlencoded");
            r.body = "a=1&b=%20";
        }
        r.user_agent = "probe/1";
        r.timeout = 120s;  // answers: only a hang takes this long
        r.connect_timeout = 120s;
        r.follow_redirects = c.follow;
        r.max_redirects = 3;
        Seen seen;
        auto got = run(r, seen, c.body_limit);
        EXPECT_EQ(got.completed, c.completed) << got.error;
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.final_url, server.url(c.final_path));
        // An incomplete exchange is judged by its error text alone, because how much of the body
        // arrived before the refusal is not fixed.
        if (c.completed)
            EXPECT_EQ(seen.body, c.body);
        else
            EXPECT_FALSE(got.error.empty());
        // No case may keep the whole 200,000-byte /big body; the limited case has to stop before
        // that.
        EXPECT_LT(seen.body.size(), 200'000u);
        EXPECT_TRUE(has_line(seen, c.head_line));
        ASSERT_FALSE(seen.head.empty());
        EXPECT_EQ(seen.head.back(), "\r\n");  // the end of the head
    }
    // What the server read: the method, the caller's headers and the body.
    auto requests = server.requests();
    // The server keeps requests in their order of arrival, so the first two are the POST and GET
    // cases. Redirects and later cases only add more after them.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("\r\nX-Test: yes\r\n"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("\r\nUser-Agent: probe/1\r\n"), std::string::npos) << requests[0];
    // "a=1&b=%20" is 9 bytes long, which gives Content-Length 9, and the request has to end with
    // exactly those 9 bytes.
    EXPECT_NE(requests[0].find("\r\nContent-Length: 9\r\n"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[0].substr(requests[0].size() - 9), "a=1&b=%20");
    EXPECT_EQ(requests[1].rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << requests[1];
}

TEST(PlatformHttp, TransportFailuresHaveTheSameTextsEverywhere) {
    LoopbackHttp server(route);
    ASSERT_TRUE(server.ok());
    const std::uint16_t closed = platform_test::closed_port();
    struct Case {
        const char* name;
        std::string url;
        std::string starts, ends;
        std::chrono::milliseconds limit;  // short only where the time-out is the failure
    };
    // The refused text carries the elapsed milliseconds in its middle, so each case checks only a
    // fixed start and a fixed end; an empty end matches any ending.
    const std::vector<Case> cases = {
        {"refused", "http://127.0.0.1:" + std::to_string(closed) + "/x",
         "Failed to connect to 127.0.0.1 port " + std::to_string(closed) + " after ", " ms: Couldn't connect to server",
         120s},
        {"never answers", server.url("/silent"), "Operation timed out after ", " bytes received", 300ms},
        {"scheme not allowed", "ftp://127.0.0.1/x", "Protocol \"ftp\" not supported", "", 120s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::http::Request r;
        r.url = c.url;
        r.timeout = c.limit;
        r.connect_timeout = c.limit;
        Seen seen;
        auto got = run(r, seen);
        EXPECT_FALSE(got.completed);
        // Status 0 means no answer head was read, and the empty head list below confirms that no
        // head line callback ran.
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.error.rfind(c.starts, 0), 0u) << got.error;
        EXPECT_TRUE(got.error.ends_with(c.ends)) << got.error;
        EXPECT_TRUE(seen.head.empty());
    }
}

TEST(PlatformHttp, ResolvesLocations) {
    struct Case {
        std::string base, location;
        std::optional<std::string> want;
    };
    // Relative locations take the base's scheme, host and port. A relative path replaces the last
    // segment, ".." climbs one folder from a base ending in "/", a location that is only a query
    // keeps the base path, and "//" takes only the base scheme. A base that cannot be parsed gives
    // nullopt.
    const std::vector<Case> cases = {
        {"http://h.example:8080/a/b?q=1", "/c", "http://h.example:8080/c"},
        {"http://h.example/a/b", "c?x=1", "http://h.example/a/c?x=1"},
        {"http://h.example/a/b/", "../c", "http://h.example/a/c"},
        {"http://h.example/a/b", "?y=2", "http://h.example/a/b?y=2"},
        {"http://h.example/a", "https://o.example/p", "https://o.example/p"},
        {"https://h.example/a", "//o.example/p", "https://o.example/p"},
        {"not a url", "/c", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.location);
        EXPECT_EQ(platform::http::resolve(c.base, c.location), c.want);
    }
}

#if defined(_WIN32)
// A refused certificate names its cause as libcurl does on Debian (wine's WinHTTP has no TLS server to
// refuse here: the texts are checked from the codes and the status callback's flags).
TEST(PlatformHttp, RefusedCertificatesNameTheirCause) {
    const std::string issuer = "SSL certificate problem: unable to get local issuer certificate";
    const std::string name = "SSL: no alternative certificate subject name matches target host name 'h.example'";
    const std::string date = "SSL certificate problem: certificate has expired or is not yet valid";
    struct Case {
        DWORD code, flags;
        std::string text;
    };
    const Case cases[] = {
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, issuer},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, name},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, date},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED,
         "SSL certificate problem: certificate revoked"},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
         "SSL certificate problem: unable to get certificate CRL"},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE,
         "SSL certificate problem: unsupported certificate purpose"},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT,
         "SSL certificate problem: invalid certificate"},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "SSL connect error"},
        // Several causes: the gravest is named.
        {ERROR_WINHTTP_SECURE_FAILURE,
         WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID |
             WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
         issuer},
        // The system's own codes name the cause without a callback.
        {ERROR_WINHTTP_SECURE_INVALID_CA, 0, issuer},
        {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, 0, name},
        {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, 0, date},
        // Nothing more known: the system's text.
        {ERROR_WINHTTP_SECURE_FAILURE, 0,
         "SSL certificate problem: " + platform::windows::error_text(ERROR_WINHTTP_SECURE_FAILURE)},
    };
    // The trace shows the code and the flags as decimal numbers, which is how a failing case is
    // found among the rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.flags));
        EXPECT_EQ(platform::http::secure_failure_text(c.code, c.flags, "h.example"), c.text);
    }
}
#endif
