#include "tovu_client_sdk/common/curl_library.hpp"

#include <mutex>
#include <string>

#include "tovu_client_sdk/common/errors.hpp"

#if !defined(_WIN32)
#include "tovu_client_sdk/common/loaded_library.hpp"
#endif

namespace tovu::detail {
namespace {

#if defined(_WIN32)

CurlLibrary load() {
    if (::curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw TransportError("cannot initialise libcurl");
    // Filled by position, so the order must match the members of CurlLibrary; two functions of the
    // same type could be swapped without a compile error.
    return {&::curl_easy_init,       &::curl_easy_setopt,     &::curl_easy_getinfo,       &::curl_easy_cleanup,
            &::curl_easy_strerror,   &::curl_multi_init,      &::curl_multi_add_handle,   &::curl_multi_remove_handle,
            &::curl_multi_perform,   &::curl_multi_poll,      &::curl_multi_wakeup,       &::curl_multi_info_read,
            &::curl_multi_cleanup,   &::curl_slist_append,    &::curl_slist_free_all,     &::curl_url,
            &::curl_url_set,         &::curl_url_get,         &::curl_url_cleanup,        &::curl_free};
}

#else

CurlLibrary load() {
    // libcurl keeps global state (its TLS back end) for the rest of the process.
    const LoadedLibrary<TransportError> library(TOVU_CURL_SONAME, "libcurl");
    const auto look_up = [&library](const char* name, auto& into) {
        library.look_up(name, into, "; it is older than 7.88");
    };
    CurlLibrary curl{};
    look_up("curl_easy_init", curl.easy_init);
    look_up("curl_easy_setopt", curl.easy_setopt);
    look_up("curl_easy_getinfo", curl.easy_getinfo);
    look_up("curl_easy_cleanup", curl.easy_cleanup);
    look_up("curl_easy_strerror", curl.easy_strerror);
    look_up("curl_multi_init", curl.multi_init);
    look_up("curl_multi_add_handle", curl.multi_add_handle);
    look_up("curl_multi_remove_handle", curl.multi_remove_handle);
    look_up("curl_multi_perform", curl.multi_perform);
    look_up("curl_multi_poll", curl.multi_poll);
    look_up("curl_multi_wakeup", curl.multi_wakeup);
    look_up("curl_multi_info_read", curl.multi_info_read);
    look_up("curl_multi_cleanup", curl.multi_cleanup);
    look_up("curl_slist_append", curl.slist_append);
    look_up("curl_slist_free_all", curl.slist_free_all);
    look_up("curl_url", curl.url);
    look_up("curl_url_set", curl.url_set);
    look_up("curl_url_get", curl.url_get);
    look_up("curl_url_cleanup", curl.url_cleanup);
    look_up("curl_free", curl.free);
    decltype(&::curl_global_init) global_init = nullptr;
    look_up("curl_global_init", global_init);
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw TransportError("cannot initialise libcurl");
    return curl;
}

#endif

}  // namespace

// The mutex lets one thread load while others wait. ready is set after load() returns, so when it
// throws, the next call tries again. The reference stays valid after the lock is released, because
// the table is static and not written again.
const CurlLibrary& curl_library() {
    static std::mutex mutex;
    static CurlLibrary loaded{};
    static bool ready = false;
    std::lock_guard lock(mutex);
    if (!ready) {
        loaded = load();
        ready = true;
    }
    return loaded;
}

std::jthread load_curl_library_early() {
    return std::jthread([] {
        try {
            curl_library();
        } catch (const std::exception&) {
            // The first exchange tries again and reports it.
        }
    });
}

}  // namespace tovu::detail
