#pragma once
// Text rules of vault pages: line boundaries, word counts and wiki links.
#include <cstddef>
#include <string_view>
#include <vector>

namespace tovu::detail {

// The lines of a UTF-8 text split at every line boundary (LF, CR, CR LF, VT, FF, 0x1C to 0x1E,
// U+0085, U+2028, U+2029), the boundaries dropped; a final boundary opens no further line.
std::vector<std::string_view> split_lines(std::string_view text);

// Maximal runs of characters that are not white space (Unicode white space included).
std::size_t count_words(std::string_view text);

// Calls on_link(inner) for each "[[inner]]" (inner: one or more characters other than "]"),
// left to right without overlap. Runs in time linear in the text.
template <typename OnLink>
void for_each_wiki_link(std::string_view text, OnLink&& on_link) {
    std::size_t i = text.find("[[");
    while (i != std::string_view::npos) {
        const std::size_t start = i + 2;
        const std::size_t close = text.find(']', start);
        if (close == std::string_view::npos) return;
        if (close > start && close + 1 < text.size() && text[close + 1] == ']') {
            on_link(text.substr(start, close - start));
            i = text.find("[[", close + 2);
        } else {
            // Every opening before this "]" would stop at the same "]", so none of them can match.
            i = text.find("[[", close + 1);
        }
    }
}

}  // namespace tovu::detail
