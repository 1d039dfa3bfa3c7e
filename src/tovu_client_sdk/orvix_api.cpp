#include "tovu_client_sdk/orvix_api.hpp"

#include <utility>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/http_client.hpp"
#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

Json context_member(const Json& pc_context) {
    if (pc_context.is_object()) return pc_context;
    return Json::object();
}

}  // namespace

namespace detail {

Json orvix_reply_map(long status, const std::string& body, const std::string& content_encoding) {
    const bool answer_status = status >= 200 && status < 300;
    std::string encoding = ascii_lower(trim(content_encoding));
    if (!encoding.empty() && encoding != "identity") {
        // Nothing asks for a compressed reply, so such a body is nobody's answer.
        throw ParseError("the Orvix service replied with a compressed body (" + encoding +
                         ") that was never asked for, status " + std::to_string(status));
    }
    if (!answer_status && status < 400) {
        throw ParseError("the Orvix service replied with status " + std::to_string(status) +
                         ", which is no answer (redirects are not followed)");
    }
    Json reply = try_parse_json(body);
    if (reply.is_discarded() && answer_status) {
        throw ParseError("the Orvix service replied with a body that is not JSON, status " + std::to_string(status));
    }
    if (reply.is_discarded()) {
        reply = Json::object();
        reply["detail"] = replace_invalid_utf8(body);
    } else if (!reply.is_object()) {
        // Without an object there is nowhere to put the status, and callers read members by name.
        throw ParseError(std::string("the Orvix service replied with JSON that is not an object (") +
                         reply.type_name() + "), status " + std::to_string(status));
    }
    reply["_http_status"] = status;
    return reply;
}

}  // namespace detail

OrvixHttpClient::OrvixHttpClient(OrvixHttpClientOptions options)
    : server_url_(std::move(options.server_url)), token_getter_(std::move(options.token_getter)) {
    while (!server_url_.empty() && server_url_.back() == '/') server_url_.pop_back();
}

Json OrvixHttpClient::_headers(const CancelHandle& cancel) const {
    std::string token = token_getter_ ? token_getter_(cancel) : std::string();
    return Json{{"Authorization", "Bearer " + token}};
}

std::string OrvixHttpClient::endpoint(const std::string& path) const {
    return join_url(server_url_, path);
}

Json OrvixHttpClient::post(const std::string& path, const Json& body, double timeout, const CancelHandle& cancel) const {
    HttpHeaders headers;
    const Json header_map = _headers(cancel);
    for (const auto& [name, value] : header_map.items()) headers.emplace_back(name, value.get<std::string>());
    // A service may hand back a whole conversation's history: the larger cap.
    HttpResponse response = http_post_json(endpoint(path), body, std::move(headers), timeout,
                                           {.max_reply_bytes = kLargeReplyBytes, .cancel = cancel});
    return detail::orvix_reply_map(response.status, response.body, response.header("Content-Encoding"));
}

Json OrvixHttpClient::ask(const std::string& text, const AskOptions& options) const {
    Json body = Json::object();
    body["text"] = text;
    body["num_rounds"] = options.num_rounds;
    body["pc_context"] = context_member(options.pc_context);
    if (options.conversation_id) body["conversation_id"] = *options.conversation_id;
    if (options.specialist_ids) body["specialist_ids"] = *options.specialist_ids;
    return post("/api/orvix/ask", body, options.timeout, options.cancel);
}

Json OrvixHttpClient::continue_turn(const ContinueOptions& options) const {
    Json body = Json::object();
    body["original_query"] = options.original_query;
    body["previous_answer"] = options.previous_answer.value_or("");
    // Anything but an array, null included, goes out as an empty list, so the member has one type
    // on the wire.
    body["execution_results"] = options.execution_results.is_array() ? options.execution_results : Json::array();
    body["iteration"] = options.iteration;
    body["pc_context"] = context_member(options.pc_context);
    body["conversation_id"] = options.conversation_id ? Json(*options.conversation_id) : Json(nullptr);
    return post("/api/orvix/continue", body, options.timeout, options.cancel);
}

}  // namespace tovu
