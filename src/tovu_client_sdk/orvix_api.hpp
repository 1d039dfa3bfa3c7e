#pragma once
// OrvixHttpClient: the ask and continue endpoints of the Orvix service.
//
// Only a 2xx reply whose body is a JSON object is an answer: the reply map is that object with
// `_http_status` set to the real status code (appended last, or overwriting the service's own
// member of that name in its place). An error status (400 or more) comes back as data too, a
// body that is not JSON as {"detail": body text}. Anything else is no answer and throws
// ParseError: a 2xx body that is not a JSON object (an HTML page, an array), a status below 200
// or a redirect (never followed), a compressed body (nothing asks for one). Transport failures
// (no connection, TLS, time-out, a reply over kLargeReplyBytes) throw TransportError; a triggered
// cancellation handle throws CancelledError. Nothing is retried. Each request's overall deadline is its
// time limit plus kDeadlineAllowanceSeconds.
//
// Thread-safety: the client keeps no mutable state; calls may run on any thread at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tovu_client_sdk/common/cancellation.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

// Yields the current access token; called anew right before every request so that a token
// refreshed in between is picked up. An unset getter counts as the empty token. A getter that may
// wait (a refresh at the service) takes the request's cancellation handle, so that Stop ends that
// wait too; one that never waits may take no argument.
class TokenGetter {
public:
    TokenGetter() = default;
    TokenGetter(std::nullptr_t) {}
    template <typename F>
        requires std::is_invocable_r_v<std::string, F&, const CancelHandle&>
    TokenGetter(F get) : get_(std::move(get)) {}
    template <typename F>
        requires(std::is_invocable_r_v<std::string, F&> && !std::is_invocable_v<F&, const CancelHandle&>)
    TokenGetter(F get) : get_([get = std::move(get)](const CancelHandle&) mutable -> std::string { return get(); }) {}

    explicit operator bool() const { return static_cast<bool>(get_); }
    std::string operator()(const CancelHandle& cancel) const { return get_(cancel); }

private:
    std::function<std::string(const CancelHandle&)> get_;
};

inline constexpr double kOrvixDefaultTimeoutSeconds = 180.0;

struct OrvixHttpClientOptions {
    std::string server_url;  // every trailing "/" is removed
    TokenGetter token_getter;
};

struct AskOptions {
    Json pc_context = nullptr;                         // sent as {} unless it is a map
    std::optional<std::string> conversation_id;        // left out of the body when absent
    int num_rounds = 3;
    std::optional<std::vector<std::int64_t>> specialist_ids;  // left out of the body when absent
    double timeout = kOrvixDefaultTimeoutSeconds;      // bounds connecting and each wait for data
    CancelHandle cancel;                               // ends the request at once (CancelledError)
};

struct ContinueOptions {
    std::string original_query;
    std::optional<std::string> previous_answer;        // sent as "" when absent
    Json execution_results = Json::array();            // execution result entries of this round
    int iteration = 1;
    Json pc_context = nullptr;                         // sent as {} unless it is a map
    std::optional<std::string> conversation_id;        // sent as JSON null when absent
    double timeout = kOrvixDefaultTimeoutSeconds;
    CancelHandle cancel;
};

class OrvixHttpClient {
public:
    explicit OrvixHttpClient(OrvixHttpClientOptions options);

    const std::string& server_url() const { return server_url_; }

    Json ask(const std::string& text, const AskOptions& options = {}) const;
    Json continue_turn(const ContinueOptions& options) const;

    // The address of an endpoint path below the service's base address.
    std::string endpoint(const std::string& path) const;

private:
    friend struct OrvixHttpClientTestPeer;

    // {"Authorization": "Bearer " + token}; the header is sent even when the token is empty, so
    // the service answers with its own status.
    Json _headers(const CancelHandle& cancel = {}) const;
    Json post(const std::string& path, const Json& body, double timeout, const CancelHandle& cancel) const;

    std::string server_url_;
    TokenGetter token_getter_;
};

namespace detail {
// The reply map for one HTTP reply (see the class comment for the rules); `content_encoding` is
// the reply's Content-Encoding header ("" when absent).
Json orvix_reply_map(long status, const std::string& body, const std::string& content_encoding = "");
}  // namespace detail

}  // namespace tovu
