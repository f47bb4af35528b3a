#include "platform/http.hpp"

#include <curl/curl.h>

#include <mutex>

#include "platform/library.hpp"
#include "../unique_handle.hpp"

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

// What libcurl hands out and frees itself. A handle exists only where the library loaded, and the library
// stays loaded: the traits find it again to end one.
template <class T, auto CurlLibrary::*Free>
struct CurlTraits {
    using type = T*;
    static type none() noexcept { return nullptr; }
    static bool valid(type p) noexcept { return p != nullptr; }
    static void close(type p) noexcept { (curl_library(nullptr)->*Free)(p); }
};

using Easy = detail::UniqueHandle<CurlTraits<CURL, &CurlLibrary::easy_cleanup>>;
using HeaderList = detail::UniqueHandle<CurlTraits<curl_slist, &CurlLibrary::slist_free_all>>;
using Url = detail::UniqueHandle<CurlTraits<CURLU, &CurlLibrary::url_cleanup>>;

// One easy handle with its header list and error buffer. The handle is declared last so that it ends
// first: the list and the buffer it points to must outlive it.
struct Handle {
    char errbuf[CURL_ERROR_SIZE] = {0};
    HeaderList headers;
    Easy h;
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
    Handle c;
    c.h.reset(curl->easy_init());
    if (!c.h.valid()) {
        out.error = "cannot create HTTP client";
        return out;
    }
    CURL* const easy = c.h.get();
    const auto setopt = curl->easy_setopt;
    setopt(easy, CURLOPT_ERRORBUFFER, c.errbuf);
    setopt(easy, CURLOPT_URL, r.url.c_str());
    setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (r.http1_1) setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setopt(easy, CURLOPT_PROTOCOLS_STR, r.schemes.c_str());
    setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, r.schemes.c_str());
    setopt(easy, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    if (r.follow_redirects) setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
    setopt(easy, CURLOPT_PROXY, "");  // no proxies from the environment
    setopt(easy, CURLOPT_NOPROXY, "*");
    setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!r.ca_file.empty()) setopt(easy, CURLOPT_CAINFO, r.ca_file.c_str());
    setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    if (r.connect_timeout.count() > 0)
        setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    if (r.accept_encoding) setopt(easy, CURLOPT_ACCEPT_ENCODING, r.accept_encoding->c_str());
    if (!r.user_agent.empty()) setopt(easy, CURLOPT_USERAGENT, r.user_agent.c_str());
    setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    setopt(easy, CURLOPT_HEADERDATA, &r);
    setopt(easy, CURLOPT_WRITEFUNCTION, on_data);
    setopt(easy, CURLOPT_WRITEDATA, &r);
    for (const auto& line : r.headers) {
        // The list grows in place; on failure it is left as it was, and the request is not sent without it.
        curl_slist* grown = curl->slist_append(c.headers.get(), line.c_str());
        if (!grown) {
            out.error = "cannot create HTTP client";
            return out;
        }
        c.headers.release();
        c.headers.reset(grown);
    }
    if (c.headers.valid()) setopt(easy, CURLOPT_HTTPHEADER, c.headers.get());
    if (r.method == "POST") {
        setopt(easy, CURLOPT_POST, 1L);
        setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        setopt(easy, CURLOPT_POSTFIELDS, r.body.c_str());
    } else {
        setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl->easy_perform(easy);
    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
    char* final_url = nullptr;
    curl->easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &final_url);
    if (final_url) out.final_url = final_url;
    out.completed = rc == CURLE_OK;
    if (!out.completed) out.error = c.errbuf[0] ? std::string(c.errbuf) : std::string(curl->easy_strerror(rc));
    return out;
}

std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    const CurlLibrary* curl = curl_library(nullptr);
    if (!curl) return std::nullopt;
    Url u(curl->url());
    if (!u.valid()) return std::nullopt;
    std::optional<std::string> out;
    if (curl->url_set(u.get(), CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl->url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
        char* full = nullptr;
        if (curl->url_get(u.get(), CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
            out = full;
            curl->free(full);
        }
    }
    return out;
}

}  // namespace platform::http
