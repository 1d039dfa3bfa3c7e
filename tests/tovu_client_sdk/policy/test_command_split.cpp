// The command splitter as a table: each line with the simple commands (words joined by "|") it
// yields under each quoting dialect, and the problems it reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovu_client_sdk/command_split.hpp"

namespace tovu {
namespace {

// read, write, append, duplicate, text_input
constexpr const char* kRedirectMarks[] = {"<", ">", ">>", "&", "<<"};

std::vector<std::string> shown(const SplitCommand& split) {
    std::vector<std::string> out;
    for (const auto& command : split.commands) {
        std::string line;
        for (const auto& word : command.words) line += (line.empty() ? "" : "|") + word.text + (word.expands ? "*" : "");
        for (const auto& r : command.redirects) line += " " + std::string(kRedirectMarks[static_cast<int>(r.kind)]) + r.target;
        out.push_back(line);
    }
    return out;
}

struct Case {
    const char* line;
    ShellDialect dialect;
    std::vector<std::string> commands;  // "*" marks a word holding an expansion
    std::vector<std::string> problems;
};

const ShellDialect P = ShellDialect::posix;
const ShellDialect C = ShellDialect::cmd;

const Case kCases[] = {
    {"ls  -la\t/tmp", P, {"ls|-la|/tmp"}, {}},
    {"a; b && c || d | e & f\ng", P, {"a", "b", "c", "d", "e", "f", "g"}, {}},
    {"shut\"\"down 'a b' c\\ d", P, {"shutdown|a b|c d"}, {}},
    {"echo \"x \\\"y\\\" $HOME\" '$HOME'", P, {"echo|x \"y\" $HOME*|$HOME"}, {}},
    {"echo $(rm -rf /) `id`", P, {"rm|-rf|/", "id", "echo|$()*|``*"}, {}},
    {"echo \"$(shut\"\"down)\"", P, {"shutdown", "echo|$()*"}, {}},
    {"(cd /; rm x) | { cat; }", P, {"cd|/", "rm|x", "{|cat", "}"}, {}},
    {"X=1 Y=$(id) cmd 2>/dev/null >>out", P, {"id", "X=1|Y=$()*|cmd >/dev/null >>out"}, {}},
    {"a 2>&1 >&log <in 3<>rw >|f &>>all 2>&-", P, {"a &1 >log <in >rw >f >>all &-"}, {}},
    {"$'\\x73hut\\144own'", P, {"shutdown"}, {}},
    {"cat <<EOF", P, {"cat <<EOF"}, {}},
    // A here-document's lines are its text, up to the delimiter, whose quotes do not count.
    {"cat <<'EOF' > f; wc <<X\nshutdown now\nEOF\nrm -rf /\nX\nls", P, {"cat <<EOF >f", "wc <<X", "ls"}, {}},
    {"cat <<-\"END\"\n\t\treboot\n\tEND\nid", P, {"cat <<END", "id"}, {}},
    {"cat <<EOF\nnever closed", P, {"cat <<EOF"}, {}},
    {"bash <<< 're\"\"boot'", P, {"bash <<re\"\"boot"}, {}},
    {"diff <(ls a) b", P, {"ls|a", "diff|b"}, {}},
    {"echo 'open", P, {"echo|open"}, {"unbalanced quotes"}},
    {"echo \"open", P, {"echo|open"}, {"unbalanced quotes"}},
    {"echo $(open", P, {"open", "echo|$()*"}, {"unbalanced parentheses"}},
    {"f(){ f|f& };f", P, {"f", "{|f", "f", "}", "f"}, {"a function definition"}},
    {"line\\\ncontinued", P, {"linecontinued"}, {}},
    {"s^hut^down /s ^& x", C, {"shutdown|/s|&|x"}, {}},
    {"a & b && c || d | e\r\nf", C, {"a", "b", "c", "d", "e", "f"}, {}},
    {"echo \"a & b\" ^\"c", C, {"echo|a & b|\"c"}, {}},
    {"%COMSPEC% /c dir !X! 100%", C, {"%COMSPEC%*|/c|dir|!X!*|100%"}, {}},
    {"del x,y;z > nul 2>&1 < in", C, {"del|x|y|z >nul &1 <in"}, {}},
    {"(echo a) & echo 'b c'", C, {"echo|a", "echo|'b|c'"}, {}},
};

TEST(CommandSplit, SplitsEveryLineOfTheTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        SplitCommand split = split_command(c.line, c.dialect);
        // Order matters in both lists, as the vectors are compared element by element.
        EXPECT_EQ(shown(split), c.commands);
        EXPECT_EQ(split.problems, c.problems);
    }
}

TEST(CommandSplit, DeepNestingIsReportedNotFollowed) {
    // Builds forty nested substitutions around one word. The parentheses balance, so depth is the
    // only thing left to report, and the exact match shows that no second problem is added.
    std::string line;
    for (int i = 0; i < 40; ++i) line += "$(";
    line += "x";
    for (int i = 0; i < 40; ++i) line += ")";
    SplitCommand split = split_command(line, ShellDialect::posix);
    EXPECT_EQ(split.problems, std::vector<std::string>{"nesting too deep to judge"});
}

}  // namespace
}  // namespace tovu
