/*
 * Walks UTF-8 text by code point, taking runs of ASCII in one step and decoding only the other
 * bytes. A byte that cannot be decoded counts as one code point and advances by one byte, so every
 * walk moves forward even on broken input. The prefix, suffix and substring functions first turn
 * code point counts into byte offsets and then cut there, which keeps valid sequences whole.
 */
#include "tovu_client_sdk/common/text.hpp"

#include <algorithm>

#include "tovu_client_sdk/common/code_points.hpp"

namespace tovu {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the byte there does not start one.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    std::size_t length = 1;
    return decode_code_point(text, i, length) == kInvalidCodePoint ? 0 : length;
}

// Byte offset of the code point with the given index (text.size() past the end).
std::size_t offset_of(std::string_view text, std::size_t index) {
    // With "aéb" and index 2, the ASCII run moves i to 1 and leaves index 1; the two-byte é then
    // moves i to 3, where b starts. The run is capped at index so that it cannot overshoot.
    std::size_t i = 0;
    while (index > 0 && i < text.size()) {
        const std::size_t run = std::min(ascii_run(text, i), index);
        i += run;
        index -= run;
        if (index == 0 || i >= text.size()) break;
        std::size_t n = sequence_length(text, i);
        i += n == 0 ? 1 : n;
        --index;
    }
    return i;
}

// Compares with fixed ASCII characters, so bytes of multi-byte sequences never match, whatever the
// locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        i += ascii_run(text, i);
        if (i >= text.size()) break;
        std::size_t n = sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t run = ascii_run(text, i);
        out.append(text.substr(i, run));
        i += run;
        if (i >= text.size()) break;
        std::size_t n = sequence_length(text, i);
        // Only one byte is skipped, so decoding resumes at the very next one. The replacement
        // takes three bytes: "a\xFFb" grows from 3 bytes to 5, beyond what was reserved.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for_each_code_point(text, [&](std::uint32_t, std::size_t, std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::size_t count_words(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for_each_code_point(text, [&](std::uint32_t cp, std::size_t, std::size_t) {
        const bool space = is_white_space(cp);
        // A word is counted at its first character, so leading, trailing and repeated spaces add
        // nothing: " ab  c" gives 2.
        if (!space && !in_word) ++words;
        in_word = !space;
        return true;
    });
    return words;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
    return std::string(text.substr(0, utf8_offset(text, count)));
}

std::size_t utf8_offset(std::string_view text, std::size_t count) {
    // A code point takes at least one byte, so a text of no more bytes than that is whole.
    return text.size() <= count ? text.size() : offset_of(text, count);
}

std::size_t utf8_offset_from_end(std::string_view text, std::size_t count) {
    std::size_t i = text.size();
    for (std::size_t seen = 0; i > 0 && seen < count;) {
        // Continuation bytes have the form 10xxxxxx and are passed over. For "aé" and count 1, the
        // scan passes the second byte of é, counts its lead byte and returns 1.
        if ((static_cast<unsigned char>(text[--i]) & 0xC0) != 0x80) ++seen;
    }
    return i;
}

std::string utf8_suffix(std::string_view text, std::size_t count) {
    std::size_t total = utf8_length(text);
    // Also keeps the unsigned subtraction below from wrapping. With 5 code points and count 2, the
    // cut is at index 3.
    if (count >= total) return std::string(text);
    return std::string(text.substr(offset_of(text, total - count)));
}

std::string utf8_substr(std::string_view text, std::size_t start, std::size_t count) {
    // A start past the end gives text.size(), for which substr returns an empty view instead of
    // throwing.
    std::size_t begin = offset_of(text, start);
    std::string_view rest = text.substr(begin);
    if (count == std::string::npos) return std::string(rest);
    return std::string(rest.substr(0, offset_of(rest, count)));
}

std::string normalise_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // The LF of a CR LF pair is skipped because the CR has already produced one:
            // "a\r\r\nb" becomes "a\n\nb".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool has_control_character(std::string_view text) {
    // Taken as unsigned char because, where char is signed, bytes from 0x80 up would be negative
    // and pass for control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

std::string trim(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

}  // namespace tovu
