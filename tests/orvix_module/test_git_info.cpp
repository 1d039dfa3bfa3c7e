// The git state of a project folder, from a real repository and from stand-in git programs.
#include <gtest/gtest.h>

#include "orvix_module/pc_context.hpp"
#include "orvix_module/scan_fixture.hpp"

namespace tovu {
namespace {

using test::git;
using test::Tree;

// Walks one repository through a clean state, a changed file and a detached HEAD.
TEST(GitInfo, RealRepository) {
    Tree tree;
    // Naming the branch keeps the test independent of the machine's default branch setting.
    git(tree.root(), {"init", "-q", "-b", "work"});
    tree.file("one.txt", "1");
    git(tree.root(), {"add", "one.txt"});
    git(tree.root(), {"commit", "-q", "-m", "First change"});
    tree.file("two.txt", "2");
    git(tree.root(), {"add", "two.txt"});
    git(tree.root(), {"commit", "-q", "-m", "Second change"});

    Json info = _get_git_info(tree.text());
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(test::member_names(info), (std::vector<std::string>{"exists", "current_branch", "has_changes", "recent_commits"}));
    EXPECT_EQ(info["exists"], true);
    EXPECT_EQ(info["current_branch"], "work");
    EXPECT_EQ(info["has_changes"], false);
    ASSERT_EQ(info["recent_commits"].size(), 2u);
    // Commits come newest first. The line begins with a hash that differs from run to run, so the
    // check covers its end.
    EXPECT_TRUE(info["recent_commits"][0].get<std::string>().ends_with(" Second change"));
    EXPECT_TRUE(info["recent_commits"][1].get<std::string>().ends_with(" First change"));

    tree.file("one.txt", "changed");
    EXPECT_EQ(_get_git_info(tree.text())["has_changes"], true);

    // The .git folder itself never shows up in the scan.
    Json scan = collect_project_context(tree.text());
    EXPECT_EQ(scan["git_info"]["current_branch"], "work");
    for (const auto& folder : scan["project_tree"]) EXPECT_EQ(folder["path"].get<std::string>().find(".git"), std::string::npos);

    // `one.txt` is the same in both commits, so git accepts the checkout despite the local change.
    // A detached HEAD gives an empty branch name, and one commit is left in its history.
    git(tree.root(), {"checkout", "-q", "--detach", "HEAD~1"});
    Json detached = _get_git_info(tree.text());
    EXPECT_EQ(detached["current_branch"], "");
    EXPECT_EQ(detached["recent_commits"].size(), 1u);
}

// A repository's own settings can name a program for git to run. Here that program would create
// `marker`, so the missing file shows that reading the state did not start it.
TEST(GitInfo, TheFolderCannotMakeGitRunItsPrograms) {
    Tree tree;
    git(tree.root(), {"init", "-q", "-b", "work"});
    fs::path marker = tree.root() / "ran";
    tree.file("hook.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    fs::permissions(tree.root() / "hook.sh", fs::perms::owner_all);
    git(tree.root(), {"config", "core.fsmonitor", (tree.root() / "hook.sh").string()});
    Json info = _get_git_info(tree.text());
    EXPECT_EQ(info["exists"], true);
    EXPECT_FALSE(fs::exists(marker));
}

// Without a `.git` folder the result is null, not an object with `exists` set to false.
TEST(GitInfo, NoRepository) {
    Tree tree;
    EXPECT_TRUE(_get_git_info(tree.text()).is_null());
    tree.file(".git", "gitdir: elsewhere\n");  // a .git file does not count
    EXPECT_TRUE(_get_git_info(tree.text()).is_null());
    EXPECT_TRUE(_get_git_info("/nonexistent/tovu").is_null());
}

TEST(GitInfo, GitMissingFromPath) {
    Tree tree;
    // An empty `.git` folder is enough to count as a repository, so what is tested is the missing
    // program.
    tree.folder(".git");
    Tree empty_bin;
    test::PathWith path(empty_bin.root(), true);
    // With no git to run, `exists` stands alone; the other members are left out instead of being
    // filled with defaults.
    EXPECT_EQ(_get_git_info(tree.text()), (Json{{"exists", true}}));
    EXPECT_EQ(collect_project_context(tree.text())["git_info"], (Json{{"exists", true}}));
}

TEST(GitInfo, FailedCommandsLeaveTheirMembersOut) {
    Tree tree;
    tree.folder(".git");
    Tree bin;
    // Arguments: -C PATH -c SETTING COMMAND ...; the branch query fails, the others answer.
    test::write_script(bin.root(), "git",
                       "case \"$5\" in\n"
                       "  branch) exit 128 ;;\n"
                       "  status) printf ' M one.txt\\n' ;;\n"
                       "  log) printf 'abc1234 First\\n\\n   \\n  def5678 indented\\n' ;;\n"
                       "esac");
    test::PathWith path(bin.root(), true);
    Json info = _get_git_info(tree.text());
    // `current_branch` is absent, unlike the empty string of a detached HEAD. The log output has
    // two blank lines, which are dropped, but the leading blanks of the last commit are kept.
    EXPECT_EQ(info, (Json{{"exists", true},
                          {"has_changes", true},
                          {"recent_commits", Json::array({"abc1234 First", "  def5678 indented"})}}));
}

TEST(GitInfo, PathIsOneArgument) {
    // A folder name with blanks and shell syntax reaches git as one argument.
    Tree tree;
    fs::path odd = tree.folder("my project; $(touch pwned)");
    fs::create_directory(odd / ".git");
    Tree bin;
    // Answers only if the second argument is the exact path and there are six in all: -C, the
    // path, -c, the setting, and two for the branch query. A name split at its blank would fail
    // both tests. The single quotes keep the script's own shell from expanding the name.
    test::write_script(bin.root(), "git", "[ \"$2\" = '" + odd.string() + "' ] && [ $# -eq 6 ] && echo ok-branch");
    test::PathWith path(bin.root());
    EXPECT_EQ(_get_git_info(odd.string())["current_branch"], "ok-branch");
    EXPECT_FALSE(fs::exists(odd / "pwned"));
}

}  // namespace
}  // namespace tovu
