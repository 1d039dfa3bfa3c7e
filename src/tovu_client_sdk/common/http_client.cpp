#include "tovu_client_sdk/common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "tovu_client_sdk/common/errors.hpp"

namespace tovu {
namespace {

using SteadyClock = std::chrono::steady_clock;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    HttpResponse response;
    double limit_seconds = 30;
    SteadyClock::time_point last_activity = SteadyClock::now();
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;
    bool idle_timeout = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->response.body.append(data, size * count);
    transfer->last_activity = SteadyClock::now();
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    transfer->last_activity = SteadyClock::now();
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->response.headers.clear();  // a new status line (after 100 Continue) starts over
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        auto strip = [](std::string& s) {
            while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
            size_t b = s.find_first_not_of(' ');
            s.erase(0, b == std::string::npos ? s.size() : b);
        };
        strip(name);
        strip(value);
        transfer->response.headers.emplace_back(std::move(name), std::move(value));
    }
    return size * count;
}

// The idle watchdog: any progress in either direction restarts the wait; a wait longer than the
// limit aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* transfer = static_cast<Transfer*>(user);
    auto now = SteadyClock::now();
    if (dlnow != transfer->last_down || ulnow != transfer->last_up) {
        transfer->last_down = dlnow;
        transfer->last_up = ulnow;
        transfer->last_activity = now;
        return 0;
    }
    std::chrono::duration<double> idle = now - transfer->last_activity;
    if (idle.count() > transfer->limit_seconds) {
        transfer->idle_timeout = true;
        return 1;
    }
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) return value;
    }
    return "";
}

HttpResponse http_request(const HttpRequest& request) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) throw TransportError(request.method + " " + request.url + ": cannot start an HTTP transfer");
    CURL* curl = handle.get();

    Transfer transfer;
    transfer.limit_seconds = request.timeout_seconds > 0 ? request.timeout_seconds : 30;
    long limit_ms = static_cast<long>(std::ceil(transfer.limit_seconds * 1000));

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    list = curl_slist_append(list, "Expect:");
    headers.reset(list);

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }

    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        std::string where = request.method + " " + request.url + ": ";
        if (transfer.idle_timeout || code == CURLE_OPERATION_TIMEDOUT) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", transfer.limit_seconds);
            throw TransportError(where + "timed out after " + seconds + " seconds without a reply");
        }
        throw TransportError(where + curl_easy_strerror(code));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

HttpResponse http_post_json(const std::string& url, const Json& body, HttpHeaders headers, double timeout_seconds) {
    bool has_type = false;
    for (const auto& h : headers) {
        if (lower(h.first) == "content-type") has_type = true;
    }
    if (!has_type) headers.emplace_back("Content-Type", "application/json");
    return http_request({.method = "POST",
                         .url = url,
                         .headers = std::move(headers),
                         .body = body.dump(-1, ' ', false, Json::error_handler_t::replace),
                         .timeout_seconds = timeout_seconds});
}

HttpResponse http_get(const std::string& url, HttpHeaders headers, double timeout_seconds) {
    return http_request({.method = "GET", .url = url, .headers = std::move(headers), .timeout_seconds = timeout_seconds});
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(base) + "/" + std::string(path);
}

}  // namespace tovu
