/*
 * Starts real child programs through run_process and checks the ProcessResult that comes back:
 * captured text, exit status, failed starts, the time limit and death by signal. Most cases use
 * small sh scripts, so expected values follow from shell behaviour. process_gone serves the
 * time-limit test, which learns a grandchild's id from a file the script writes. The last test
 * starts nothing and compares only the text windows_command_line builds.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/process.hpp"

namespace tovu {
namespace {

using test::TempDir;

TEST(RunProcess, CapturesOutputAndExitStatus) {
    ProcessResult r = run_process({"sh", "-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.ok());

    // The script alternates between the two streams, so "abc" in that order needs both to share
    // one pipe; joining two separate captures would give "acb".
    ProcessResult merged = run_process({"sh", "-c", "printf a; printf b >&2; printf c"}, {.merge_stderr = true});
    EXPECT_TRUE(merged.ok());
    EXPECT_EQ(merged.out, "abc");
    EXPECT_EQ(merged.err, "");
}

TEST(RunProcess, PassesArgumentsWithoutAShell) {
    // Shell syntax in an argument stays a plain argument.
    ProcessResult r = run_process({"printf", "%s|", "a b", "$(echo no)", ";", "*"});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out, "a b|$(echo no)|;|*|");
}

TEST(RunProcess, RunsInTheGivenFolderWithEmptyInput) {
    TempDir dir;
    ProcessResult r = run_process({"sh", "-c", "pwd; cat"}, {.working_dir = dir.path()});
    ASSERT_TRUE(r.ok()) << r.error;
    // The substr drops the line feed pwd prints. The cat after it adds nothing and ends at once
    // only because its input is empty. The canonical form is compared because a temporary folder
    // may be reached through a symbolic link.
    EXPECT_EQ(fs::path(r.out.substr(0, r.out.size() - 1)), fs::canonical(dir.path()));
}

TEST(RunProcess, MissingProgramIsAnOrdinaryResult) {
    ProcessResult r = run_process({"tovu-no-such-program-here", "--version"});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("tovu-no-such-program-here"), std::string::npos);

    EXPECT_FALSE(run_process({}).started);
    EXPECT_FALSE(run_process({"/nonexistent/dir/prog"}).started);
}

bool process_gone(pid_t pid) {
    // Gone, or a zombie waiting for an init that does not reap.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold a ")", so the last one is sought.
    // In "123 (sleep) Z" it is at index 10 and the state letter at 12. If the file vanished after
    // the probe, the line is empty and the answer is false until the next poll.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunProcess, TimeLimitEndsTheChildAndItsChildren) {
    TempDir dir;
    fs::path pid_file = dir.path() / "grandchild.pid";
    // The grandchild keeps the output pipe open, so only ending the whole group lets the run return.
    ProcessResult r = run_process({"sh", "-c", "sleep 300 & echo $! > \"$1\"; wait", "sh", pid_file.string()},
                                  {.timeout_seconds = 0.5});
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    std::string text = test::read_file(pid_file);
    // std::stol throws on empty text, so the test must stop here if the script never wrote the id.
    ASSERT_FALSE(text.empty());
    pid_t grandchild = static_cast<pid_t>(std::stol(text));
    // SIGKILL is delivered before kill() returns, but the kernel may need a moment to tear it down.
    for (int i = 0; i < 1000 && !process_gone(grandchild); ++i) ::usleep(1000);
    EXPECT_TRUE(process_gone(grandchild));
}

TEST(RunProcess, ChildEndedBySignalIsNotSuccess) {
    // $$ is the shell's own id, so the child itself dies by SIGKILL and has no exit status of its
    // own to report.
    ProcessResult r = run_process({"sh", "-c", "kill -9 $$"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("signal"), std::string::npos);
}

// Backslashes double only in front of a quote, including the closing one: a\\"b has two, which
// become four, plus one to escape the quote. An empty argument needs "" or it would vanish from
// the line.
TEST(WindowsCommandLine, QuotesOnlyWhereNeeded) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    const Case cases[] = {
        {{"git", "-C", "C:\\Projects\\app", "status"}, "git -C C:\\Projects\\app status"},
        {{"git", "-C", "C:\\My Projects\\app\\"}, "git -C \"C:\\My Projects\\app\\\\\""},
        {{"prog", ""}, "prog \"\""},
        {{"prog", "say \"hi\""}, "prog \"say \\\"hi\\\"\""},
        {{"prog", "a\\\\\"b"}, "prog \"a\\\\\\\\\\\"b\""},
        {{"tasklist", "/fo", "csv", "/nh"}, "tasklist /fo csv /nh"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::windows_command_line(c.argv), c.line);
}

}  // namespace
}  // namespace tovu
