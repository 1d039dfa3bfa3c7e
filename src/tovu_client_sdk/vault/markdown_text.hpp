#pragma once
// Text rules of vault pages: line boundaries, fenced code and wiki links (word counts are in
// common/text).
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace tovu::detail {

// The lines of a UTF-8 text split at every line boundary (LF, CR, CR LF, VT, FF, 0x1C to 0x1E,
// U+0085, U+2028, U+2029), the boundaries dropped; a final boundary opens no further line.
std::vector<std::string_view> split_lines(std::string_view text);

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The length of the run of c that starts at i.
inline std::size_t run_of(std::string_view text, std::size_t i, char c) {
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == c) ++n;
    return n;
}

// A line of a Markdown text as fenced code sees it. Fences (three or more backticks or tildes)
// are told inside list items and block quotes by the indentation of the container that holds
// them, so a fence opened in a list item ends at its own closing line, or with the item.
struct FenceLine {
    enum class Kind { Text, Opening, Code, Closing };
    Kind kind;
    std::string_view line;   // without its line feed
    std::size_t offset;      // where the line begins in the text
    std::size_t content;     // where, in the line, its text begins past its containers' markers
    char mark = 0;           // Opening, Code and Closing: the fence's character
    std::size_t indent = 0;  // the same: the blanks before the opening fence's marks
    std::string_view info;   // Opening: what follows the marks
};

// Calls on_line for every line of the text in order (lines end at line feeds; a final line feed
// opens no further line). on_line returns true when a text line leaves a comment open: while one
// is, no fence, list item or quote opens.
void for_each_fence_line(std::string_view text, const std::function<bool(const FenceLine&)>& on_line);

// Position of the first "cc" at or after pos, or npos. The first character is found with
// memchr rather than the byte-by-byte loop of string_view's search for a two-character text.
inline std::size_t find_doubled(std::string_view text, std::size_t pos, char c) {
    for (pos = text.find(c, pos); pos != std::string_view::npos; pos = text.find(c, pos + 2)) {
        if (pos + 1 >= text.size()) return std::string_view::npos;
        // When the next character is not c, no pair can start there either.
        if (text[pos + 1] == c) return pos;
    }
    return std::string_view::npos;
}

// Calls on_link(inner) for each "[[inner]]" (inner: one or more characters other than "]"),
// left to right without overlap. Runs in time linear in the text.
template <typename OnLink>
void for_each_wiki_link(std::string_view text, OnLink&& on_link) {
    std::size_t i = find_doubled(text, 0, '[');
    while (i != std::string_view::npos) {
        const std::size_t start = i + 2;
        const std::size_t close = text.find(']', start);
        if (close == std::string_view::npos) return;
        if (close > start && close + 1 < text.size() && text[close + 1] == ']') {
            on_link(text.substr(start, close - start));
            i = find_doubled(text, close + 2, '[');
        } else {
            // Every opening before this "]" would stop at the same "]", so none of them can match.
            i = find_doubled(text, close + 1, '[');
        }
    }
}

}  // namespace tovu::detail
