#pragma once
// JSON requests and replies of the stand-ins: bodies checked member by member, refusals as
// {"detail": ...} with a 4xx status, handlers that never let an error escape.
#include <httplib.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu::standin {

// A refusal of the request; handle() turns it into the reply {"detail": message}.
class HttpFailure : public std::runtime_error {
public:
    HttpFailure(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

void reply_json(httplib::Response& res, int status, const Json& body);
void reply_detail(httplib::Response& res, int status, const std::string& detail);

// The body as a JSON object: 400 when it is not JSON, 422 when it is JSON of another kind.
Json body_object(const httplib::Request& req);

enum class Kind { String, Integer, Boolean, Object, Array };

// The member, nullptr when it is absent (or null, when `nullable`); 422 when it is required and
// missing or when it has another kind.
const Json* member(const Json& body, std::string_view key, Kind kind, bool required, bool nullable = false);

// Shorthands for the common cases.
std::string required_string(const Json& body, std::string_view key);
std::optional<std::string> optional_string(const Json& body, std::string_view key);

using JsonHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The handler with HttpFailure turned into its reply and any other error into a 500 reply.
httplib::Server::Handler handle(JsonHandler handler);

}  // namespace tovu::standin
