#pragma once
// Walking a UTF-8 text one code point at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovu {

// Stands for a byte that starts no valid UTF-8 sequence.
inline constexpr std::uint32_t kInvalidCodePoint = 0xFFFFFFFF;

// The code point starting at text[i] (i < text.size()) and its length in bytes. A byte that
// starts no valid sequence gives kInvalidCodePoint with length 1.
std::uint32_t decode_code_point(std::string_view text, std::size_t i, std::size_t& length);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace tovu
