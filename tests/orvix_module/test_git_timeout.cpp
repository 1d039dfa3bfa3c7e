// A git that does not answer: the scan waits out one time limit and runs no further git command.
#include <gtest/gtest.h>

#include "orvix_module/pc_context.hpp"
#include "orvix_module/scan_fixture.hpp"

namespace tovu {
namespace {

using test::Tree;

TEST(GitInfo, GitThatDoesNotAnswerStopsTheQueries) {
    Tree tree;
    tree.folder(".git");
    Tree bin;
    fs::path calls = bin.root() / "calls";
    // The child sleeps too, so ending only the script would leave the output pipe open.
    test::write_script(bin.root(), "git", "echo \"$5\" >> '" + calls.string() + "'\nsleep 600 &\nwait");
    test::PathWith path(bin.root());
    EXPECT_EQ(_get_git_info(tree.text()), (Json{{"exists", true}}));
    EXPECT_EQ(test::read_file(calls), "branch\n");
}

}  // namespace
}  // namespace tovu
