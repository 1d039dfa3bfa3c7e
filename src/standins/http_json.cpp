/*
 * Checks JSON request bodies and builds the replies. A handler wrapped by handle() reads its body
 * with body_object, then its fields through member or the two string shorthands. Each check throws
 * HttpFailure on bad input, so handlers need no error paths of their own, but they must run inside
 * handle() to have it answered.
 */
#include "standins/http_json.hpp"

namespace tovu::standin {
namespace {

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::String: return "a string";
        case Kind::Integer: return "an integer";
        case Kind::Boolean: return "a boolean";
        case Kind::Object: return "an object";
        case Kind::Array: return "an array";
    }
    return "?";
}

bool has_kind(const Json& value, Kind kind) {
    switch (kind) {
        case Kind::String: return value.is_string();
        case Kind::Integer: return value.is_number_integer();
        case Kind::Boolean: return value.is_boolean();
        case Kind::Object: return value.is_object();
        case Kind::Array: return value.is_array();
    }
    return false;
}

}  // namespace

void reply_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    // The replace handler substitutes invalid UTF-8; the default one would throw while the reply
    // is being built.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void reply_detail(httplib::Response& res, int status, const std::string& detail) {
    reply_json(res, status, Json{{"detail", detail}});
}

Json body_object(const httplib::Request& req) {
    Json body = try_parse_json(req.body);
    if (body.is_discarded()) throw HttpFailure(400, "Request body is not valid JSON");
    if (!body.is_object()) throw HttpFailure(422, "Request body must be a JSON object");
    return body;
}

// The pointer refers into `body` and is valid only while that object lives unchanged. With
// `required` and `nullable` both set, a null is reported as missing.
const Json* member(const Json& body, std::string_view key, Kind kind, bool required, bool nullable) {
    std::string name(key);
    auto it = body.find(name);
    if (it == body.end() || (nullable && it->is_null())) {
        if (required) throw HttpFailure(422, "Field '" + name + "' is required");
        return nullptr;
    }
    if (!has_kind(*it, kind)) {
        throw HttpFailure(422, "Field '" + name + "' must be " + kind_name(kind) + (nullable ? " or null" : ""));
    }
    return &*it;
}

std::string required_string(const Json& body, std::string_view key) {
    // Dereferenced without a test, since member throws instead of returning nullptr for a required
    // field.
    return member(body, key, Kind::String, true)->get<std::string>();
}

// An absent field and a null both give nullopt, while "" is returned as a value.
std::optional<std::string> optional_string(const Json& body, std::string_view key) {
    const Json* value = member(body, key, Kind::String, false, true);
    if (!value) return std::nullopt;
    return value->get<std::string>();
}

httplib::Server::Handler handle(JsonHandler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            handler(req, res);
        } catch (const HttpFailure& failure) {
            reply_detail(res, failure.status(), failure.what());
        } catch (const std::exception& e) {
            reply_detail(res, 500, std::string("Stand-in failure: ") + e.what());
        }
    };
}

}  // namespace tovu::standin
