#pragma once
// The one UTF-8 decoder of the program: walking a text one code point at a time, with a fast
// path over runs of ASCII bytes, which most texts are made of.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tovu {

// Stands for a byte that starts no valid UTF-8 sequence.
inline constexpr std::uint32_t kInvalidCodePoint = 0xFFFFFFFF;

// The code point starting at text[i] (i < text.size()) and its length in bytes. A byte that
// starts no valid sequence (a stray continuation byte, a cut, overlong or surrogate form, a value
// beyond U+10FFFF) gives kInvalidCodePoint with length 1.
std::uint32_t decode_code_point(std::string_view text, std::size_t i, std::size_t& length);

// The number of bytes below 0x80 from text[i] on, examined eight at a time.
inline std::size_t ascii_run(std::string_view text, std::size_t i) {
    const std::size_t start = i;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    while (i + 8 <= text.size()) {
        std::uint64_t block;
        std::memcpy(&block, text.data() + i, 8);
        if (block & kHighBits) break;
        i += 8;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i - start;
}

// Calls visit(code_point, offset, length) for every code point of the text in order; an
// undecodable byte is visited as kInvalidCodePoint of length 1. visit returns false to stop.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t run = ascii_run(text, i);
        for (const std::size_t end = i + run; i < end; ++i) {
            if (!visit(static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])), i, std::size_t{1})) return;
        }
        if (i >= text.size()) return;
        std::size_t length = 1;
        const std::uint32_t cp = decode_code_point(text, i, length);
        if (!visit(cp, i, length)) return;
        i += length;
    }
}

// Unicode white space: the ASCII blanks and line ends, the separators 0x1C to 0x1F, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
inline bool is_white_space(std::uint32_t cp) {
    if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
    if (cp < 0x80) return false;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace tovu
