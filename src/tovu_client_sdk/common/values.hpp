#pragma once
// The empty-value rule and the text form of a value: one definition each, used everywhere.
#include <string>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

// Empty means absent (a null JSON), null, false, zero, or an empty text, list or map.
bool is_empty(const Json& value);

// Text form: a text unchanged, a whole number in decimal; anything else on one line in a literal
// notation with keys and texts in single quotes and the words true, false and null,
// e.g. {'a': 1, 'b': [true, null], 'c': 'x'}.
std::string to_text(const Json& value);

// The value's text when it is a text, the fallback otherwise.
std::string text_or(const Json& object, const char* key, const std::string& fallback = "");
// The text form of a member, "" when it is missing or null.
std::string text_of(const Json& object, const char* key);

}  // namespace tovu
