#pragma once
// JSON forms. Member order is part of every file and wire format, so all maps are ordered.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tovu {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused by parse_json, so no caller recurses without bound on
// input that came from outside.
inline constexpr int kMaxJsonDepth = 512;

// Parses text as JSON; throws ParseError for text that is not JSON or nests deeper than max_depth.
Json parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// Parses text as JSON; nullopt-like: returns a discarded value (is_discarded()) instead of throwing.
Json try_parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// File form: two-space indentation, ": " after keys, non-ASCII unescaped, no final line feed.
std::string to_file_json(const Json& value);

// Column form: one line, ", " between members and ": " after keys, non-ASCII unescaped.
std::string to_column_json(const Json& value);

}  // namespace tovu
