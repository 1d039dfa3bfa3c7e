#pragma once
// The libcurl functions the HTTP client calls, looked up the first time one is needed.
//
// libcurl and the libraries it needs (TLS, Kerberos, LDAP, SSH...) are some thirty shared
// libraries; loading them when the program starts made every start of the window and of `tovu`
// several milliseconds slower, though most starts send nothing. So libcurl is opened at the first
// exchange instead (on Windows it is linked as usual).
//
// Threads: curl_library() may be called from any thread; the first call loads and initialises
// libcurl once for the process, and the table never changes afterwards.
#include <curl/curl.h>

#include <thread>

namespace tovu::detail {

struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
};

// Raises TransportError naming the library (or the function it lacks) when libcurl cannot be
// loaded or initialised; a later call tries again.
const CurlLibrary& curl_library();

// Starts loading libcurl on a thread of its own, for a caller about to send: the load then runs
// beside the caller's own start (the database, the queue) instead of before its first request.
// The returned thread joins when it goes; a failure to load is left to the first real use.
std::jthread load_curl_library_early();

}  // namespace tovu::detail
