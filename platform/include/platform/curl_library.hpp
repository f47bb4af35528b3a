#pragma once
// libcurl, loaded when the first HTTP request needs it instead of with the program. Linking it would make
// every start of both programs pay for loading and relocating the library and its thirty-odd dependencies
// (and make every later library load search them), although most runs send no request at all.
#include <curl/curl.h>

#include <string>

namespace platform {

// The libcurl entry points the programs use, bound once.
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

// Loads libcurl and runs its global initialisation, once per process (thread-safe); later calls return
// the same table. The library is never unloaded nor cleaned up: workers still running at exit may use
// it. nullptr when the library, one of its entry points or its initialisation failed; `why` (when given)
// then says which, the same text on every call.
const CurlLibrary* curl_library(std::string* why = nullptr);

}  // namespace platform
