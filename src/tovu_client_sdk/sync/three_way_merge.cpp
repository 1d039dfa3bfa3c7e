/*
 * Merges two edited versions of one base text by lines, and lists the differences of two texts.
 * Both jobs run on each_edit, which walks the edit script that dtl computes. For a merge, hunks_of
 * turns each side's script into ranges of base lines; merge_lines sorts the ranges of both sides
 * into one list, groups those that meet into regions and copies the base between them. Base line
 * numbers are what makes the two sides comparable.
 */
#include "tovu_client_sdk/sync/three_way_merge.hpp"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <cstdint>
#include <tuple>

namespace tovu {
namespace {

using Lines = std::vector<std::string>;

// A run of lines one side changed: base lines [start, end) became `lines`; start == end is an
// insertion before base line `start`.
struct Hunk {
    std::size_t start = 0;
    std::size_t end = 0;
    Lines lines;
    int side = 0;
};

template <typename Visit>
void each_edit(const Lines& before, const Lines& after, Visit visit) {
    dtl::Diff<std::string, Lines> diff(before, after, /*deletesFirst=*/true);
    diff.compose();
    for (const auto& [line, info] : diff.getSes().getSequence()) visit(line, info.type);
}

// Only kept and deleted lines advance `at`. Base A B C against A X C gives the hunk [1, 2) with
// lines {X}; against A B X C it gives [2, 2) with {X}.
std::vector<Hunk> hunks_of(const Lines& base, const Lines& side, int side_index) {
    std::vector<Hunk> out;
    std::size_t at = 0;  // the next base line
    Hunk open;
    bool in_change = false;
    auto close = [&] {
        if (!in_change) return;
        open.end = at;
        out.push_back(std::move(open));
        open = Hunk{};
        in_change = false;
    };
    each_edit(base, side, [&](const std::string& line, dtl::edit_t type) {
        if (type == dtl::SES_COMMON) {
            close();
            ++at;
            return;
        }
        if (!in_change) {
            in_change = true;
            open.start = at;
            open.side = side_index;
        }
        if (type == dtl::SES_DELETE) {
            ++at;
        } else {
            open.lines.push_back(line);
        }
    });
    // A change that reaches the end of the text has no kept line after it to close it.
    close();
    return out;
}

// The base lines [start, end) with the side's hunks that lie inside them applied.
std::string side_text(const Lines& base, std::size_t start, std::size_t end, const std::vector<const Hunk*>& hunks) {
    // The hunks must come in base order and not overlap: `at` only moves forward, and the jump to
    // a hunk's end drops the lines it replaced.
    std::string text;
    std::size_t at = start;
    for (const Hunk* h : hunks) {
        for (; at < h->start; ++at) text += base[at];
        for (const auto& line : h->lines) text += line;
        at = h->end;
    }
    for (; at < end; ++at) text += base[at];
    return text;
}

// A marker must start a line of its own, so an unterminated block gets a line feed; an empty one
// adds nothing.
void append_block(std::string& out, const std::string& block) {
    out += block;
    if (!block.empty() && block.back() != '\n') out += '\n';
}

}  // namespace

std::vector<std::string> split_keeping_newlines(std::string_view text) {
    // Joined again, the lines give exactly `text`: "a\nb" becomes "a\n" and "b", "a\n" stays one
    // line, and an empty text has none.
    Lines lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(from, end - from));
        from = end;
    }
    return lines;
}

LineMerge merge_lines(std::string_view base_text, const MergeSide& one, const MergeSide& other) {
    // Symmetry: the sides in a fixed order, whichever was handed first.
    const bool swap = std::tie(other.label, other.text) < std::tie(one.label, one.text);
    const MergeSide& a = swap ? other : one;
    const MergeSide& b = swap ? one : other;
    if (a.text == b.text || b.text == base_text) return {std::string(a.text), 0};
    if (a.text == base_text) return {std::string(b.text), 0};

    const Lines base = split_keeping_newlines(base_text);
    std::vector<Hunk> all = hunks_of(base, split_keeping_newlines(a.text), 0);
    std::vector<Hunk> theirs = hunks_of(base, split_keeping_newlines(b.text), 1);
    std::move(theirs.begin(), theirs.end(), std::back_inserter(all));
    // The grouping below relies on rising starts; at one start, an insertion comes before a hunk
    // that replaces lines there.
    std::stable_sort(all.begin(), all.end(), [](const Hunk& x, const Hunk& y) {
        return std::tie(x.start, x.end, x.side) < std::tie(y.start, y.end, y.side);
    });

    LineMerge merged;
    std::size_t at = 0;  // base lines before this one are written
    for (std::size_t i = 0; i < all.size();) {
        // A region: hunks that overlap or touch, of either side.
        std::size_t start = all[i].start;
        std::size_t end = all[i].end;
        std::vector<const Hunk*> by_side[2];
        std::size_t j = i;
        // `<=` joins hunks that only touch, and `end` grows as they join. With base A B, one side
        // X B and the other A Y, the hunks [0, 1) and [1, 2) form the region [0, 2) and conflict
        // as X B against A Y.
        for (; j < all.size() && (j == i || all[j].start <= end); ++j) {
            end = std::max(end, all[j].end);
            by_side[all[j].side].push_back(&all[j]);
        }
        for (; at < start; ++at) merged.text += base[at];
        const std::string a_text = side_text(base, start, end, by_side[0]);
        if (by_side[1].empty()) {
            merged.text += a_text;
        } else {
            const std::string b_text = side_text(base, start, end, by_side[1]);
            if (by_side[0].empty() || a_text == b_text) {
                merged.text += b_text;
            } else {
                ++merged.conflicts;
                merged.text += "<<<<<<< " + a.label + "\n";
                append_block(merged.text, a_text);
                merged.text += "=======\n";
                append_block(merged.text, b_text);
                merged.text += ">>>>>>> " + b.label + "\n";
            }
        }
        at = end;
        i = j;
    }
    for (; at < base.size(); ++at) merged.text += base[at];
    return merged;
}

// Kept and removed lines together spell `before`, kept and added ones `after`. The line feed
// counts: "a" against "a\n" is a removal and an addition.
std::vector<DiffLine> diff_lines(std::string_view before, std::string_view after) {
    std::vector<DiffLine> out;
    each_edit(split_keeping_newlines(before), split_keeping_newlines(after), [&](const std::string& line, dtl::edit_t type) {
        const DiffLine::Kind kind = type == dtl::SES_COMMON   ? DiffLine::Kind::same
                                    : type == dtl::SES_DELETE ? DiffLine::Kind::removed
                                                              : DiffLine::Kind::added;
        out.push_back({kind, line});
    });
    return out;
}

}  // namespace tovu
