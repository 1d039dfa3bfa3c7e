#pragma once
// Folder bridge/: the HTTP client of the local bridge, on which the tool runner, the module
// launcher and the project scan's bridge path are built.
//
// BridgeClient: the thin HTTP client of the local bridge. It prefixes the bridge's base address,
// attaches the bridge token (asked for anew at every request, so a token file rewritten by the
// bridge takes effect at once), interprets no status and parses no body. Transport failures reach
// the caller as TransportError (a reply over its cap, by default kSmallReplyBytes, as
// ReplyTooLargeError), a triggered
// cancellation handle as CancelledError. Requests never go through a proxy and follow no
// redirects, so the token reaches the bridge's own address and nothing else.
//
// Thread-safety: stateless between requests; calls may run on any thread.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/http_client.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

class TOVUAuth;

// Header name to value; a name given twice is impossible by construction.
using BridgeHeaders = std::map<std::string, std::string>;

inline constexpr const char* kBridgeTokenHeader = "X-TOVU-Local-Token";

struct BridgeGetOptions {
    bool use_token = true;
    double timeout_seconds = 20;  // bounds connecting and each wait for reply data
    BridgeHeaders extra_headers;
    CancelHandle cancel;          // ends the request at once (CancelledError)
    std::size_t max_reply_bytes = kSmallReplyBytes;
};

struct BridgePostOptions {
    bool use_token = true;
    double timeout_seconds = 30;
    BridgeHeaders extra_headers;
    CancelHandle cancel;
    // A project scan carries file contents (up to 80 files of 128 KiB by default): kLargeReplyBytes.
    std::size_t max_reply_bytes = kSmallReplyBytes;
};

struct BridgeClientOptions {
    // The bridge runs on this machine; an address elsewhere (an edited sdk_config.json) would
    // receive its token. Only `allow_remote_bridge: true` in sdk_config.json allows one.
    bool allow_remote = false;
};

// The refusal of a bridge address that is not a loopback address.
std::string remote_bridge_refusal(const std::string& base_url);

class BridgeClient {
public:
    // Every trailing "/" of the base address is removed. Without an authentication object the
    // token is empty. An address that is not loopback (127.0.0.1, ::1, localhost) is refused at
    // every request with TransportError, nothing sent, unless options.allow_remote.
    BridgeClient(std::string base_url, std::shared_ptr<TOVUAuth> auth, BridgeClientOptions options = {});

    const std::string& base_url() const { return base_url_; }

    // GET base_url + path; the path must begin with "/" (so the token never leaves the bridge's
    // host). Returns the response whatever its status.
    HttpResponse get(const std::string& path, const BridgeGetOptions& options = {});

    // POST base_url + path; with a body it is sent as JSON ("application/json"), without one the
    // request has no body. Returns the response whatever its status.
    HttpResponse post(const std::string& path, const std::optional<Json>& body = std::nullopt,
                      const BridgePostOptions& options = {});

    // GET /health, never with the token.
    HttpResponse health(double timeout_seconds = 5);

    // The folder the bridge acts on when a tool request names none, as its /health reply's
    // `root` says (an absolute path); nullopt when the bridge does not say, does not answer or
    // answers anything else. Never throws but CancelledError.
    std::optional<std::string> acting_folder(const CancelHandle& cancel = {}, double timeout_seconds = 5);

private:
    friend struct BridgeClientTestPeer;

    // The bridge token, "" when there is none or asking fails.
    std::string _token();

    // The caller's extra headers with the token set (replacing a header of exactly that name)
    // when asked for and not empty; an empty token adds no header.
    BridgeHeaders _headers(bool use_token, const BridgeHeaders& extra_headers = {});

    std::string url_for(const std::string& path) const;

    std::string base_url_;
    std::shared_ptr<TOVUAuth> auth_;
    BridgeClientOptions options_;
};

}  // namespace tovu
