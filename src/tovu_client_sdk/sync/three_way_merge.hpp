#pragma once
// Three-way merge of texts by lines, as diff3 does: what each side changed from their common
// version is taken when the other side left those lines alone; changes to the same or touching
// lines, unless both made the same change, become a conflict region between markers.
//
// The merge is a pure function of its three texts and the two labels, and symmetric in its two
// sides (the sides are put in the order of their labels first), so every device that merges the
// same two versions gets the same bytes. Any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovu {

struct MergeSide {
    std::string_view text;
    std::string label;  // shown after the markers, e.g. "a1b2c3d4 v3"
};

struct LineMerge {
    std::string text;           // with "<<<<<<< ", "=======" and ">>>>>>> " lines around each conflict
    std::size_t conflicts = 0;  // conflict regions
    bool clean() const { return conflicts == 0; }
};

LineMerge merge_lines(std::string_view base, const MergeSide& one, const MergeSide& other);

// One line of a two-way comparison; `text` keeps its line feed.
struct DiffLine {
    enum class Kind { same, removed, added };
    Kind kind = Kind::same;
    std::string text;
};

// The lines of `before` and `after` in order, each marked as kept, removed or added.
std::vector<DiffLine> diff_lines(std::string_view before, std::string_view after);

// The text cut into lines, each keeping its line feed (the last may have none).
std::vector<std::string> split_keeping_newlines(std::string_view text);

}  // namespace tovu
