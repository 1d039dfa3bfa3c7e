// The bounded, sorted listing of a project folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include "orvix_module/pc_context.hpp"
#include "orvix_module/scan_fixture.hpp"

namespace tovu {
namespace {

using Lines = std::vector<std::string>;
using test::Tree;

// The tree has files and folders mixed at each level, and `too_deep.cpp` sits on the fourth level,
// one below what the listing may reach.
class DirectoryContents : public ::testing::Test {
protected:
    void SetUp() override {
        tree.file("b.txt");
        tree.file("A.md");
        tree.file("src/main.cpp");
        tree.file("src/lib/util.cpp");
        tree.file("src/lib/deep/too_deep.cpp");
        tree.folder("docs");
    }
    Tree tree;
};

TEST_F(DirectoryContents, EachDepth) {
    const std::string path = tree.text();
    // Depth 0 gives the same result as 1, so the top level is always listed. Files and folders are
    // sorted together by name, and each level adds two blanks of indentation.
    EXPECT_EQ(get_project_directory_contents(path, {.depth = 0}), (Lines{"A.md", "b.txt", "docs/", "src/"}));
    EXPECT_EQ(get_project_directory_contents(path, {.depth = 1}), (Lines{"A.md", "b.txt", "docs/", "src/"}));
    EXPECT_EQ(get_project_directory_contents(path, {.depth = 2}),
              (Lines{"A.md", "b.txt", "docs/", "src/", "  lib/", "  main.cpp"}));
    const Lines full{"A.md", "b.txt", "docs/", "src/", "  lib/", "    deep/", "    util.cpp", "  main.cpp"};
    EXPECT_EQ(get_project_directory_contents(path), full);
    // Nothing goes deeper than three levels.
    EXPECT_EQ(get_project_directory_contents(path, {.depth = 9}), full);
}

TEST_F(DirectoryContents, LimitsPerLevelAndFolder) {
    // `docs` gets 90 files and `deep` gets 30, enough to pass the limits checked below.
    for (int i = 0; i < 30; ++i) tree.file("src/lib/deep/f" + std::to_string(100 + i));
    for (int i = 0; i < 90; ++i) tree.file("docs/d" + std::to_string(100 + i));
    // `max_entries` cuts the top level only: A.md, b.txt and docs/ use up the 3, while `docs`
    // itself still lists 80 of its 90 files under a separate limit.
    Lines lines = get_project_directory_contents(tree.text(), {.max_entries = 3});
    EXPECT_EQ(lines.front(), "A.md");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "src/"), 0);  // the fourth name
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("  d", 0) == 0; }), 80);

    Lines deep = get_project_directory_contents(tree.text());
    // Four blanks mark the third level, where just `deep/` and `util.cpp` stand. The 30 files in
    // `deep` would be on the fourth and don't appear.
    EXPECT_EQ(std::count_if(deep.begin(), deep.end(), [](const std::string& l) { return l.rfind("    ", 0) == 0; }), 2);
    tree.file("src/lib/extra/one");
    EXPECT_EQ(get_project_directory_contents(tree.text(), {.max_entries = 0}), Lines{});
}

TEST_F(DirectoryContents, MissingFolderAndLinks) {
    // An empty path, a missing folder and a path to a file all give an empty list, not an error.
    EXPECT_EQ(get_project_directory_contents(""), Lines{});
    EXPECT_EQ(get_project_directory_contents(tree.text() + "/missing"), Lines{});
    EXPECT_EQ(get_project_directory_contents((tree.root() / "b.txt").string()), Lines{});

    // A link to a folder is shown as a folder but never entered.
    fs::create_directory_symlink(tree.root(), tree.root() / "zloop");
    Lines lines = get_project_directory_contents(tree.text());
    // The link points back to the root, so entering it would list the tree again below this line.
    EXPECT_EQ(lines.back(), "zloop/");
}

TEST_F(DirectoryContents, UnreadableFolders) {
    if (::geteuid() == 0) GTEST_SKIP() << "nothing is unreadable for root";
    fs::path locked = tree.folder("locked");
    tree.file("src/sealed/x");
    fs::permissions(locked, fs::perms::none);
    fs::permissions(tree.root() / "src/sealed", fs::perms::none);
    Lines lines = get_project_directory_contents(tree.text());
    // Access is given back before the checks, so the temporary folder can be removed whatever they
    // find.
    fs::permissions(locked, fs::perms::owner_all);
    fs::permissions(tree.root() / "src/sealed", fs::perms::owner_all);
    // An unreadable folder on the top level gets a second line with the notice; one further down
    // shows just its name.
    EXPECT_EQ(lines, (Lines{"A.md", "b.txt", "docs/", "locked/", "locked (нет доступа)", "src/", "  lib/",
                            "    deep/", "    util.cpp", "  main.cpp", "  sealed/"}));

    // Without the read permission the root can be entered but not listed, and the notice becomes
    // the whole result.
    fs::permissions(tree.root(), fs::perms::owner_write | fs::perms::owner_exec);
    Lines root_lines = get_project_directory_contents(tree.text());
    fs::permissions(tree.root(), fs::perms::owner_all);
    EXPECT_EQ(root_lines, Lines{"(нет доступа к папке)"});
}

}  // namespace
}  // namespace tovu
