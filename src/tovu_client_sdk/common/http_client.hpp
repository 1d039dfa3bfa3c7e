#pragma once
// The one HTTP client of the library. No retries, TLS always verified, no redirects followed,
// no proxy for loopback. Every exchange is bounded: in size (reply body and headers), in time
// (each wait for data and the whole exchange) and by an optional cancellation handle.
//
// Thread-safety: every function may run on any thread; a request blocks only its own thread, and
// its cancellation handle may be triggered from any other.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tovu_client_sdk/common/cancellation.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Reply body caps. Small replies (the bridge, token refresh, health) are a few KiB in practice;
// sync pulls and ask/continue replies may carry a service's whole history, hence the larger cap.
inline constexpr std::size_t kSmallReplyBytes = std::size_t{4} << 20;   // 4 MiB
inline constexpr std::size_t kLargeReplyBytes = std::size_t{64} << 20;  // 64 MiB
// Status line plus all header lines of one reply.
inline constexpr std::size_t kMaxReplyHeaderBytes = std::size_t{64} << 10;  // 64 KiB
// A request's overall deadline, unless it sets its own: its per-wait limit plus this allowance,
// so that a server trickling one byte per wait still ends the exchange.
inline constexpr double kDeadlineAllowanceSeconds = 30;

// The connections of a run of requests to one service (a push of many events), kept from one
// request to the next: a request over the session reuses a connection that an earlier one left
// open when the server keeps it alive, instead of connecting again. The connections close when the
// session goes. A session serves one request at a time: it belongs to the thread using it.
class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

private:
    friend struct HttpSessionAccess;
    struct Connections;
    std::unique_ptr<Connections> connections_;
};

// Receives the body of a successful (2xx) reply piece by piece as it arrives, in place of
// HttpResponse::body; true when the piece completed a whole unit of the reply (an element of a
// list), which starts the overall deadline again. What it throws ends the transfer and reaches
// the caller of http_request as it is.
using HttpBodySink = std::function<bool(std::string_view piece)>;

struct HttpOptions {
    std::size_t max_reply_bytes = kSmallReplyBytes;        // reply body; passing it ends the transfer
    std::size_t max_header_bytes = kMaxReplyHeaderBytes;   // reply headers, likewise
    double deadline_seconds = 0;  // whole exchange; 0: the per-wait limit + kDeadlineAllowanceSeconds
    CancelHandle cancel;          // empty: cannot be cancelled
    bool direct = false;          // never through a proxy, whatever the environment says
    HttpSession* session = nullptr;  // kept connections to use; none: the request's own, closed after it
    // Where a 2xx body goes as it arrives; the sink then bounds what it holds, and max_reply_bytes
    // bounds only the bodies of other replies. Empty: the body is gathered in the response.
    HttpBodySink body_sink;
};

struct HttpRequest {
    std::string method = "GET";   // "GET" or "POST"
    std::string url;
    HttpHeaders headers;
    std::string body;             // sent for POST
    double timeout_seconds = 30;  // bounds connecting and each wait for reply data
    HttpOptions options;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;          // names as received
    std::string body;

    // The first header with that name (compared without letter case), "" when absent.
    std::string header(std::string_view name) const;
};

// Sends the request. Every HTTP status is returned as data. Failures throw, naming the method and
// the address, never a header value:
// - ReplyTooLargeError (a TransportError) when the body or the headers pass their cap, as soon as
//   they do ("reply too large");
// - TimeoutError (a TransportError) when a wait or the overall deadline passes;
// - TransportError for any other failure (no connection, TLS failure, a malformed address, a
//   header value holding a control character, which would split the request);
// - CancelledError (not a TransportError) when the handle is triggered, within milliseconds;
// - whatever the body sink throws.
HttpResponse http_request(const HttpRequest& request);

// A POST of the JSON value in its compact form with "Content-Type: application/json".
HttpResponse http_post_json(const std::string& url, const Json& body, HttpHeaders headers, double timeout_seconds,
                            HttpOptions options = {});

// A GET.
HttpResponse http_get(const std::string& url, HttpHeaders headers, double timeout_seconds, HttpOptions options = {});

// True for the loopback names 127.0.0.1, ::1 (bracketed or not) and localhost (any letter case).
bool is_loopback_host(std::string_view host);

// The host of an http or https address without brackets ("" when the address does not parse).
std::string url_host(const std::string& url);

// base + path with exactly one "/" between them, whatever trailing slashes base has.
std::string join_url(std::string_view base, std::string_view path);

}  // namespace tovu
