#include "tovu_client_sdk/common/json.hpp"

#include "tovu_client_sdk/common/errors.hpp"

namespace tovu {
namespace {

constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;

// Whether containers nest deeper than the parser's callback would let them: the callback sees a
// container start at depth 0 for the outermost one. Brackets inside strings do not count. A scan
// of the bytes is linear, where a callback that may discard values makes the parser walk each
// finished container's parent again, which is quadratic in a long list of objects.
bool nests_deeper_than(std::string_view text, int max_depth) {
    long depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > static_cast<long>(max_depth) + 1) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

Json parse_with_limit(std::string_view text, int max_depth, bool allow_exceptions) {
    if (nests_deeper_than(text, max_depth)) {
        if (allow_exceptions) throw ParseError("JSON nested deeper than " + std::to_string(max_depth) + " levels");
        return Json(Json::value_t::discarded);
    }
    return Json::parse(text.begin(), text.end(), nullptr, allow_exceptions);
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
