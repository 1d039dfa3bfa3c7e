#include "tovu_client_sdk/vault/markdown_text.hpp"

#include <cstdint>

#include "tovu_client_sdk/common/code_points.hpp"

namespace tovu::detail {
namespace {

bool is_line_boundary(std::uint32_t cp) {
    return cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
           cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

bool is_space(std::uint32_t cp) {
    if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
    if (cp < 0x80) return false;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 1;
        const std::uint32_t cp = decode_code_point(text, i, length);
        if (!is_line_boundary(cp)) {
            i += length;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        if (cp == 0x0D && i + 1 < text.size() && text[i + 1] == '\n') length = 2;
        i += length;
        start = i;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::size_t count_words(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const bool space = is_space(decode_code_point(text, i, length));
        if (!space && !in_word) ++words;
        in_word = !space;
        i += length;
    }
    return words;
}

}  // namespace tovu::detail
