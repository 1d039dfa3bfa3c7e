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

// Words: maximal runs of characters other than Unicode white space, an undecodable byte
// counting as a character.
std::size_t count_words(std::string_view text);

// A-Z become a-z and every other byte stays as it is, whatever the process's locale (a Latin-1
// locale's tolower would change bytes of UTF-8 sequences): for names, headers and patterns that
// are matched without letter case.
std::string ascii_lower(std::string_view text);

// The first `count` code points.
std::string utf8_prefix(std::string_view text, std::size_t count);

// The byte offset at which the code point with index `count` starts; text.size() when the text
// has no more than `count` code points.
std::size_t utf8_offset(std::string_view text, std::size_t count);

// For valid UTF-8: the byte offset at which its last `count` code points start (0 when it has no
// more), found by counting lead bytes from the end, without walking the text before them. A lead
// byte always starts a code point of the forward reading, so the offset is right for any text
// whose part from there on is valid.
std::size_t utf8_offset_from_end(std::string_view text, std::size_t count);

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
