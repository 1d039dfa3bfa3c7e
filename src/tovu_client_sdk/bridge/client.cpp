/*
 * Sends requests to the local bridge through the shared HTTP functions. get and post both ask
 * url_for first, so a refused path or address throws before the token is read; the headers are
 * then the caller's with the token laid over them. health and acting_folder go through get with
 * the token switched off, and acting_folder is the one place here that looks into a reply.
 */
#include "tovu_client_sdk/bridge/client.hpp"

#include <utility>

#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"

namespace tovu {
namespace {

HttpHeaders to_http_headers(const BridgeHeaders& headers) {
    HttpHeaders out;
    out.reserve(headers.size());
    for (const auto& [name, value] : headers) out.emplace_back(name, value);
    return out;
}

// The bridge is on this machine: a proxy would carry its token elsewhere.
template <typename Options>
HttpOptions bridge_http_options(const Options& options) {
    // The timeout is not among these options: get and post hand it over as an argument of its own.
    return {.max_reply_bytes = options.max_reply_bytes, .cancel = options.cancel, .direct = true};
}

}  // namespace

std::string remote_bridge_refusal(const std::string& base_url) {
    return "The local bridge address " + base_url +
           " is not a loopback address (127.0.0.1, ::1 or localhost), so nothing is sent there; set "
           "\"allow_remote_bridge\": true in sdk_config.json to use it.";
}

BridgeClient::BridgeClient(std::string base_url, std::shared_ptr<TOVUAuth> auth, BridgeClientOptions options)
    : base_url_(std::move(base_url)), auth_(std::move(auth)), options_(options) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::string BridgeClient::url_for(const std::string& path) const {
    // A path such as "@host/x" or ".example.org/x" would move the request, and the token with it,
    // to another host; only a path below the bridge's own address is accepted.
    if (path.empty() || path.front() != '/') {
        throw Error("Local bridge path must begin with \"/\": " + path);
    }
    // Judged at each request rather than in the constructor, so a client with a refused address
    // can still be built and asked for its base_url; the refusal surfaces at the first request.
    if (!options_.allow_remote && !is_loopback_host(url_host(base_url_))) {
        throw TransportError(remote_bridge_refusal(base_url_));
    }
    return base_url_ + path;
}

HttpResponse BridgeClient::get(const std::string& path, const BridgeGetOptions& options) {
    std::string url = url_for(path);
    return http_get(url, to_http_headers(_headers(options.use_token, options.extra_headers)), options.timeout_seconds,
                    bridge_http_options(options));
}

HttpResponse BridgeClient::post(const std::string& path, const std::optional<Json>& body,
                                const BridgePostOptions& options) {
    std::string url = url_for(path);
    HttpHeaders headers = to_http_headers(_headers(options.use_token, options.extra_headers));
    // An optional that holds a JSON null is still a body and goes out as JSON; leaving the
    // argument out is what sends a request without one.
    if (body) return http_post_json(url, *body, std::move(headers), options.timeout_seconds, bridge_http_options(options));
    return http_request({.method = "POST",
                         .url = url,
                         .headers = std::move(headers),
                         .body = {},
                         .timeout_seconds = options.timeout_seconds,
                         .options = bridge_http_options(options)});
}

HttpResponse BridgeClient::health(double timeout_seconds) {
    return get("/health", {.use_token = false, .timeout_seconds = timeout_seconds, .extra_headers = {}, .cancel = {}});
}

std::optional<std::string> BridgeClient::acting_folder(const CancelHandle& cancel, double timeout_seconds) {
    try {
        HttpResponse response =
            get("/health", {.use_token = false, .timeout_seconds = timeout_seconds, .extra_headers = {}, .cancel = cancel});
        if (response.status < 200 || response.status >= 300) return std::nullopt;
        Json reply = try_parse_json(response.body);
        // find below needs an object, so a reply that is a list, a number or a text ends here.
        if (!reply.is_object()) return std::nullopt;
        auto root = reply.find("root");
        if (root == reply.end() || !root->is_string()) return std::nullopt;
        std::string text = root->get<std::string>();
        // Emptiness and NUL are tested before the text is turned into a path. A relative folder is
        // turned down because it would be resolved against this process's own folder, not the
        // bridge's.
        if (text.empty() || text.find('\0') != std::string::npos || !path_from_text(text).is_absolute()) return std::nullopt;
        return text;
    } catch (const CancelledError&) {
        // Stands before the general handler, which would otherwise turn a cancellation into "the
        // bridge does not say".
        throw;
    } catch (const std::exception&) {
        // Also covers the refusal of a non-loopback address thrown by url_for.
        return std::nullopt;
    }
}

std::string BridgeClient::_token() {
    if (!auth_) return "";
    try {
        return auth_->get_local_bridge_token();
    } catch (const std::exception&) {
        // A token that cannot be read does not stop the request: _headers then adds no token
        // header.
        return "";
    }
}

BridgeHeaders BridgeClient::_headers(bool use_token, const BridgeHeaders& extra_headers) {
    BridgeHeaders headers = extra_headers;
    if (use_token) {
        std::string token = _token();
        if (!token.empty()) headers[kBridgeTokenHeader] = std::move(token);
    }
    return headers;
}

}  // namespace tovu
