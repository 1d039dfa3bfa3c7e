/*
 * Performs HTTP exchanges through libcurl's multi interface, entirely on the calling thread.
 * http_request sets up one easy handle and drives it in a loop; libcurl's callbacks run inside
 * that loop and record replies, activity and stop reasons in a Transfer on its stack. The loop
 * reads the clocks kept there to decide on idleness and deadline, and only once it has ended is
 * the outcome turned into a response or an exception. A cancel from another thread touches nothing
 * but the Waker. The JSON and GET helpers fill in a request and call http_request; the address
 * helpers stand apart.
 */
#include "tovu_client_sdk/common/http_client.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "tovu_client_sdk/common/curl_library.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl reports a callback's refusal as the same write error whatever the cause, so the callback
// leaves its reason here.
enum class Stop { none, body_too_large, headers_too_large };

// The state that http_request shares with its callbacks. They run inside multi_perform on the same
// thread, so it needs no lock, but it must outlive the transfer because libcurl holds a bare
// pointer to it.
struct Transfer {
    HttpResponse response;
    std::size_t max_body = kSmallReplyBytes;
    std::size_t max_headers = kMaxReplyHeaderBytes;
    std::size_t header_bytes = 0;
    SteadyClock::time_point last_activity = SteadyClock::now();
    // -1 matches no real count, so even a first progress report of 0 bytes counts as activity.
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;
    bool headers_done = false;  // the blank line after the final reply's headers has come
    Stop stop = Stop::none;
    long status = 0;  // of the latest status line
    HttpBodySink sink;
    // An exception must not unwind through libcurl's C frames, so on_body parks it here and
    // http_request rethrows it after the loop.
    std::exception_ptr sink_failure;
    // Kept beside the deadline so that on_body can start the full span again when the sink reports
    // progress.
    SteadyClock::duration deadline_span{};
    SteadyClock::time_point deadline;

    // False for a 302 or a 500 even when a sink is set: such a body is gathered in the response
    // under max_body.
    bool streamed() const { return sink && status >= 200 && status <= 299; }
};

void strip_blanks(std::string& s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t b = s.find_first_not_of(" \t");
    s.erase(0, b == std::string::npos ? s.size() : b);
}

// Returning anything but the count ends the transfer with a write error, which the stop reason
// then turns into "reply too large".
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    transfer->last_activity = SteadyClock::now();
    if (transfer->streamed()) {
        try {
            const bool progressed = transfer->sink(std::string_view(data, n));
            // The sink's own work is no wait for the server.
            transfer->last_activity = SteadyClock::now();
            if (progressed) transfer->deadline = transfer->last_activity + transfer->deadline_span;
        } catch (...) {
            transfer->sink_failure = std::current_exception();
            return 0;
        }
        return n;
    }
    // Written as a subtraction that cannot wrap: with a cap of 100 and 90 bytes held, a piece of
    // 10 is taken and one of 11 stops the transfer.
    if (n > transfer->max_body - std::min(transfer->max_body, transfer->response.body.size())) {
        transfer->stop = Stop::body_too_large;
        return 0;
    }
    // Growth by doubling would briefly hold the old and the new buffer, nearly three times the cap
    // at the end. Reserving the cap once costs only address space: pages become resident as the
    // body fills them.
    std::string& body = transfer->response.body;
    if (body.size() + n > body.capacity()) body.reserve(transfer->max_body);
    body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    transfer->last_activity = SteadyClock::now();
    // Never reset, not even when a new status line clears the headers, so a run of interim replies
    // cannot get past the cap.
    transfer->header_bytes += n;  // interim replies (100 Continue) count too
    if (transfer->header_bytes > transfer->max_headers) {
        transfer->stop = Stop::headers_too_large;
        return 0;
    }
    // libcurl passes one whole header line without a terminating null; the copy supplies the one
    // that strtol needs.
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->response.headers.clear();  // a new status line (after 100 Continue) starts over
        transfer->headers_done = false;
        const auto space = line.find(' ');
        // In "HTTP/1.1 200 OK" the space is at index 8 and the number is read from index 9. A line
        // without a space gives 0, which streamed() does not take for success.
        transfer->status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        // http_request reads this flag to tell an oversized header line from a real lack of memory
        // later in the reply.
        transfer->headers_done = true;
        return n;
    }
    auto colon = line.find(':');
    // Only the first colon separates, so a value such as an address keeps its own. A line without
    // a colon is dropped, though its bytes were counted.
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        strip_blanks(name);
        strip_blanks(value);
        // An announced length over the cap ends the exchange before any of the body is read.
        if (ascii_lower(name) == "content-length") {
            char* end = nullptr;
            unsigned long long announced = std::strtoull(value.c_str(), &end, 10);
            // The end pointer rules out a value that has no digits. A number too large for the
            // type saturates and is still over the cap, while a length equal to the cap passes.
            if (end != value.c_str() && announced > transfer->max_body && !transfer->streamed()) {
                transfer->stop = Stop::body_too_large;
                return 0;
            }
        }
        transfer->response.headers.emplace_back(std::move(name), std::move(value));
    }
    return n;
}

// Upload progress counts as activity too: a large request body being accepted slowly is not idle.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* transfer = static_cast<Transfer*>(user);
    // libcurl also calls this while nothing moves. Refreshing the clock only when a count changed
    // is what lets the idle limit run out.
    if (dlnow != transfer->last_down || ulnow != transfer->last_up) {
        transfer->last_down = dlnow;
        transfer->last_up = ulnow;
        transfer->last_activity = SteadyClock::now();
    }
    // Any other value than 0 could make libcurl abort the transfer.
    return 0;
}

// Lets a cancelling thread wake the transfer's wait while the multi handle exists, and never after:
// the callback may still be running on the other thread when the request has already returned.
struct Waker {
    std::mutex mutex;
    CURLM* multi = nullptr;
    void wake() {
        // Held across the wakeup, so that detach() waits for a wake in progress and the multi
        // handle cannot be destroyed under it.
        std::lock_guard lock(mutex);
        if (multi) detail::curl_library().multi_wakeup(multi);
    }
    void detach() {
        std::lock_guard lock(mutex);
        multi = nullptr;
    }
};

// Like the other deleters here, it is not called for null by unique_ptr, so a handle that failed
// to start needs no special case.
struct CurlDeleter {
    void operator()(CURL* handle) const { detail::curl_library().easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { detail::curl_library().multi_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { detail::curl_library().slist_free_all(list); }
};

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// Uses a larger unit only when it divides evenly: 4194304 gives "4 MiB", 65536 gives "64 KiB" and
// 1536 stays "1536 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (std::size_t{1} << 10) && bytes % (std::size_t{1} << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

// The session's multi handle holds the connection cache that its requests share.
struct HttpSession::Connections {
    std::unique_ptr<CURLM, MultiDeleter> multi;
};

// The friend through which http_request reaches a session's private connections. The multi handle
// is made at the session's first request; a failed attempt leaves it null, so the next request
// tries again. There is no lock, hence the rule of one thread per session.
struct HttpSessionAccess {
    static CURLM* multi(HttpSession& session) {
        auto& held = session.connections_->multi;
        if (!held) held.reset(detail::curl_library().multi_init());
        return held.get();
    }
};

HttpSession::HttpSession() : connections_(std::make_unique<Connections>()) {}

// Defined here because destroying the unique_ptr needs the complete Connections type, which the
// header only declares.
HttpSession::~HttpSession() = default;

std::string HttpResponse::header(std::string_view name) const {
    std::string wanted = ascii_lower(name);
    for (const auto& [key, value] : headers) {
        // A repeated header yields its first value only; the others remain in the list.
        if (ascii_lower(key) == wanted) return value;
    }
    return "";
}

HttpResponse http_request(const HttpRequest& request) {
    const HttpOptions& options = request.options;
    const std::string where = request.method + " " + request.url + ": ";
    // Checked before any handle exists, so a request cancelled beforehand opens no connection.
    if (options.cancel && options.cancel->cancelled()) throw CancelledError(where + "cancelled");

    const detail::CurlLibrary& api = detail::curl_library();
    std::unique_ptr<CURL, CurlDeleter> handle(api.easy_init());
    // Connections live in the multi handle: a session's outlives the request, a request's own not.
    std::unique_ptr<CURLM, MultiDeleter> own;
    CURLM* multi = nullptr;
    if (options.session) {
        multi = HttpSessionAccess::multi(*options.session);
    } else {
        own.reset(api.multi_init());
        multi = own.get();
    }
    if (!handle || !multi) throw TransportError(where + "cannot start an HTTP transfer");
    CURL* curl = handle.get();

    Transfer transfer;
    // Zero or a negative limit falls back to 30 seconds. With no deadline given, the whole
    // exchange then gets 30 + 30 = 60 seconds, and a limit of 5 gets 35.
    const double limit_seconds = request.timeout_seconds > 0 ? request.timeout_seconds : 30;
    const double deadline_seconds =
        options.deadline_seconds > 0 ? options.deadline_seconds : limit_seconds + kDeadlineAllowanceSeconds;
    transfer.max_body = options.max_reply_bytes;
    transfer.max_headers = options.max_header_bytes;
    transfer.sink = options.body_sink;
    const auto limit = std::chrono::duration<double>(limit_seconds);
    const auto started = SteadyClock::now();
    transfer.deadline_span =
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(deadline_seconds));
    transfer.deadline = started + transfer.deadline_span;
    transfer.last_activity = started;

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // A bare pointer while the list grows, since the first append creates its head. Until the
    // unique_ptr takes over below, an early exit has to free it by hand.
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        // A line end would let the value add headers of its own; the name alone is safe to report.
        if (has_control_character(name) || has_control_character(value)) {
            api.slist_free_all(list);
            throw TransportError(where + "the header " + replace_invalid_utf8(name) +
                                 " holds a control character and was not sent");
        }
        // libcurl reads "Name:" with nothing after it as an order to leave the header out; "Name;"
        // sends it with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = api.slist_append(list, line.c_str());
    }
    // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    list = api.slist_append(list, "Expect:");
    headers.reset(list);

    // Rounded up because libcurl takes 0 as its own default limit: 0.0004 seconds becomes 1 ms.
    long connect_ms = static_cast<long>(std::ceil(std::min(limit_seconds, deadline_seconds) * 1000));
    api.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from opening its other schemes, such as file.
    api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // Without this libcurl may use signals for its timeouts, which does not go with requests on
    // several threads.
    api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    api.easy_setopt(curl, CURLOPT_NOPROXY, options.direct ? "*" : "127.0.0.1,localhost,::1");
    // A 3xx reply is returned as data, so the request's headers never travel on to another host.
    api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    // A streamed body is bounded by its sink, and the other replies by on_body.
    if (!options.body_sink) {
        api.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_reply_bytes));
    }
    api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    api.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // The progress callback runs only when progress reporting is switched on, and it is off by
    // default.
    api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (request.method == "POST") {
        api.easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy this body, so the request must stay alive until the transfer ends.
        // The explicit size lets a body contain null bytes.
        api.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method == "GET") {
        api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        // Replaces only the method word; when there is a body, setting the post fields is what
        // makes libcurl send it.
        api.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            api.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }

    if (api.multi_add_handle(multi, curl) != CURLM_OK) throw TransportError(where + "cannot start an HTTP transfer");
    // Shared with the cancel callback, so that the mutex still exists if a late wake runs after
    // this function has returned.
    auto waker = std::make_shared<Waker>();
    waker->multi = multi;

    enum class Ended { done, cancelled, idle, deadline, failed } ended = Ended::done;
    {
        // A cancel from another thread wakes curl_multi_poll at once; the loop then sees the flag.
        CancelCallbackScope wake_on_cancel(options.cancel, [waker] { waker->wake(); });
        int running = 1;
        while (true) {
            // Tested at the top of each round, so that a poll cut short by a wake leads straight
            // to the cancellation.
            if (options.cancel && options.cancel->cancelled()) {
                ended = Ended::cancelled;
                break;
            }
            if (api.multi_perform(multi, &running) != CURLM_OK) {
                ended = Ended::failed;
                break;
            }
            // Comes before the time checks: an exchange that completed in this round counts as
            // done even if its deadline has just passed.
            if (running == 0) break;
            auto now = SteadyClock::now();
            // Read anew in each round because on_body may have moved it.
            const auto deadline = transfer.deadline;
            if (now >= deadline) {
                ended = Ended::deadline;
                break;
            }
            auto idle = now - transfer.last_activity;
            if (idle > limit) {
                ended = Ended::idle;
                break;
            }
            auto left = std::min(deadline - now, std::chrono::duration_cast<SteadyClock::duration>(limit - idle));
            // With 20 s to the deadline and 29.5 s idle of 30, this gives 501 ms. The added
            // millisecond makes up for the truncation; otherwise the last fraction would be spent
            // spinning on waits of 0 ms.
            auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
            // Returns earlier on socket activity or a wakeup; the cap of 1000 ms has the flag and
            // clocks looked at again at least about once a second.
            api.multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait_ms, 1000)), nullptr);
        }
        // Has to come before the multi handle can go away; a cancel arriving from here on finds
        // null and does nothing.
        waker->detach();
    }

    CURLcode code = CURLE_OK;
    if (ended == Ended::done) {
        int queued = 0;
        // Starts as a failure, so that a loop that ended without a completion message for this
        // handle is not taken for success.
        code = CURLE_GOT_NOTHING;
        while (CURLMsg* message = api.multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) code = message->data.result;
        }
    }
    // Comes after the result was copied out, since libcurl's messages do not survive the removal,
    // and before either handle is destroyed. In a session the connection can stay cached in the
    // multi handle for the next request.
    api.multi_remove_handle(multi, curl);

    // Goes first because libcurl knows the sink's exception only as a write error, which would
    // hide it from the caller.
    if (transfer.sink_failure) std::rethrow_exception(transfer.sink_failure);
    switch (ended) {
        case Ended::cancelled:
            throw CancelledError(where + "cancelled");
        case Ended::idle:
            throw TimeoutError(where + "timed out after " + seconds_text(limit_seconds) + " seconds without a reply");
        case Ended::deadline:
            throw TimeoutError(where + "timed out: the reply did not complete within " + seconds_text(deadline_seconds) +
                               " seconds");
        case Ended::failed:
            throw TransportError(where + "the HTTP transfer failed");
        case Ended::done:
            break;
    }
    // The stop reasons are tested before the general check of the code, which would report the
    // callback's refusal as a plain write error. The second condition is libcurl's own refusal of
    // an announced length over the cap.
    if (transfer.stop == Stop::body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
        throw ReplyTooLargeError(where + "reply too large: the body is over " + size_text(options.max_reply_bytes));
    }
    // libcurl refuses a single header line of over 100 KiB as "out of memory" before we see it.
    if (transfer.stop == Stop::headers_too_large || (code == CURLE_OUT_OF_MEMORY && !transfer.headers_done)) {
        throw ReplyTooLargeError(where + "reply too large: the headers are over " + size_text(options.max_header_bytes));
    }
    // The only time limit given to libcurl is the one for connecting, so this is a connection that
    // took too long.
    if (code == CURLE_OPERATION_TIMEDOUT) {
        throw TimeoutError(where + "timed out after " + seconds_text(limit_seconds) + " seconds without a reply");
    }
    if (code != CURLE_OK) throw TransportError(where + api.easy_strerror(code));
    api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // The response is a member of a local, which is not moved implicitly; without the move the
    // whole body would be copied.
    return std::move(transfer.response);
}

HttpResponse http_post_json(const std::string& url, const Json& body, HttpHeaders headers, double timeout_seconds,
                            HttpOptions options) {
    bool has_type = false;
    for (const auto& h : headers) {
        if (ascii_lower(h.first) == "content-type") has_type = true;
    }
    // Added only when the caller gave none in any letter case, so that the header is not sent
    // twice.
    if (!has_type) headers.emplace_back("Content-Type", "application/json");
    return http_request({.method = "POST",
                         .url = url,
                         .headers = std::move(headers),
                         .body = body.dump(-1, ' ', false, Json::error_handler_t::replace),
                         .timeout_seconds = timeout_seconds,
                         .options = std::move(options)});
}

HttpResponse http_get(const std::string& url, HttpHeaders headers, double timeout_seconds, HttpOptions options) {
    return http_request({.method = "GET",
                         .url = url,
                         .headers = std::move(headers),
                         .body = {},
                         .timeout_seconds = timeout_seconds,
                         .options = std::move(options)});
}

bool is_loopback_host(std::string_view host) {
    std::string name = ascii_lower(host);
    return name == "127.0.0.1" || name == "::1" || name == "[::1]" || name == "localhost";
}

std::string url_host(const std::string& url) {
    const detail::CurlLibrary& api = detail::curl_library();
    CURLU* parsed = api.url();
    if (!parsed) return "";
    std::string host;
    char* part = nullptr;
    // Uses libcurl's own parser, so the host reported is read by the same rules as in a request.
    // Without flags, an address that lacks a scheme does not parse and gives "".
    if (api.url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        api.url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
        host = part;
        api.free(part);
    }
    api.url_cleanup(parsed);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(base) + "/" + std::string(path);
}

}  // namespace tovu
