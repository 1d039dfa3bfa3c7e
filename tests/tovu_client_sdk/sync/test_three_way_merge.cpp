// The line merge: what merges by itself, what becomes a conflict, and that the result does not
// depend on which side is handed first.
#include <gtest/gtest.h>

#include <random>

#include "tovu_client_sdk/sync/three_way_merge.hpp"

namespace tovu {
namespace {

// A row is merged twice, with the sides swapped the second time, and both runs are held to the one
// expected text. The A block therefore comes first in a conflict even when B is handed first.
struct MergeCase {
    const char* name;
    const char* base;
    const char* a;
    const char* b;
    const char* expected;  // with sides labelled "A" and "B"
    // Counts marked blocks, not lines: in "touching lines" two lines differ on each side, yet the
    // count is 1.
    std::size_t conflicts;
};

const MergeCase kCases[] = {
    {"different lines", "one\ntwo\nthree\nfour\nfive\n", "ONE\ntwo\nthree\nfour\nfive\n", "one\ntwo\nthree\nfour\nFIVE\n",
     "ONE\ntwo\nthree\nfour\nFIVE\n", 0},
    {"paragraphs added at different places", "# Title\n\nfirst\n\nlast\n", "# Title\nfrom a\n\nfirst\n\nlast\n",
     "# Title\n\nfirst\n\nlast\nfrom b\n", "# Title\nfrom a\n\nfirst\n\nlast\nfrom b\n", 0},
    {"one side unchanged", "x\ny\n", "x\ny\n", "x\nz\n", "x\nz\n", 0},
    {"the same change on both sides", "x\ny\nz\n", "x\nY\nz\n", "x\nY\nz\n", "x\nY\nz\n", 0},
    {"the same line changed differently", "x\ny\nz\n", "x\nA\nz\n", "x\nB\nz\n",
     "x\n<<<<<<< A\nA\n=======\nB\n>>>>>>> B\nz\n", 1},
    {"touching lines", "1\n2\n3\n4\n", "1\nA\n3\n4\n", "1\n2\nB\n4\n",
     "1\n<<<<<<< A\nA\n3\n=======\n2\nB\n>>>>>>> B\n4\n", 1},
    {"both append at the end", "x\n", "x\na\n", "x\nb\n", "x\n<<<<<<< A\na\n=======\nb\n>>>>>>> B\n", 1},
    {"a deletion and an edit elsewhere", "1\n2\n3\n4\n5\n", "1\n3\n4\n5\n", "1\n2\n3\n4\nV\n", "1\n3\n4\nV\n", 0},
    {"a deletion against an edit of that line", "1\n2\n3\n", "1\n3\n", "1\nB\n3\n",
     "1\n<<<<<<< A\n=======\nB\n>>>>>>> B\n3\n", 1},
    {"no final line feed", "a\nb\nc", "A\nb\nc", "a\nb\nC", "A\nb\nC", 0},
    {"no final line feed, in a conflict", "a\nb", "a\nx", "a\ny", "a\n<<<<<<< A\nx\n=======\ny\n>>>>>>> B\n", 1},
    {"an empty common version", "", "a\n", "b\n", "<<<<<<< A\na\n=======\nb\n>>>>>>> B\n", 1},
    {"two conflicts and a clean change between", "1\n2\n3\n4\n5\n6\n7\n", "A\n2\n3\nx\n5\n6\nA\n",
     "B\n2\n3\n4\n5\n6\nB\n", "<<<<<<< A\nA\n=======\nB\n>>>>>>> B\n2\n3\nx\n5\n6\n<<<<<<< A\nA\n=======\nB\n>>>>>>> B\n", 2},
};

TEST(ThreeWayMerge, MergesByLinesAsDiff3Does) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        LineMerge forward = merge_lines(c.base, {c.a, "A"}, {c.b, "B"});
        EXPECT_EQ(forward.text, c.expected);
        EXPECT_EQ(forward.conflicts, c.conflicts);
        // The labels travel with their texts, so swapping the arguments changes nothing but the
        // order of the call.
        LineMerge backward = merge_lines(c.base, {c.b, "B"}, {c.a, "A"});
        EXPECT_EQ(backward.text, forward.text) << "the order of the sides changed the result";
    }
}

// Seeded edits of a long note: whatever lines the two sides change, the result is the same in
// both orders, and changes far enough apart always merge cleanly and keep both.
TEST(ThreeWayMerge, IsSymmetricAndKeepsSeparateEditsOnLongNotes) {
    // The seed is fixed and the numbers come straight from the generator with %, not from a
    // distribution whose results may differ between standard libraries, so the rounds are the same
    // everywhere.
    std::mt19937 random(20270104);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> lines;
        for (int i = 0; i < 60; ++i) lines.push_back("line " + std::to_string(i) + "\n");
        auto join = [](const std::vector<std::string>& v) {
            std::string s;
            for (const auto& l : v) s += l;
            return s;
        };
        const std::string base = join(lines);
        std::vector<std::string> a = lines;
        std::vector<std::string> b = lines;
        const int at = static_cast<int>(random() % 25);
        // at is 0 to 24 and far is at + 3 to at + 32, at most 56, so both indexes stay inside the
        // 60 lines.
        const int far = at + 3 + static_cast<int>(random() % 30);
        a[at] = "edited by a\n";
        if (random() % 2) a.insert(a.begin() + at + 1, "inserted by a\n");
        b[far] = "edited by b\n";
        // The dropped line is at + 2 or later, so line at + 1 stays common to both sides and keeps
        // the changes apart. With at = 10 and far = 13, a touches 10, b touches 12 and 13, and 11
        // separates them.
        if (random() % 2) b.erase(b.begin() + far - 1);
        const std::string ta = join(a);
        const std::string tb = join(b);
        LineMerge one = merge_lines(base, {ta, "dev-a v2"}, {tb, "dev-b v2"});
        LineMerge two = merge_lines(base, {tb, "dev-b v2"}, {ta, "dev-a v2"});
        ASSERT_EQ(one.text, two.text);
        ASSERT_TRUE(one.clean()) << one.text;
        EXPECT_NE(one.text.find("edited by a\n"), std::string::npos);
        EXPECT_NE(one.text.find("edited by b\n"), std::string::npos);

        // The same line edited by both: a conflict, still the same bytes in both orders.
        b[at] = "also edited by b\n";
        // The earlier erase happened behind index at, so b[at] still replaced the same base line
        // that a edited.
        const std::string tc = join(b);
        LineMerge clash = merge_lines(base, {ta, "dev-a v2"}, {tc, "dev-b v2"});
        EXPECT_FALSE(clash.clean());
        EXPECT_EQ(clash.text, merge_lines(base, {tc, "dev-b v2"}, {ta, "dev-a v2"}).text);
    }
}

TEST(ThreeWayMerge, DiffMarksRemovedAndAddedLines) {
    const auto diff = diff_lines("a\nb\nc\n", "a\nB\nc\nd\n");
    std::string shown;
    for (const auto& line : diff) {
        // The text of a line includes its line feed, so the pieces join without a separator. At a
        // changed place the removed line comes before the added one.
        shown += line.kind == DiffLine::Kind::same ? ' ' : line.kind == DiffLine::Kind::removed ? '-' : '+';
        shown += line.text;
    }
    EXPECT_EQ(shown, " a\n-b\n+B\n c\n+d\n");
    // An empty text has no lines at all, not one empty line, so there is nothing to report.
    EXPECT_TRUE(diff_lines("", "").empty());
}

}  // namespace
}  // namespace tovu
