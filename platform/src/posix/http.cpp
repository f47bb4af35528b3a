#include "platform/http.hpp"

#include <curl/curl.h>

#include <mutex>

#include "platform/library.hpp"

// libcurl is loaded when the first request needs it instead of with the program. Linking it would make
// every start of both programs pay for loading and relocating the library and its thirty-odd dependencies
// (and make every later library load search them), although most runs send no request at all.

namespace platform::http {

namespace {

// The libcurl entry points used here, bound once.
struct CurlLibrary {
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_free) free = nullptr;
};

template <typename F>
bool bind(const Library& lib, const char* name, F& fn) {
    fn = lib.function<F>(name).value_or(nullptr);
    return fn != nullptr;
}

// Loads libcurl and runs its global initialisation, once per process (thread-safe). The library is never
// unloaded nor cleaned up: workers still running at exit may use it. nullptr when the library, one of its
// entry points or its initialisation failed; `why` then says which, the same text on every call.
const CurlLibrary* curl_library(std::string* why) {
    static std::once_flag once;
    static CurlLibrary api;
    static const CurlLibrary* loaded = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        auto loaded_lib = Library::load("libcurl.so.4");
        if (!loaded_lib) {
            failure = "cannot load the HTTP library: " + loaded_lib.error();
            return;
        }
        const Library& lib = *loaded_lib;
        CurlLibrary c;
        decltype(&curl_global_init) global_init = nullptr;
        if (!bind(lib, "curl_global_init", global_init) || !bind(lib, "curl_easy_init", c.easy_init) ||
            !bind(lib, "curl_easy_setopt", c.easy_setopt) || !bind(lib, "curl_easy_perform", c.easy_perform) ||
            !bind(lib, "curl_easy_getinfo", c.easy_getinfo) || !bind(lib, "curl_easy_cleanup", c.easy_cleanup) ||
            !bind(lib, "curl_easy_strerror", c.easy_strerror) || !bind(lib, "curl_slist_append", c.slist_append) ||
            !bind(lib, "curl_slist_free_all", c.slist_free_all) || !bind(lib, "curl_url", c.url) ||
            !bind(lib, "curl_url_set", c.url_set) || !bind(lib, "curl_url_get", c.url_get) ||
            !bind(lib, "curl_url_cleanup", c.url_cleanup) || !bind(lib, "curl_free", c.free)) {
            failure = "the HTTP library lacks an entry point";
            return;
        }
        if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            failure = "cannot initialise the HTTP library";
            return;
        }
        api = c;
        loaded = &api;
    });
    if (!loaded && why) *why = failure;
    return loaded;
}

// One easy handle with its header list and error buffer. The handle goes first: the list and the buffer
// it points to must outlive it.
struct Handle {
    const CurlLibrary& curl;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    CURL* h;
    explicit Handle(const CurlLibrary& lib) : curl(lib), h(lib.easy_init()) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) curl.easy_cleanup(h);
        if (headers) curl.slist_free_all(headers);
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    const auto* r = static_cast<const Request*>(user);
    std::size_t len = size * n;
    if (r->on_head_line && !r->on_head_line(std::string_view(data, len))) return 0;
    return len;
}

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
    const auto* r = static_cast<const Request*>(user);
    std::size_t len = size * n;
    if (r->on_body && !r->on_body(std::string_view(data, len))) return 0;
    return len;
}

}  // namespace

Response perform(const Request& r) {
    Response out;
    out.final_url = r.url;
    const CurlLibrary* curl = curl_library(&out.error);
    if (!curl) return out;
    Handle c(*curl);
    if (!c.h) {
        out.error = "cannot create HTTP client";
        return out;
    }
    auto setopt = curl->easy_setopt;
    setopt(c.h, CURLOPT_ERRORBUFFER, c.errbuf);
    setopt(c.h, CURLOPT_URL, r.url.c_str());
    setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    if (r.http1_1) setopt(c.h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setopt(c.h, CURLOPT_PROTOCOLS_STR, r.schemes.c_str());
    setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, r.schemes.c_str());
    setopt(c.h, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    if (r.follow_redirects) setopt(c.h, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
    setopt(c.h, CURLOPT_PROXY, "");  // no proxies from the environment
    setopt(c.h, CURLOPT_NOPROXY, "*");
    setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!r.ca_file.empty()) setopt(c.h, CURLOPT_CAINFO, r.ca_file.c_str());
    setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    if (r.connect_timeout.count() > 0)
        setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    if (r.accept_encoding) setopt(c.h, CURLOPT_ACCEPT_ENCODING, r.accept_encoding->c_str());
    if (!r.user_agent.empty()) setopt(c.h, CURLOPT_USERAGENT, r.user_agent.c_str());
    setopt(c.h, CURLOPT_HEADERFUNCTION, on_header);
    setopt(c.h, CURLOPT_HEADERDATA, &r);
    setopt(c.h, CURLOPT_WRITEFUNCTION, on_data);
    setopt(c.h, CURLOPT_WRITEDATA, &r);
    for (const auto& line : r.headers) c.headers = curl->slist_append(c.headers, line.c_str());
    if (c.headers) setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    if (r.method == "POST") {
        setopt(c.h, CURLOPT_POST, 1L);
        setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        setopt(c.h, CURLOPT_POSTFIELDS, r.body.c_str());
    } else {
        setopt(c.h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl->easy_perform(c.h);
    curl->easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &out.status);
    char* final_url = nullptr;
    curl->easy_getinfo(c.h, CURLINFO_EFFECTIVE_URL, &final_url);
    if (final_url) out.final_url = final_url;
    out.completed = rc == CURLE_OK;
    if (!out.completed) out.error = c.errbuf[0] ? std::string(c.errbuf) : std::string(curl->easy_strerror(rc));
    return out;
}

std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    const CurlLibrary* curl = curl_library(nullptr);
    if (!curl) return std::nullopt;
    CURLU* u = curl->url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    if (curl->url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl->url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
        char* full = nullptr;
        if (curl->url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
            out = full;
            curl->free(full);
        }
    }
    curl->url_cleanup(u);
    return out;
}

}  // namespace platform::http
