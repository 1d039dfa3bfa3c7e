/*
 * Folds letter case in UTF-8 text code point by code point, handling ASCII directly and passing
 * other characters to ICU.
 */
#include "tovu_client_sdk/common/case_fold.hpp"

#include <unicode/uchar.h>

#include "tovu_client_sdk/common/code_points.hpp"

namespace tovu {

std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
            ++i;
            continue;
        }
        // The decoder sets length, which is 1 for an undecodable byte, so the loop advances and
        // the next byte gets its own try.
        std::size_t length = 1;
        const std::uint32_t cp = decode_code_point(text, i, length);
        if (cp == kInvalidCodePoint) {
            out += text[i];
        } else {
            append_utf8(out, static_cast<std::uint32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)));
        }
        i += length;
    }
    return out;
}

}  // namespace tovu
