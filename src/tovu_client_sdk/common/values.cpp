#include "tovu_client_sdk/common/values.hpp"

namespace tovu {
namespace {

// Escapes the quote, the backslash and three common control characters, so it's becomes 'it\'s'.
// Other bytes, UTF-8 included, pass through unchanged.
void quote(const std::string& text, std::string& out) {
    out += '\'';
    for (char c : text) {
        switch (c) {
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '\'';
}

// Appends to `out` and never clears it, which lets nested calls share one string. Depth of
// recursion follows the nesting of the value.
void literal(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                quote(it.key(), out);
                out += ": ";
                literal(it.value(), out);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                literal(item, out);
            }
            out += ']';
            break;
        }
        case Json::value_t::string: quote(value.get_ref<const std::string&>(), out); break;
        // Written as null because dump() would print a marker for a discarded value instead.
        case Json::value_t::discarded: out += "null"; break;
        // Numbers, booleans and null look the same in this notation as in JSON.
        default: out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

bool is_empty(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return true;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
        // Negative zero is empty too, while NaN is not, since it compares unequal to zero.
        case Json::value_t::number_float: return value.get<double>() == 0.0;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        case Json::value_t::binary: return value.get_binary().empty();
    }
    return true;
}

std::string to_text(const Json& value) {
    // Applies to the outermost value only: "x" gives x, but ["x"] gives ['x'].
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    std::string out;
    literal(value, out);
    return out;
}

// A missing key, a value of another type and a non-object all give the fallback. A text that is
// present but empty is returned as it is.
std::string text_or(const Json& object, const char* key, const std::string& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? std::string() : to_text(*it);
}

}  // namespace tovu
