/*
 * Cuts UTF-8 text into line views that point into the caller's buffer, so the text must outlive
 * them.
 */
#include "tovu_client_sdk/vault/markdown_text.hpp"

#include <cstdint>

#include "tovu_client_sdk/common/code_points.hpp"

namespace tovu::detail {
namespace {

bool is_line_boundary(std::uint32_t cp) {
    return cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
           cp == 0x85 || cp == 0x2028 || cp == 0x2029;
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
        // CR LF counts as one boundary: "a\r\nb" gives "a" and "b", where cutting at each
        // character would put an empty line between them.
        if (cp == 0x0D && i + 1 < text.size() && text[i + 1] == '\n') length = 2;
        i += length;
        start = i;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace tovu::detail
