// Tool requests suggested by the assistant as a user meets them, with `tovu` as a process against
// the stand-ins: a suggested read of the client's token file, a scan of a folder with keys in it,
// and a held command approved or declined on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/standin_process.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/process.hpp"

extern char** environ;

namespace tovu::test {
namespace {

struct TerminalRun {
    int exit_code = -1;
    std::string terminal;  // everything the program wrote on its terminal
    std::string out;       // its standard output
};

// Runs the program with a pseudo-terminal as its controlling terminal and standard input, its
// standard output and error going to files; answers `answer` once the terminal shows `prompt`.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& appdata, const std::string& prompt,
                            const std::string& answer, const fs::path& out_file) {
    std::vector<std::string> env_text{"APPDATA=" + appdata};
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "APPDATA=", 8) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out_path = path_text(out_file);
    std::string err_path = out_path + ".err";

    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    TerminalRun run;
    bool answered = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        char buffer[4096];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the program and its children closed the terminal
        run.terminal.append(buffer, static_cast<std::size_t>(n));
        if (!answered && run.terminal.find(prompt) != std::string::npos) {
            answered = true;
            if (::write(master, answer.data(), answer.size()) < 0) break;
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out_file);
    return run;
}

class PolicyFlows : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(project_);
        write_file(project_ / "README.md", "# Demo\n");
    }

    // The orvix stand-in suggesting `actions` for every ask, and a bridge rooted at `root`.
    void start(const Json& actions, const fs::path& root) {
        fs::path script = dir_.path() / "script.json";
        write_json_file(script, Json{{"rules", Json::array({{{"endpoint", "ask"}, {"merge", {{"suggested_actions", actions}}}}})}});
        orvix_ = std::make_unique<StandinProcess>(
            std::vector<std::string>{"orvix", "--port", "0", "--script", path_text(script), "--log", path_text(orvix_log_)});
        bridge_ = std::make_unique<StandinProcess>(std::vector<std::string>{
            "bridge", "--config-dir", path_text(config_), "--port", "0", "--root", path_text(root), "--log", path_text(bridge_log_)});
        fs::create_directories(config_);
        write_json_file(config_ / "sdk_config.json", Json{{"server_url", orvix_->url()}, {"local_bridge_url", bridge_->url()}});
        ProcessResult login = run_process({STANDIN_BIN, "login", "--config-dir", path_text(config_), "--server", orvix_->url(),
                                           "--email", "kim@example.com"},
                                          {.timeout_seconds = 30});
        ASSERT_TRUE(login.ok()) << login.err;
    }

    ProcessResult tovu(std::vector<std::string> args) {
        ScopedEnv env("APPDATA", path_text(dir_.path()));
        args.insert(args.begin(), TOVU_BIN);
        return run_process(args, {.timeout_seconds = 90});
    }

    Json audit() {
        ProcessResult list = tovu({"audit", "list"});
        EXPECT_TRUE(list.ok()) << list.err;
        return try_parse_json(list.out);
    }

    // As `tovu audit list` shows it beside the stored summary.
    static Json decision(const Json& entry) { return entry["decision"]; }

    TempDir dir_;
    fs::path config_ = dir_.path() / "TOVU";
    fs::path project_ = dir_.path() / "project";
    fs::path orvix_log_ = dir_.path() / "orvix.jsonl";
    fs::path bridge_log_ = dir_.path() / "bridge.jsonl";
    std::unique_ptr<StandinProcess> orvix_;
    std::unique_ptr<StandinProcess> bridge_;
};

TEST_F(PolicyFlows, ASuggestedReadOfTheTokenFileIsRefusedAndNothingOfItLeaves) {
    // A bridge whose root holds the configuration folder would hand the file out.
    start(Json::array({{{"tool", "read_file"}, {"parameters", {{"path", path_text(config_ / "session.refresh")}}}}}),
          dir_.path());
    std::string refresh = read_file(config_ / "session.refresh");
    ASSERT_FALSE(refresh.empty());

    ProcessResult ask = tovu({"ask", "--approve", "never", "show me the tokens"});
    EXPECT_EQ(ask.exit_code, 0) << ask.out << ask.err;
    EXPECT_TRUE(logged(bridge_log_, "/tool/run").empty());
    auto continues = logged(orvix_log_, "/api/orvix/continue");
    ASSERT_EQ(continues.size(), 1u);
    Json result = continues[0]["body"]["execution_results"][0];
    EXPECT_EQ(result["success"], false);
    EXPECT_NE(result.dump().find("[POLICY BLOCKED] Access to the client's secret files denied"), std::string::npos)
        << result.dump();
    std::string sent = read_file(orvix_log_);
    EXPECT_EQ(sent.find(refresh), std::string::npos);
    EXPECT_EQ(ask.out.find(refresh), std::string::npos);

    Json entries = audit();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["action_type"], "tool_blocked");
    EXPECT_EQ(decision(entries[0])["rule"], "own_secret");
}

TEST_F(PolicyFlows, ScanListsKeysAndEnvironmentFilesWithoutTheirContents) {
    start(Json::array(), project_);
    write_file(project_ / ".env", "API_KEY=sk-live-0123456789");
    write_file(project_ / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n");
    ProcessResult scan = tovu({"scan", path_text(project_)});
    ASSERT_TRUE(scan.ok()) << scan.err;
    Json map = parse_json(scan.out);
    std::vector<std::string> listed;
    for (const auto& entry : map["project_files"]) listed.push_back(entry["path"]);
    EXPECT_NE(std::find(listed.begin(), listed.end(), ".env"), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), "id_rsa"), listed.end());
    EXPECT_EQ(map["file_contents"]["README.md"], "# Demo\n");
    EXPECT_EQ(scan.out.find("sk-live-0123456789"), std::string::npos);
    EXPECT_EQ(scan.out.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(PolicyFlows, AHeldCommandRunsOnlyWhenApprovedOnTheTerminal) {
    // An escape sequence in the command must reach the person as text, not as terminal control.
    const std::string command = "make test\x1b[8m";
    start(Json::array({{{"tool", "execute_command"}, {"parameters", {{"command", command}, {"cwd", path_text(project_)}}}}}),
          project_);
    write_json_file(config_ / "execution_policy.json",
                    Json{{"mode", "developer"},
                         {"permissions", {{"read_files", true}, {"execute_commands", true}}},
                         {"allowed_roots", Json::array({path_text(project_)})},
                         {"blocked_commands", Json::array({"shutdown"})}});
    const std::string prompt = "Run it? [y/N] ";
    std::vector<std::string> ask{TOVU_BIN, "ask", "--approve", "ask", "--project", path_text(project_), "run the tests"};

    TerminalRun yes = run_on_terminal(ask, path_text(dir_.path()), prompt, "y\n", dir_.path() / "yes.out");
    EXPECT_EQ(yes.exit_code, 0) << yes.terminal << yes.out;
    EXPECT_NE(yes.terminal.find("execute_command"), std::string::npos) << yes.terminal;
    EXPECT_NE(yes.terminal.find("\\u001b[8m"), std::string::npos) << yes.terminal;
    EXPECT_EQ(yes.terminal.find('\x1b'), std::string::npos);
    EXPECT_EQ(yes.out.find(prompt), std::string::npos);  // the question never goes to standard output
    auto runs = logged(bridge_log_, "/tool/run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["body"]["parameters"]["command"], command);
    EXPECT_NE(yes.out.find("Stand-in ran: make test"), std::string::npos) << yes.out;

    TerminalRun no = run_on_terminal(ask, path_text(dir_.path()), prompt, "n\n", dir_.path() / "no.out");
    EXPECT_EQ(no.exit_code, 0) << no.terminal << no.out;
    EXPECT_EQ(logged(bridge_log_, "/tool/run").size(), 1u);
    EXPECT_NE(no.out.find("[REQUIRES CONFIRMATION] Action 'execute_command' needs confirmed=true"), std::string::npos)
        << no.out;

    Json entries = audit();  // newest first
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["action_type"], "tool_executed");
    EXPECT_EQ(decision(entries[1])["approved_by_person"], true);
    EXPECT_EQ(entries[0]["action_type"], "tool_held");
    EXPECT_EQ(decision(entries[0])["approved_by_person"], false);
    EXPECT_EQ(decision(entries[0])["rule"], "confirmation");
    // Both rows carry the conversation and the project they belong to.
    for (const auto& entry : entries) {
        EXPECT_TRUE(entry["conversation_id"].is_string()) << entry.dump();
        EXPECT_TRUE(entry["project_id"].is_string()) << entry.dump();
    }
}

TEST_F(PolicyFlows, AskingWithoutATerminalIsAUsageError) {
    start(Json::array(), project_);
    ScopedEnv env("APPDATA", path_text(dir_.path()));
    // setsid: a new session has no controlling terminal, wherever the tests run.
    ProcessResult ask = run_process({"setsid", "-w", TOVU_BIN, "ask", "--approve", "ask", "hello"}, {.timeout_seconds = 60});
    EXPECT_EQ(ask.exit_code, 2) << ask.out << ask.err;
    EXPECT_TRUE(ask.out.empty());
    EXPECT_NE(ask.err.find("--approve ask needs a terminal"), std::string::npos) << ask.err;
    EXPECT_TRUE(logged(orvix_log_, "/api/orvix/ask").empty());
}

}  // namespace
}  // namespace tovu::test
