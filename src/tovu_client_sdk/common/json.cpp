#include "tovu_client_sdk/common/json.hpp"

#include "tovu_client_sdk/common/errors.hpp"

namespace tovu {
namespace {

constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;

Json parse_with_limit(std::string_view text, int max_depth, bool allow_exceptions) {
    bool too_deep = false;
    auto guard = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth > max_depth) {
            too_deep = true;
            return false;
        }
        return !too_deep;
    };
    // Without a callback deciding otherwise the parser itself recurses only through the value
    // stack, which the guard bounds; a discarded result means the guard refused the input.
    Json value = Json::parse(text.begin(), text.end(), guard, allow_exceptions);
    if (too_deep) {
        if (allow_exceptions) throw ParseError("JSON nested deeper than " + std::to_string(max_depth) + " levels");
        return Json(Json::value_t::discarded);
    }
    return value;
}

void write_column(const Json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += Json(it.key()).dump(-1, ' ', false, kReplace);
            out += ": ";
            write_column(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            write_column(item, out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, kReplace);
    }
}

}  // namespace

Json parse_json(std::string_view text, int max_depth) {
    try {
        return parse_with_limit(text, max_depth, true);
    } catch (const Json::exception& e) {
        throw ParseError(std::string("invalid JSON: ") + e.what());
    }
}

Json try_parse_json(std::string_view text, int max_depth) {
    return parse_with_limit(text, max_depth, false);
}

std::string to_file_json(const Json& value) { return value.dump(2, ' ', false, kReplace); }

std::string to_column_json(const Json& value) {
    std::string out;
    write_column(value, out);
    return out;
}

}  // namespace tovu
