#pragma once
// The one HTTP client of the library. No retries, TLS always verified, no proxy for loopback.
#include <string>
#include <utility>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";   // "GET" or "POST"
    std::string url;
    HttpHeaders headers;
    std::string body;             // sent for POST
    double timeout_seconds = 30;  // bounds connecting and each wait for reply data
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;          // names as received
    std::string body;

    // The first header with that name (compared without letter case), "" when absent.
    std::string header(std::string_view name) const;
};

// Sends the request. Every HTTP status is returned as data; a transport failure (no connection,
// TLS failure, time-out, a malformed address) throws TransportError naming the method and the
// address, never a header value.
HttpResponse http_request(const HttpRequest& request);

// A POST of the JSON value in its compact form with "Content-Type: application/json".
HttpResponse http_post_json(const std::string& url, const Json& body, HttpHeaders headers, double timeout_seconds);

// A GET.
HttpResponse http_get(const std::string& url, HttpHeaders headers, double timeout_seconds);

// base + path with exactly one "/" between them, whatever trailing slashes base has.
std::string join_url(std::string_view base, std::string_view path);

}  // namespace tovu
