#pragma once
// UTF-8 texts: lengths and cuts count code points, never bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovu {

bool is_valid_utf8(std::string_view text);

// Each undecodable byte becomes U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Number of code points (an undecodable byte counts as one).
std::size_t utf8_length(std::string_view text);

// The first `count` code points.
std::string utf8_prefix(std::string_view text, std::size_t count);

// The last `count` code points.
std::string utf8_suffix(std::string_view text, std::size_t count);

// Code points [start, start + count).
std::string utf8_substr(std::string_view text, std::size_t start, std::size_t count = std::string::npos);

// CR LF and lone CR become LF.
std::string normalise_newlines(std::string_view text);

// True when the text holds an ASCII control character (below U+0020, or DEL), tabs and line ends
// included: such a value must never become part of a request header.
bool has_control_character(std::string_view text);

// Surrounding whitespace (ASCII blanks, tabs, line ends, form feeds, vertical tabs) removed.
std::string trim(std::string_view text);

}  // namespace tovu
