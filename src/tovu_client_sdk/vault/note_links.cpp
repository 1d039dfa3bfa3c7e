/*
 * Walks a note line by line, carries an open code fence from one line to the next, and gathers the
 * links of the lines outside fences. Code spans are overwritten with spaces of equal length, so
 * that the positions found afterwards still match the line. Wiki and Markdown links are collected
 * in two passes and then sorted by position into reading order. The callback gets a view into a
 * per-line buffer and must copy the target to keep it.
 */
#include "tovu_client_sdk/vault/note_links.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "tovu_client_sdk/vault/markdown_text.hpp"

namespace tovu::detail {
namespace {

// Line feed is missing because lines are already cut there; CR is included so that the "\r" left
// by a CR LF file does not stop a fence from closing.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts either case, and also a bare ".md", which leaves an empty target once the three
// characters are cut.
bool has_md_suffix(std::string_view text) {
    const std::size_t n = text.size();
    return n >= 3 && text[n - 3] == '.' && ascii_lower(text[n - 2]) == 'm' && ascii_lower(text[n - 1]) == 'd';
}

std::size_t run_of(std::string_view text, std::size_t i, char c) {
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == c) ++n;
    return n;
}

struct Fence {
    char mark;
    std::size_t length;
    bool bare;  // nothing follows the marks, as a closing fence needs
};

// A line of three or more backticks or tildes, indented by at most three blanks.
std::optional<Fence> fence_of(std::string_view line) {
    // With four leading spaces line[3] is still a space, so the test after the loop rejects the
    // line.
    std::size_t i = 0;
    while (i < 3 && i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
    const char mark = line[i];
    const std::size_t n = run_of(line, i, mark);
    if (n < 3) return std::nullopt;
    const std::string_view rest = line.substr(i + n);
    // The info text after a backtick fence holds no backtick, or the line is inline code.
    if (mark == '`' && rest.find('`') != std::string_view::npos) return std::nullopt;
    return Fence{mark, n, trim_blanks(rest).empty()};
}

// Blanks out every code span of the line, backticks included: a run of backticks opens a span
// that the next run of the same length closes; a run that nothing closes is plain text.
void blank_code_spans(std::string& line) {
    std::size_t i = line.find('`');
    while (i != std::string::npos) {
        const std::size_t n = run_of(line, i, '`');
        // In "`` a ` b ``" the opening run has length 2, so the single backtick is passed over and
        // the last run closes the span.
        std::size_t j = line.find('`', i + n);
        while (j != std::string::npos && run_of(line, j, '`') != n) j = line.find('`', j + run_of(line, j, '`'));
        if (j == std::string::npos) {
            // Steps over the whole unmatched run, so that its tail is not tried as a shorter
            // opening run.
            i = line.find('`', i + n);
            continue;
        }
        // Overwriting instead of erasing keeps the offsets of later links in step with the line.
        std::fill(line.begin() + static_cast<std::ptrdiff_t>(i), line.begin() + static_cast<std::ptrdiff_t>(j + n), ' ');
        i = line.find('`', j + n);
    }
}

// Reduces the inside of a wiki link to a note name or path: "dir\Note.md#Part|label" becomes
// "dir\Note.md#Part", then "dir\Note.md", "dir/Note.md" and finally "dir/Note". A table cell's
// backslash must go before backslashes become slashes, or "Note\|label" would end as "Note/".
std::string wiki_target(std::string_view inner) {
    const std::size_t bar = inner.find('|');
    std::string_view target = inner.substr(0, bar);
    // In a table cell the label's bar is written "\|".
    if (bar != std::string_view::npos && !target.empty() && target.back() == '\\') target.remove_suffix(1);
    target = target.substr(0, target.find('#'));
    target = target.substr(0, target.find('^'));
    std::string out(trim_blanks(target));
    std::replace(out.begin(), out.end(), '\\', '/');
    if (has_md_suffix(out)) out.resize(out.size() - 3);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Decodes once, left to right: "a%20b" becomes "a b" and "%2541" becomes "%41". A "%" without two
// hex digits after it is kept as it stands.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A destination with a scheme ("https:", "mailto:", "file:") points outside the vault.
bool has_scheme(std::string_view dest) {
    // Only the text before the first colon is judged, so "dir/a:b.md" has no scheme because of its
    // slash.
    const std::size_t colon = dest.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    return std::all_of(dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    });
}

struct Found {
    // Offset in the line, used only for sorting: the start of the inner text for a wiki link, the
    // "](" for a Markdown link.
    std::size_t at;
    LinkKind kind;
    std::string target;
};

void markdown_links(std::string_view line, std::vector<Found>& found) {
    for (std::size_t pos = line.find("]("); pos != std::string_view::npos; pos = line.find("](", pos + 2)) {
        const std::size_t start = pos + 2;
        std::string_view dest;
        if (start < line.size() && line[start] == '<') {
            const std::size_t close = line.find('>', start + 1);
            if (close == std::string_view::npos) continue;
            dest = line.substr(start + 1, close - start - 1);
        } else {
            // A bare destination ends at ")" or at the first blank, which drops a title: (a.md
            // "Title") gives "a.md".
            std::size_t end = start;
            while (end < line.size() && line[end] != ')' && !is_blank(line[end])) ++end;
            if (end >= line.size()) continue;
            dest = line.substr(start, end - start);
        }
        if (has_scheme(dest)) continue;
        // The cut comes before decoding, so an escaped "#" stays part of the name: "a%23b.md"
        // gives "a#b".
        dest = dest.substr(0, dest.find_first_of("#?"));
        std::string target = percent_decoded(dest);
        if (!has_md_suffix(target)) continue;
        target.resize(target.size() - 3);
        if (!target.empty()) found.push_back({pos, LinkKind::Markdown, std::move(target)});
    }
}

}  // namespace

void for_each_note_link(std::string_view text, const std::function<void(LinkKind, std::string_view)>& on_link) {
    std::optional<Fence> open_fence;
    std::string line;
    std::vector<Found> found;
    // After the last line begin is one past the size, which ends the loop.
    for (std::size_t begin = 0; begin <= text.size();) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        line.assign(text.substr(begin, end - begin));
        begin = end + 1;
        if (const auto fence = fence_of(line)) {
            if (!open_fence) {
                open_fence = fence;
            } else if (fence->mark == open_fence->mark && fence->length >= open_fence->length && fence->bare) {
                open_fence.reset();
            }
            continue;
        }
        if (open_fence) continue;
        if (line.find('[') == std::string::npos) continue;
        blank_code_spans(line);
        found.clear();
        for_each_wiki_link(line, [&](std::string_view inner) {
            std::string target = wiki_target(inner);
            if (!target.empty()) found.push_back({static_cast<std::size_t>(inner.data() - line.data()), LinkKind::Wiki, std::move(target)});
        });
        markdown_links(line, found);
        // In "[a](a.md) [[b]]" the wiki pass stores b at 12 before the Markdown pass stores a at
        // 2; sorting puts a first.
        std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.at < b.at; });
        for (const Found& link : found) on_link(link.kind, link.target);
    }
}

}  // namespace tovu::detail
