/*
 * Loads libcurl.so.4 at run time and binds every entry point the CurlLibrary table holds, then
 * runs the library's global initialisation. The work happens once per process. Every caller then
 * gets the same table, or null together with the reason it failed.
 */
#include "platform/curl_library.hpp"

#include <mutex>

#include "platform/library.hpp"

namespace platform {

namespace {

// Looks name up in the library and stores the function pointer in fn, or null when the symbol is
// missing; returns whether it was found.
template <typename F>
bool bind(const Library& lib, const char* name, F& fn) {
    fn = lib.function<F>(name).value_or(nullptr);
    return fn != nullptr;
}

}  // namespace

const CurlLibrary* curl_library(std::string* why) {
    static std::once_flag once;
    static CurlLibrary api;
    static const CurlLibrary* loaded = nullptr;
    static std::string failure;
    // call_once runs the load a single time even when threads race; a failure is remembered in
    // failure and reported to every later caller.
    std::call_once(once, [] {
        auto loaded_lib = Library::load("libcurl.so.4");
        if (!loaded_lib) {
            failure = "cannot load the HTTP library: " + loaded_lib.error();
            return;
        }
        const Library& lib = *loaded_lib;
        CurlLibrary c;
        // The global initialiser is needed only here, so it is not kept in the table.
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
        // The table is published only after every bind and the initialisation have succeeded, so
        // loaded is either null or a complete table.
        api = c;
        loaded = &api;
    });
    // why may be null, and it is written only on failure.
    if (!loaded && why) *why = failure;
    return loaded;
}

}  // namespace platform
