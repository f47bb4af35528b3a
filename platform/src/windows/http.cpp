#include "platform/http.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/utf8.hpp"
#include "../unique_handle.hpp"
#include "system_library.hpp"
#include "tls_text.hpp"
#include "wide.hpp"

// WinHTTP, with the failures that callers show worded as libcurl words them on Debian, so both systems
// give the user the same texts.

namespace platform::http {

namespace {

using windows::narrow;
using windows::wide;
using Clock = std::chrono::steady_clock;

// WinHTTP from System32, loaded by the first request (system_library.hpp): these hide the imports.
template <typename Fn>
using WinHttpFunction = const windows::SystemFunction<Fn>;
WinHttpFunction<decltype(&::WinHttpCloseHandle)> WinHttpCloseHandle{"winhttp.dll", "WinHttpCloseHandle", FALSE};
WinHttpFunction<decltype(&::WinHttpCrackUrl)> WinHttpCrackUrl{"winhttp.dll", "WinHttpCrackUrl", FALSE};
WinHttpFunction<decltype(&::WinHttpQueryHeaders)> WinHttpQueryHeaders{"winhttp.dll", "WinHttpQueryHeaders", FALSE};
WinHttpFunction<decltype(&::WinHttpOpen)> WinHttpOpen{"winhttp.dll", "WinHttpOpen", nullptr};
WinHttpFunction<decltype(&::WinHttpSetTimeouts)> WinHttpSetTimeouts{"winhttp.dll", "WinHttpSetTimeouts", FALSE};
WinHttpFunction<decltype(&::WinHttpConnect)> WinHttpConnect{"winhttp.dll", "WinHttpConnect", nullptr};
WinHttpFunction<decltype(&::WinHttpOpenRequest)> WinHttpOpenRequest{"winhttp.dll", "WinHttpOpenRequest", nullptr};
WinHttpFunction<decltype(&::WinHttpSetOption)> WinHttpSetOption{"winhttp.dll", "WinHttpSetOption", FALSE};
WinHttpFunction<decltype(&::WinHttpAddRequestHeaders)> WinHttpAddRequestHeaders{"winhttp.dll",
                                                                                "WinHttpAddRequestHeaders", FALSE};
WinHttpFunction<decltype(&::WinHttpSendRequest)> WinHttpSendRequest{"winhttp.dll", "WinHttpSendRequest", FALSE};
WinHttpFunction<decltype(&::WinHttpReceiveResponse)> WinHttpReceiveResponse{"winhttp.dll", "WinHttpReceiveResponse",
                                                                            FALSE};
WinHttpFunction<decltype(&::WinHttpReadData)> WinHttpReadData{"winhttp.dll", "WinHttpReadData", FALSE};
WinHttpFunction<decltype(&::WinHttpSetStatusCallback)> WinHttpSetStatusCallback{
    "winhttp.dll", "WinHttpSetStatusCallback", WINHTTP_INVALID_STATUS_CALLBACK};

struct InternetTraits {
    using type = HINTERNET;
    static HINTERNET none() noexcept { return nullptr; }
    static bool valid(HINTERNET h) noexcept { return h != nullptr; }
    static void close(HINTERNET h) noexcept { WinHttpCloseHandle(h); }
};
using Handle = detail::UniqueHandle<InternetTraits>;

struct Parts {
    std::string scheme;  // lower case
    std::string host;
    INTERNET_PORT port = 0;
    DWORD secure_failures = 0;  // what the status callback saw of a refused certificate
    std::wstring object;        // path and query
    bool secure = false;
};

std::optional<Parts> crack(const std::string& url) {
    std::wstring w = wide(url);
    URL_COMPONENTS c{};
    c.dwStructSize = sizeof c;
    c.dwSchemeLength = static_cast<DWORD>(-1);
    c.dwHostNameLength = static_cast<DWORD>(-1);
    c.dwUrlPathLength = static_cast<DWORD>(-1);
    c.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &c) || c.dwHostNameLength == 0)
        return std::nullopt;
    Parts p;
    p.scheme = utf8::lower_ascii(narrow(std::wstring_view(c.lpszScheme, c.dwSchemeLength)));
    p.host = narrow(std::wstring_view(c.lpszHostName, c.dwHostNameLength));
    p.port = c.nPort;
    p.object.assign(c.lpszUrlPath, c.dwUrlPathLength);
    p.object.append(c.lpszExtraInfo, c.dwExtraInfoLength);
    if (auto hash = p.object.find(L'#'); hash != std::wstring::npos) p.object.resize(hash);
    if (p.object.empty()) p.object = L"/";
    p.secure = c.nScheme == INTERNET_SCHEME_HTTPS;
    return p;
}

// The scheme of a URL as written ("ftp" of "ftp://..."); empty when it has none.
std::string scheme_of(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    return utf8::lower_ascii(url.substr(0, colon));
}

bool allowed(const std::string& schemes, const std::string& scheme) {
    for (std::size_t start = 0; start <= schemes.size();) {
        std::size_t end = schemes.find(',', start);
        if (end == std::string::npos) end = schemes.size();
        if (utf8::trim_ascii(std::string_view(schemes).substr(start, end - start)) == scheme) return true;
        start = end + 1;
    }
    return false;
}

std::string not_supported(const std::string& scheme) {
    return "Protocol \"" + scheme + "\" not supported or disabled in libcurl";
}

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

DWORD limit_ms(std::chrono::milliseconds ms) {
    if (ms.count() <= 0) return 0;
    return static_cast<DWORD>(std::min<long long>(ms.count(), 0x7fffffff));
}

std::wstring raw_headers(HINTERNET request) {
    DWORD bytes = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &bytes, WINHTTP_NO_HEADER_INDEX);
    if (bytes == 0) return {};
    std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX))
        return {};
    buf.resize(bytes / sizeof(wchar_t));
    return buf;
}

// A request's status callback: gathers the causes of a refused certificate into the DWORD the request's
// context value points to.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr && length >= sizeof(DWORD))
        *reinterpret_cast<DWORD*>(context) |= *static_cast<const DWORD*>(info);
}

}  // namespace

std::string secure_failure_text(unsigned long code, unsigned long flags, std::string_view host) {
    // The system's own codes name one cause each; the callback's flags may name several.
    const std::pair<DWORD, DWORD> codes[] = {
        {ERROR_WINHTTP_SECURE_CERT_REVOKED, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED},
        {ERROR_WINHTTP_SECURE_INVALID_CA, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
        {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID},
        {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID},
        {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE},
        {ERROR_WINHTTP_SECURE_INVALID_CERT, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT},
        {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED},
        {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR},
    };
    for (const auto& [c, flag] : codes)
        if (code == c) flags |= flag;
    // The first cause that applies, the gravest first (libcurl too names one).
    const std::pair<DWORD, const char*> causes[] = {
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "SSL certificate problem: certificate revoked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "SSL certificate problem: unable to get local issuer certificate"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, nullptr},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
         "SSL certificate problem: certificate has expired or is not yet valid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "SSL certificate problem: unsupported certificate purpose"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "SSL certificate problem: invalid certificate"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "SSL certificate problem: unable to get certificate CRL"},
        {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "SSL connect error"},
    };
    for (const auto& [flag, text] : causes) {
        if (!(flags & flag)) continue;
        if (text) return text;
        return "SSL: no alternative certificate subject name matches target host name '" + std::string(host) + "'";
    }
    return "SSL certificate problem: " + windows::error_text(code);
}

namespace {

// What a failure's text is worded from, gathered as the exchange goes on.
struct Progress {
    Clock::time_point start = Clock::now();
    std::uint64_t received = 0;  // bytes of body so far
    std::string host;            // of the answer awaited now
    INTERNET_PORT port = 0;
    DWORD secure_failures = 0;  // what the status callback saw of a refused certificate
};

// A failed call's text, as libcurl would give it.
std::string failure_text(DWORD code, const Progress& p, int max_redirects) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case WSAECONNREFUSED:  // wine hands on the socket's own codes
            return "Failed to connect to " + p.host + " port " + std::to_string(p.port) + " after " +
                   std::to_string(ms_since(p.start)) + " ms: Couldn't connect to server";
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:
            return "Operation timed out after " + std::to_string(ms_since(p.start)) + " milliseconds with " +
                   std::to_string(p.received) + " bytes received";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "Could not resolve host: " + p.host;
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return "Maximum (" + std::to_string(max_redirects) + ") redirects followed";
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return std::string("URL using bad/illegal format or missing URL");
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return secure_failure_text(code, p.secure_failures, p.host);
        default:
            return windows::error_text(code);
    }
}

// Why the request is refused before anything is sent; nothing when it may go.
std::optional<std::string> refused_up_front(const Request& r) {
    if (auto scheme = scheme_of(r.url); !scheme.empty() && !allowed(r.schemes, scheme)) return not_supported(scheme);
    // Only the system's certificate store decides here; a certificate file is never half-honoured.
    if (!r.ca_file.empty())
        return "cannot use the certificate file " + r.ca_file + ": only the system's certificate store is used";
    return std::nullopt;
}

// Sets the session's time limits from the request's; answers the whole exchange's limit in ms (0: none).
DWORD set_timeouts(HINTERNET session, const Request& r) {
    const DWORD total = limit_ms(r.timeout);
    DWORD connect = limit_ms(r.connect_timeout);
    if (connect == 0 || (total != 0 && total < connect)) connect = total;
    auto as_timeout = [](DWORD ms) { return ms == 0 ? -1 : static_cast<int>(ms); };
    WinHttpSetTimeouts(session, static_cast<int>(connect), as_timeout(connect), as_timeout(total), as_timeout(total));
    return total;
}

// What is left of the whole exchange's time `total` (ms, 0: no limit) for the next wait (0: no limit);
// nothing once it has run out.
std::optional<DWORD> time_left(DWORD total, Clock::time_point start) {
    if (total == 0) return DWORD{0};
    long long rest = static_cast<long long>(total) - ms_since(start);
    if (rest <= 0) return std::nullopt;
    return static_cast<DWORD>(rest);
}

// A request's options before it is sent: the certificate callback (gathering into `secure_failures`),
// redirects left to the caller of WinHTTP, decompression as asked, and the request's own headers. False
// (with the system's error) when the headers cannot be added.
bool prepare(HINTERNET request, const Request& r, bool secure, DWORD& secure_failures) {
    if (secure) {
        // The cause of a refused certificate comes only through the status callback.
        secure_failures = 0;
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secure_failures);
        if (WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context))
            WinHttpSetStatusCallback(request, on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    }
    DWORD never = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &never, sizeof never)) {
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    }
    if (r.accept_encoding) {
        const std::string& want = *r.accept_encoding;
        DWORD flags = 0;
        if (want.empty() || want.find("gzip") != std::string::npos) flags |= WINHTTP_DECOMPRESSION_FLAG_GZIP;
        if (want.empty() || want.find("deflate") != std::string::npos) flags |= WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
        // Where the system cannot decompress, nothing compressed is asked for.
        if (flags) WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &flags, sizeof flags);
    }
    std::wstring headers;
    for (const auto& line : r.headers) {
        auto colon = line.find(':');
        // "Name:" keeps a header of the client's own from being sent; WinHTTP sends none of those.
        if (colon == std::string::npos || utf8::trim_ascii(std::string_view(line).substr(colon + 1)).empty()) continue;
        headers += wide(line) + L"\r\n";
    }
    return headers.empty() || WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(-1),
                                                       WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
}

// Sends the request (with the body when `method` is POST) and waits for the answer's head, within what is
// left of the exchange's time. 0, or the error code.
DWORD send(HINTERNET request, const Request& r, const std::string& method, DWORD total, Clock::time_point start) {
    const bool post = method == "POST";
    void* body = post && !r.body.empty() ? const_cast<char*>(r.body.data()) : WINHTTP_NO_REQUEST_DATA;
    const DWORD body_size = post ? static_cast<DWORD>(r.body.size()) : 0;
    auto wait = time_left(total, start);
    if (!wait) return ERROR_WINHTTP_TIMEOUT;
    if (*wait) {
        WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &*wait, sizeof *wait);
        WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &*wait, sizeof *wait);
    }
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size, body_size, 0))
        return GetLastError();
    if (!WinHttpReceiveResponse(request, nullptr)) return GetLastError();
    return 0;
}

// The answer's status (also into out.status; 0 when unknown) and its head, each line handed to the
// caller; `location` is its Location header (empty when none). False when the caller refused a line.
bool read_head(HINTERNET request, const Request& r, Response& out, DWORD& status, std::string& location) {
    DWORD size = sizeof status;
    status = 0;
    out.status = 0;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        out.status = static_cast<long>(status);

    const std::string head = narrow(raw_headers(request));
    location.clear();
    for (std::size_t at = 0; at < head.size();) {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        if (line.size() > 9 && utf8::lower_ascii(std::string_view(line).substr(0, 9)) == "location:")
            location = std::string(utf8::trim_ascii(std::string_view(line).substr(9)));
        if (!line.empty() && r.on_head_line && !r.on_head_line(line + "\r\n")) return false;
        at = end + 2;
    }
    return !r.on_head_line || r.on_head_line("\r\n");
}

// How reading the body ended.
enum class BodyEnd { Complete, Failed, Refused };

// Reads the body to its end within what is left of the exchange's time, handing it to the caller
// (counted into p.received). Failed: `code` says why; Refused: the caller stopped it.
BodyEnd read_body(HINTERNET request, const Request& r, DWORD total, Progress& p, DWORD& code) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto rest = time_left(total, p.start);
        if (!rest) {
            code = ERROR_WINHTTP_TIMEOUT;
            return BodyEnd::Failed;
        }
        if (*rest) WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &*rest, sizeof *rest);
        DWORD got = 0;
        if (!WinHttpReadData(request, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
            code = GetLastError();
            return BodyEnd::Failed;
        }
        if (got == 0) return BodyEnd::Complete;
        p.received += got;
        if (r.on_body && !r.on_body(std::string_view(buf.data(), got))) return BodyEnd::Refused;
    }
}

bool is_redirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Response perform(const Request& r) {
    Response out;
    out.final_url = r.url;
    Progress p;
    auto fail = [&](DWORD code) {
        out.error = failure_text(code, p, r.max_redirects);
        return out;
    };
    auto refuse = [&](std::string why) {
        out.error = std::move(why);
        return out;
    };

    if (auto why = refused_up_front(r)) return refuse(*why);
    std::wstring agent = wide(r.user_agent);
    Handle session(WinHttpOpen(r.user_agent.empty() ? nullptr : agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.valid()) return fail(GetLastError());
    const DWORD total = set_timeouts(session.get(), r);

    // Redirects are followed here, not by WinHTTP: every answer's head is seen, as with libcurl.
    std::string url = r.url;
    std::string method = r.method;
    int redirects = 0;
    for (;;) {
        out.final_url = url;
        auto parts = crack(url);
        if (!parts) return fail(ERROR_WINHTTP_INVALID_URL);
        p.host = parts->host;
        p.port = parts->port;
        Handle connection(WinHttpConnect(session.get(), wide(p.host).c_str(), p.port, 0));
        if (!connection.valid()) return fail(GetLastError());
        std::wstring wmethod = wide(method);
        Handle request(WinHttpOpenRequest(connection.get(), wmethod.c_str(), parts->object.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          parts->secure ? WINHTTP_FLAG_SECURE : 0));
        if (!request.valid()) return fail(GetLastError());
        if (!prepare(request.get(), r, parts->secure, p.secure_failures)) return fail(GetLastError());
        if (const DWORD e = send(request.get(), r, method, total, p.start)) return fail(e);

        DWORD status = 0;
        std::string location;
        if (!read_head(request.get(), r, out, status, location)) return refuse("Failed writing header");
        if (r.follow_redirects && is_redirect(status) && !location.empty()) {
            if (redirects >= r.max_redirects) return fail(ERROR_WINHTTP_REDIRECT_FAILED);
            auto next = resolve(url, location);
            if (!next) return fail(ERROR_WINHTTP_INVALID_URL);
            if (auto scheme = scheme_of(*next); !allowed(r.schemes, scheme)) return refuse(not_supported(scheme));
            ++redirects;
            url = *next;
            if (status != 307 && status != 308) method = "GET";  // the form is not sent again
            continue;
        }
        DWORD code = 0;
        switch (read_body(request.get(), r, total, p, code)) {
            case BodyEnd::Failed:
                return fail(code);
            case BodyEnd::Refused:
                return refuse("Failure writing output to destination");
            case BodyEnd::Complete:
                break;
        }
        out.completed = true;
        return out;
    }
}

namespace {

// RFC 3986's removal of "." and ".." segments from a path.
std::string remove_dot_segments(std::string_view in) {
    std::vector<std::string_view> kept;
    bool trailing = false;
    std::size_t at = in.starts_with('/') ? 1 : 0;
    while (at <= in.size()) {
        std::size_t end = in.find('/', at);
        if (end == std::string_view::npos) end = in.size();
        auto seg = in.substr(at, end - at);
        trailing = end == in.size() && (seg == "." || seg == "..");
        if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (seg != ".") {
            kept.push_back(seg);
        }
        at = end + 1;
    }
    std::string out;
    for (auto seg : kept) out += "/" + std::string(seg);
    if (trailing || out.empty()) out += "/";
    return out;
}

// Spaces and bytes outside printable ASCII, %-encoded as a URL carries them.
std::string encode_unsafe(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool has_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// "scheme://authority", the path and the query ("?..." or empty) of an absolute URL.
struct Split {
    std::string origin, path, query;
};

std::optional<Split> split(const std::string& url) {
    if (!crack(url)) return std::nullopt;
    auto sep = url.find("://");
    std::size_t path_at = url.find_first_of("/?#", sep + 3);
    Split s;
    s.origin = url.substr(0, path_at);
    if (path_at == std::string::npos) return s;
    std::string rest = url.substr(path_at);
    if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    auto q = rest.find('?');
    s.path = rest.substr(0, q);
    if (q != std::string::npos) s.query = rest.substr(q);
    return s;
}

}  // namespace

std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    auto b = split(base);
    if (!b) return std::nullopt;
    std::string loc = encode_unsafe(utf8::trim_ascii(location));
    std::string joined;
    if (has_scheme(loc))
        joined = loc;
    else if (loc.starts_with("//"))
        joined = b->origin.substr(0, b->origin.find("://") + 1) + loc;
    else if (loc.starts_with('/'))
        joined = b->origin + loc;
    else if (loc.empty() || loc.starts_with('#'))
        joined = b->origin + (b->path.empty() ? "/" : b->path) + b->query;
    else if (loc.starts_with('?'))
        joined = b->origin + (b->path.empty() ? "/" : b->path) + loc;
    else
        joined = b->origin + b->path.substr(0, b->path.rfind('/') + 1) + (b->path.empty() ? "/" : "") + loc;
    auto out = split(joined);
    if (!out) return std::nullopt;
    return out->origin + remove_dot_segments(out->path) + out->query;
}

}  // namespace platform::http
