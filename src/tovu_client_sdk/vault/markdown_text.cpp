#include "tovu_client_sdk/vault/markdown_text.hpp"

#include <cstdint>
#include <optional>

#include "tovu_client_sdk/common/code_points.hpp"

namespace tovu::detail {
namespace {

bool is_line_boundary(std::uint32_t cp) {
    return cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
           cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

struct Fence {
    char mark;
    std::size_t length;
    std::size_t indent;
    std::string_view info;  // what follows the marks
};

// A line of three or more backticks or tildes, indented by at most three blanks.
std::optional<Fence> fence_of(std::string_view line) {
    std::size_t i = 0;
    while (i < 3 && i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
    const char mark = line[i];
    const std::size_t n = run_of(line, i, mark);
    if (n < 3) return std::nullopt;
    const std::string_view rest = line.substr(i + n);
    // The info text after a backtick fence holds no backtick, or the line is inline code.
    if (mark == '`' && rest.find('`') != std::string_view::npos) return std::nullopt;
    return Fence{mark, n, i, rest};
}

// A block that holds other blocks: a block quote, or a list item whose lines continue at the
// column its text begins in.
struct Container {
    bool quote;
    std::size_t column;  // a list item's content column
};

// Where the scan of a line stands: the byte and the column (tabs stop every four columns).
struct Cursor {
    std::string_view line;
    std::size_t at = 0;
    std::size_t column = 0;

    bool done() const { return at >= line.size(); }
    char peek() const { return done() ? '\0' : line[at]; }
    void step() {
        column = line[at] == '\t' ? (column / 4 + 1) * 4 : column + 1;
        ++at;
    }
    // The columns of blanks ahead, nothing consumed.
    std::size_t indent() const {
        Cursor c = *this;
        while (!c.done() && (c.peek() == ' ' || c.peek() == '\t')) c.step();
        return c.column - column;
    }
    void skip_to_column(std::size_t target) {
        while (!done() && column < target && (peek() == ' ' || peek() == '\t')) step();
    }
};

// Continues the containers open before this line as far as the line's markers and indentation
// allow; returns how many of them it continues.
std::size_t continued(const std::vector<Container>& open, Cursor& c, bool blank) {
    std::size_t kept = 0;
    for (; kept < open.size(); ++kept) {
        const Container& box = open[kept];
        if (box.quote) {
            if (c.indent() > 3) break;
            Cursor probe = c;
            probe.skip_to_column(c.column + 3);
            if (probe.peek() != '>') break;
            probe.step();
            if (probe.peek() == ' ') probe.step();
            c = probe;
        } else if (blank) {
            c.skip_to_column(box.column);  // a blank line keeps a list item open
        } else {
            if (c.column + c.indent() < box.column) break;
            c.skip_to_column(box.column);
        }
    }
    return kept;
}

// Opens the block quotes and list items that begin on this line, after the ones it continues.
void open_new(std::vector<Container>& open, Cursor& c) {
    for (;;) {
        if (c.indent() > 3) return;
        Cursor probe = c;
        probe.skip_to_column(c.column + 3);
        const char first = probe.peek();
        if (first == '>') {
            probe.step();
            if (probe.peek() == ' ') probe.step();
            open.push_back({true, 0});
            c = probe;
            continue;
        }
        if (first == '-' || first == '*' || first == '+') {
            probe.step();
        } else if (first >= '0' && first <= '9') {
            std::size_t digits = 0;
            while (digits < 9 && probe.peek() >= '0' && probe.peek() <= '9') probe.step(), ++digits;
            if (probe.peek() != '.' && probe.peek() != ')') return;
            probe.step();
        } else {
            return;
        }
        // A marker is followed by a blank or ends the line; its text begins after one to four
        // columns of blanks (more make the first line indented code, one column in).
        if (!probe.done() && probe.peek() != ' ' && probe.peek() != '\t') return;
        const std::size_t marker_end = probe.column;
        const std::size_t gap = probe.indent();
        const bool rest_blank = trim_blanks(probe.line.substr(probe.at)).empty();
        const std::size_t column = rest_blank || gap > 4 ? marker_end + 1 : marker_end + gap;
        probe.skip_to_column(column);
        open.push_back({false, column});
        c = probe;
    }
}

}  // namespace

void for_each_fence_line(std::string_view text, const std::function<bool(const FenceLine&)>& on_line) {
    using Kind = FenceLine::Kind;
    std::vector<Container> open;
    std::optional<Fence> open_fence;
    std::size_t fence_depth = 0;  // the containers the open fence lies in
    bool in_comment = false;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view raw = text.substr(begin, end - begin);
        const std::size_t offset = begin;
        begin = end + 1;
        Cursor c{raw};
        const bool blank = trim_blanks(raw).empty();
        const std::size_t kept = continued(open, c, blank);
        if (open_fence && kept < fence_depth) open_fence.reset();  // its container ended, and the fence with it
        if (open_fence) {
            const auto fence = fence_of(raw.substr(c.at));
            const bool closing = fence && fence->mark == open_fence->mark && fence->length >= open_fence->length &&
                                 trim_blanks(fence->info).empty();
            on_line({closing ? Kind::Closing : Kind::Code, raw, offset, c.at, open_fence->mark, open_fence->indent, {}});
            if (closing) open_fence.reset();
            continue;
        }
        open.resize(kept);
        if (!in_comment) {
            open_new(open, c);
            if (const auto fence = fence_of(raw.substr(c.at))) {
                open_fence = fence;
                fence_depth = open.size();
                on_line({Kind::Opening, raw, offset, c.at, fence->mark, fence->indent, fence->info});
                continue;
            }
        }
        in_comment = on_line({Kind::Text, raw, offset, c.at});
    }
}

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
