/*
 * Converts between UTF-8 bytes and code points: decoding checks the form strictly, while encoding
 * picks the length from the value and leaves its validity to the caller.
 */
#include "tovu_client_sdk/common/code_points.hpp"

namespace tovu {

std::uint32_t decode_code_point(std::string_view text, std::size_t i, std::size_t& length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    length = 1;
    if (lead < 0x80) return lead;
    std::size_t n;
    // The smallest value that needs n bytes; a lower result is an overlong form. C0 80 decodes to
    // 0, below 0x80, and is refused.
    std::uint32_t min;
    std::uint32_t cp;
    if ((lead & 0xE0) == 0xC0) {
        n = 2; min = 0x80; cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3; min = 0x800; cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4; min = 0x10000; cp = lead & 0x07;
    } else {
        return kInvalidCodePoint;
    }
    if (i + n > text.size()) return kInvalidCodePoint;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return kInvalidCodePoint;
        // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalidCodePoint;
    // Set only on success, so that each failure above leaves a length of 1.
    length = n;
    return cp;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace tovu
