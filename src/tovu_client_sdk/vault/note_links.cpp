/*
 * Turns a note's text into a list of links, one line at a time. for_each_fence_line supplies the
 * lines and lines of fenced code are passed over; each other line is copied, its code spans and
 * then its comments are overwritten with blanks, and two scanners collect links from what is left.
 * Blanking keeps the copy's length, so a position in the copy is also a position in the original
 * line. An open comment carries over to the next line, and it is also reported back to
 * for_each_fence_line, so that no fence opens inside it.
 */
#include "tovu_client_sdk/vault/note_links.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "tovu_client_sdk/vault/markdown_text.hpp"

namespace tovu::detail {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts either letter case, and ".md" alone passes, so a caller that cuts the three characters
// may be left with an empty string.
bool has_md_suffix(std::string_view text) {
    const std::size_t n = text.size();
    return n >= 3 && text[n - 3] == '.' && ascii_lower(text[n - 2]) == 'm' && ascii_lower(text[n - 1]) == 'd';
}

// Blanks out every code span of the line, backticks included: a run of backticks opens a span
// that the next run of the same length closes; a run that nothing closes is plain text.
void blank_code_spans(std::string& line) {
    std::size_t i = line.find('`');
    while (i != std::string::npos) {
        const std::size_t n = run_of(line, i, '`');
        // In "`` a ` b ``" the opening run has length 2; the single backtick is stepped over as a
        // whole run and the final pair closes the span.
        std::size_t j = line.find('`', i + n);
        while (j != std::string::npos && run_of(line, j, '`') != n) j = line.find('`', j + run_of(line, j, '`'));
        if (j == std::string::npos) {
            // The search resumes after the whole unclosed run, so a part of it is not tried as a
            // shorter opener.
            i = line.find('`', i + n);
            continue;
        }
        std::fill(line.begin() + static_cast<std::ptrdiff_t>(i), line.begin() + static_cast<std::ptrdiff_t>(j + n), ' ');
        i = line.find('`', j + n);
    }
}

// The label goes first, so a "#" inside it has no effect: "Dir\Note.md#Part|see" is cut to
// "Dir\Note.md#Part", then "Dir\Note.md", and ends as "Dir/Note".
std::string wiki_target(std::string_view inner) {
    const std::size_t bar = inner.find('|');
    std::string_view target = inner.substr(0, bar);
    // In a table cell the label's bar is written "\|".
    if (bar != std::string_view::npos && !target.empty() && target.back() == '\\') target.remove_suffix(1);
    target = target.substr(0, target.find('#'));
    target = target.substr(0, target.find('^'));
    std::string out(trim_blanks(target));
    // Must follow the removal of the backslash before the bar, or "Note\|label" would end as
    // "Note/".
    std::replace(out.begin(), out.end(), '\\', '/');
    if (has_md_suffix(out)) out.resize(out.size() - 3);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is kept as it stands, so "50%" comes back
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, the byte of "/". Characters of several UTF-8 bytes are
            // rebuilt one escape at a time.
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
    // The first colon decides: in "notes/a:b.md" the "/" before it is not a scheme character, so
    // the destination stays a vault path.
    const std::size_t colon = dest.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    return std::all_of(dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    });
}

}  // namespace

std::string wiki_link_target(std::string_view inner) { return wiki_target(inner); }

std::optional<std::pair<LinkKind, std::string>> markdown_link_target(std::string_view dest) {
    if (has_scheme(dest)) return std::nullopt;
    // Cutting before decoding keeps an escaped "#" in the name: "a%23b.md#top" becomes "a%23b.md",
    // then "a#b.md", and the target is "a#b".
    dest = dest.substr(0, dest.find_first_of("#?"));
    std::string target = percent_decoded(dest);
    if (!has_md_suffix(target)) {
        if (target.empty()) return std::nullopt;
        return std::pair{LinkKind::MarkdownFile, std::move(target)};
    }
    target.resize(target.size() - 3);
    if (target.empty()) return std::nullopt;
    return std::pair{LinkKind::Markdown, std::move(target)};
}

namespace {

// One link of the current line: `at` counts from the start of the line, not of the text, and
// `length` stays 0 for Markdown links.
struct Found {
    std::size_t at;
    LinkKind kind;
    std::string target;
    std::size_t length = 0;
};

void markdown_links(std::string_view line, std::vector<Found>& found) {
    for (std::size_t pos = line.find("]("); pos != std::string_view::npos; pos = line.find("](", pos + 2)) {
        const std::size_t start = pos + 2;
        std::string_view dest;
        if (start < line.size() && line[start] == '<') {
            // Between angle brackets the destination may hold blanks and ")"; without a closing
            // ">" on the line this "](" is given up and the search goes on.
            const std::size_t close = line.find('>', start + 1);
            if (close == std::string_view::npos) continue;
            dest = line.substr(start + 1, close - start - 1);
        } else {
            std::size_t end = start;
            while (end < line.size() && line[end] != ')' && !is_blank(line[end])) ++end;
            // A destination that reaches the end of the line with neither ")" nor a blank after it
            // is no link. A blank ends it too, so a title is left out.
            if (end >= line.size()) continue;
            dest = line.substr(start, end - start);
        }
        if (auto link = markdown_link_target(dest)) found.push_back({pos, link->first, std::move(link->second)});
    }
}

enum class Comment { None, Percent, Html };

// Blanks what of the line lies inside comments ("%%...%%", "<!--...-->"), which may span lines;
// `state` carries an open comment from line to line.
void blank_comments(std::string& line, Comment& state) {
    std::size_t at = 0;
    while (at < line.size()) {
        if (state == Comment::None) {
            const std::size_t percent = line.find("%%", at);
            const std::size_t html = line.find("<!--", at);
            if (percent == std::string::npos && html == std::string::npos) return;
            // npos is the largest std::size_t, so the comparison also holds when just one of the
            // two openers was found.
            state = percent < html ? Comment::Percent : Comment::Html;
            at = std::min(percent, html);
            const std::size_t opener = state == Comment::Percent ? 2 : 4;
            std::fill_n(line.begin() + static_cast<std::ptrdiff_t>(at), opener, ' ');
            // Stepping past the opener keeps a "%%" from being taken as its own closer.
            at += opener;
            continue;
        }
        const std::string_view closer = state == Comment::Percent ? "%%" : "-->";
        const std::size_t close = line.find(closer, at);
        // Without a closer the rest of the line is blanked and `state` stays open for the next
        // line.
        const std::size_t end = close == std::string::npos ? line.size() : close + closer.size();
        std::fill(line.begin() + static_cast<std::ptrdiff_t>(at), line.begin() + static_cast<std::ptrdiff_t>(end), ' ');
        if (close != std::string::npos) state = Comment::None;
        at = end;
    }
}

}  // namespace

void for_each_note_link(std::string_view text, const std::function<void(LinkKind, std::string_view)>& on_link) {
    for_each_note_link_at(text, [&](const LinkAt& link) { on_link(link.kind, link.target); });
}

void for_each_note_link_at(std::string_view text, const std::function<void(const LinkAt&)>& on_link) {
    Comment comment = Comment::None;
    std::string line;
    std::vector<Found> found;
    for_each_fence_line(text, [&](const FenceLine& piece) {
        if (piece.kind != FenceLine::Kind::Text) return false;
        const std::string_view raw = piece.line;
        const std::size_t line_start = piece.offset;
        // With no comment open, a line lacking all three characters can neither hold a link nor
        // open a comment, so the copy is spared.
        if (comment == Comment::None && raw.find_first_of("[%<") == std::string_view::npos) return false;
        line.assign(raw);
        // Code spans go before comments, so that a "%%" or "<!--" shown as code opens no comment.
        blank_code_spans(line);
        blank_comments(line, comment);
        if (line.find('[') == std::string::npos) return comment != Comment::None;
        found.clear();
        for_each_wiki_link(line, [&](std::string_view inner) {
            std::string target = wiki_target(inner);
            if (target.empty()) return;
            // `inner` is a view into `line`, so the pointer difference is its offset. In "see
            // [[A]]" it is 6, which gives `at` 4 and a length of 1 + 4 = 5.
            const auto at = static_cast<std::size_t>(inner.data() - line.data()) - 2;
            found.push_back({at, LinkKind::Wiki, std::move(target), inner.size() + 4});
        });
        markdown_links(line, found);
        // The wiki links were all added before the Markdown ones; sorting by position restores
        // reading order.
        std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.at < b.at; });
        // The target passed on is a view into `found`, which is cleared for a later line, so a
        // callback that keeps it must copy it.
        for (const Found& link : found) on_link({link.kind, link.target, line_start + link.at, link.length});
        return comment != Comment::None;
    });
}

}  // namespace tovu::detail
