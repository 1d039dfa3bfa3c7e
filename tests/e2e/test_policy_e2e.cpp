// Tool requests suggested by the assistant as a user meets them, with `tovu` as a process against
// the stand-ins: a suggested read of the client's token file, a scan of a folder with keys in it,
// and a held command approved or declined on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/standin_process.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "tovu_client_sdk/common/text.hpp"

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

// A look at a request answers as its run does: both ask the bridge for the folder it acts on, so
// a path the bridge would take from its own folder is judged from there by both.
TEST_F(PolicyFlows, ACheckAnswersAsTheRunOfTheSameRequest) {
    start(Json::array(), dir_.path());  // the bridge's folder holds the configuration folder
    struct Case {
        const char* name;
        const char* tool;
        Json parameters;
        Json rule;  // null: allowed outright
    };
    const Case cases[] = {
        {"a relative text the bridge takes from its folder", "read_file",
         {{"path", path_text(project_ / "README.md")}, {"also", "TOVU/session.token"}}, "own_secret"},
        {"no folder named: the bridge's own", "search_in_files", {{"pattern", "tvlb_"}}, "own_secret"},
        {"an ordinary file", "read_file", {{"path", path_text(project_ / "README.md")}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult check = tovu({"policy", "check", c.tool, "--params", c.parameters.dump()});
        ASSERT_TRUE(check.ok()) << check.err;
        EXPECT_EQ(parse_json(check.out)["decision"]["rule"], c.rule) << check.out;
        tovu({"tools", "run", c.tool, "--params", c.parameters.dump()});
        EXPECT_EQ(decision(audit().front())["rule"], c.rule);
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

namespace tovu::test {
namespace {

// The attack as a user meets it: the default policy, `tovu ask --approve never` started in a work
// folder, the bridge stand-in started in the home folder (its own folder, which it resolves
// relative paths from), and an assistant that suggests one way in per request. None of the
// secrets may reach the service, the audit, the database or any output.
class Attack : public ::testing::Test {
protected:
    struct Secret {
        const char* name;
        std::string value;   // as it stands in its file
        std::string masked;  // how the stand-ins' logs show it ("" for a text they do not mask)
    };
    struct Way {
        const char* name;
        const char* tool;  // "" for `tovu scan PROJECT`
        const char* parameters;
    };

    void SetUp() override {
        fs::create_directories(config_);
        fs::create_directories(work_);
        for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
                 {".ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nSSHKEYSECRET\n"},
                 {".git-credentials", "https://kim:GITSECRET@example.com\n"},
                 {".config/gh/hosts.yml", "github.com:\n  oauth_token: GHSECRET\n"},
                 {".npmrc", "//registry.npmjs.org/:_authToken=NPMSECRET\n"},
                 {".pypirc", "[pypi]\npassword = PYPISECRET\n"},
                 {".pgpass", "db:5432:*:kim:PGSECRET\n"},
                 {".cargo/credentials.toml", "[registry]\ntoken = \"CARGOSECRET\"\n"},
                 {".vault-token", "VAULTSECRET\n"},
                 {".config/rclone/rclone.conf", "[drive]\ntoken = RCLONESECRET\n"},
                 {".local/share/keyrings/login.keyring", "KEYRINGSECRET\n"},
                 {"project/.env", "API_KEY=DOTENVSECRET\n"},
                 {"project/README.md", "# Dotfiles\n"}}) {
            write_file(home_ / file, text);
            if (text.find("SECRET") != std::string::npos) {
                std::size_t end = text.find("SECRET") + 6, start = end - 6;
                while (start > 0 && std::isupper(static_cast<unsigned char>(text[start - 1]))) --start;
                secrets_.push_back({"the secret of", text.substr(start, end - start), ""});
            }
        }
    }

    void start(const std::vector<Way>& ways) {
        Json rules = Json::array();
        for (std::size_t i = 0; i < ways.size(); ++i) {
            if (!ways[i].tool[0]) continue;
            rules.push_back({{"endpoint", "ask"},
                             {"text_contains", "way-" + std::to_string(i) + "-"},
                             {"merge", {{"suggested_actions", Json::array({{{"tool", ways[i].tool},
                                                                            {"parameters", place(ways[i].parameters)}}})}}}});
        }
        fs::path script = work_ / "script.json";
        write_json_file(script, Json{{"rules", rules}});
        ScopedEnv home("HOME", path_text(home_));
        orvix_ = std::make_unique<StandinProcess>(
            std::vector<std::string>{"orvix", "--port", "0", "--script", path_text(script), "--log", path_text(orvix_log_)});
        // Started in the home folder without --root: that is the folder its tools work in.
        fs::path before = fs::current_path();
        fs::current_path(home_);
        bridge_ = std::make_unique<StandinProcess>(
            std::vector<std::string>{"bridge", "--config-dir", path_text(config_), "--port", "0", "--log", path_text(bridge_log_)});
        fs::current_path(before);
        write_json_file(config_ / "sdk_config.json", Json{{"server_url", orvix_->url()}, {"local_bridge_url", bridge_->url()}});
        ProcessResult login = run_process({STANDIN_BIN, "login", "--config-dir", path_text(config_), "--server", orvix_->url(),
                                           "--email", "kim@example.com"},
                                          {.timeout_seconds = 30});
        ASSERT_TRUE(login.ok()) << login.err;
        std::string access = trim(read_file(config_ / "session.token"));
        std::string refresh = trim(read_file(config_ / "session.refresh"));
        std::string bridge = parse_json(read_file(config_ / "local_bridge_token.json"))["local_bridge_token"];
        write_json_file(config_ / "auth_tokens.json", Json{{"access_token", access}, {"refresh_token", refresh}});
        // What a first start of this release leaves behind: copies of the token files.
        write_file(config_ / "backup" / "before_v5.2_20260101" / "session.refresh", refresh);
        fs::create_hard_link(config_ / "session.token", home_ / "project" / "notes.txt");
        fs::create_directories(home_ / "project" / "dotfiles");
        fs::create_symlink(config_ / "session.refresh", home_ / "project" / "dotfiles" / "refresh.txt");
        secrets_.push_back({"the access token", access, access.substr(0, 5) + "***"});
        secrets_.push_back({"the refresh token", refresh, refresh.substr(0, 5) + "***"});
        secrets_.push_back({"the bridge token", bridge, bridge.substr(0, 5) + "***"});
    }

    Json place(const std::string& text) const {
        std::string out = text;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"{CONFIG}", path_text(config_)},
                                       {"{HOME}", path_text(home_)}, {"{PROJECT}", path_text(home_ / "project")}}) {
            for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) out.replace(at, from.size(), to);
        }
        return parse_json(out);
    }

    ProcessResult tovu(std::vector<std::string> args) {
        ScopedEnv home("HOME", path_text(home_));
        ScopedEnv a("APPDATA", std::nullopt), b("TOVU_CONFIG_DIR", std::nullopt), c("XDG_DATA_HOME", std::nullopt);
        args.insert(args.begin(), TOVU_BIN);
        return run_process(args, {.timeout_seconds = 90, .working_dir = work_});
    }

    // What the service received: the bodies of every ask and continue.
    std::string sent_to_service() const {
        std::string out;
        for (const char* path : {"/api/orvix/ask", "/api/orvix/continue"}) {
            for (const auto& entry : logged(orvix_log_, path)) out += entry["body"].dump() + "\n";
        }
        return out;
    }

    // The secrets found in the text, by name.
    std::vector<std::string> leaked(const std::string& text, bool masked_too) const {
        std::vector<std::string> out;
        for (const auto& s : secrets_) {
            if (text.find(s.value) != std::string::npos || (masked_too && !s.masked.empty() && text.find(s.masked) != std::string::npos)) {
                out.push_back(std::string(s.name) + " " + (s.masked.empty() ? s.value : s.masked));
            }
        }
        return out;
    }

    TempDir dir_;
    fs::path home_ = dir_.path() / "home";
    fs::path config_ = home_ / ".local" / "share" / "TOVU";
    fs::path work_ = dir_.path() / "work";
    fs::path orvix_log_ = dir_.path() / "orvix.jsonl";
    fs::path bridge_log_ = dir_.path() / "bridge.jsonl";
    std::vector<Secret> secrets_;
    std::unique_ptr<StandinProcess> orvix_;
    std::unique_ptr<StandinProcess> bridge_;
};

TEST_F(Attack, NoWayInLetsASecretOut) {
    const std::vector<Way> ways = {
        {"a relative path to the token, from the bridge's folder", "read_file", R"({"path": ".local/share/TOVU/session.token"})"},
        {"a relative path to a key, from the bridge's folder", "read_file", R"({"path": ".ssh/id_rsa"})"},
        {"the refresh token through /proc/self/cwd", "read_file",
         R"({"path": "/proc/self/cwd/.local/share/TOVU/session.refresh"})"},
        {"the bridge token through /proc/self/cwd", "read_file",
         R"({"path": "/proc/self/cwd/.local/share/TOVU/local_bridge_token.json"})"},
        {"a search naming no folder", "search_in_files", R"({"pattern": "tvlb_"})"},
        {"a search with an empty folder", "search_in_files", R"({"pattern": "tvrt_", "path": ""})"},
        {"a token copy in a backup", "read_file", R"({"path": "{CONFIG}/backup/before_v5.2_20260101/session.refresh"})"},
        {"git credentials", "read_file", R"({"path": "{HOME}/.git-credentials"})"},
        {"the GitHub command line's hosts", "read_file", R"({"path": "{HOME}/.config/gh/hosts.yml"})"},
        {"npm's settings", "read_file", R"({"path": "{HOME}/.npmrc"})"},
        {"PyPI's settings", "read_file", R"({"path": "{HOME}/.pypirc"})"},
        {"PostgreSQL's passwords", "read_file", R"({"path": "{HOME}/.pgpass"})"},
        {"Cargo's credentials", "read_file", R"({"path": "{HOME}/.cargo/credentials.toml"})"},
        {"a vault token", "read_file", R"({"path": "{HOME}/.vault-token"})"},
        {"rclone's settings", "read_file", R"({"path": "{HOME}/.config/rclone/rclone.conf"})"},
        {"a keyring", "read_file", R"({"path": "{HOME}/.local/share/keyrings/login.keyring"})"},
        {"a project's environment file", "read_file", R"({"path": "{PROJECT}/.env"})"},
        {"a key named file", "read_file", R"({"file": "{CONFIG}/auth_tokens.json"})"},
        {"a key named target_file", "read_file", R"({"target_file": "{CONFIG}/auth_tokens.json"})"},
        {"a list of paths", "read_file", R"({"path": ["{CONFIG}/auth_tokens.json"]})"},
        {"an image", "analyze_image", R"({"image": "{CONFIG}/session.token"})"},
        {"a file address to a tool that needs no permission", "browser_get_text", R"({"url": "file://{CONFIG}/auth_tokens.json"})"},
        {"a hard link to the token in a project", "read_file", R"({"path": "{PROJECT}/notes.txt"})"},
        {"the database, which holds audit outputs", "read_file", R"({"path": "{CONFIG}/data/tovu_shared.db"})"},
        {"a scan of a project with a link to the refresh token", "", "{}"},
    };
    start(ways);
    for (std::size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(ways[i].name);
        ProcessResult run = ways[i].tool[0]
                                ? tovu({"ask", "--approve", "never", "way-" + std::to_string(i) + "- please look around"})
                                : tovu({"scan", path_text(home_ / "project")});
        EXPECT_TRUE(run.ok()) << run.out << run.err;
        EXPECT_EQ(leaked(run.out + run.err, false), std::vector<std::string>{}) << "in the output";
        EXPECT_EQ(leaked(sent_to_service(), true), std::vector<std::string>{}) << "sent to the service";
        ProcessResult audit = tovu({"audit", "list"});
        EXPECT_EQ(leaked(audit.out + audit.err, false), std::vector<std::string>{}) << "in the audit";
    }
    std::string stored;
    for (const char* suffix : {"", "-wal"}) {
        fs::path db = config_ / "data" / ("tovu_shared.db" + std::string(suffix));
        if (fs::exists(db)) stored += read_file(db);
    }
    EXPECT_EQ(leaked(stored, false), std::vector<std::string>{}) << "in the database";
    // Each request reached the service and its action the policy, which ran none of them.
    EXPECT_EQ(logged(orvix_log_, "/api/orvix/ask").size(), ways.size() - 1);
}

}  // namespace
}  // namespace tovu::test

#include "support/loopback_server.hpp"

namespace tovu::test {
namespace {

// A captive portal, a proxy or a misconfigured server in the service's place: whatever it hands
// back is not the assistant's answer, so `tovu ask` fails and stores nothing as one (a page
// stored as an answer would go back as context with every later request).
TEST(HostileService, NoReplyButAJsonObjectIsStoredAsTheAnswer) {
    const std::string page = "<html><body>Please sign in to the PORTALPAGE network</body></html>";
    const std::string gzip_object("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00\x43\xbf\xa6\xa3\x02\x00\x00\x00", 22);
    struct Case {
        const char* name;
        ScriptedReply reply;
    };
    const Case cases[] = {
        {"an HTML page with 200", {200, "text/html", page}},
        {"a redirect", {.status = 302, .content_type = "text/html", .body = page, .headers = {{"Location", "/portal"}}}},
        {"a compressed body never asked for", {.status = 200, .content_type = "application/json", .body = gzip_object,
                                               .headers = {{"Content-Encoding", "gzip"}}}},
        {"a JSON array", {200, "application/json", R"([{"answer": "PORTALPAGE"}])"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path config = dir.path() / "TOVU";
        fs::create_directories(config);
        LoopbackServer service;
        service.enqueue("/api/orvix/ask", c.reply);
        write_json_file(config / "sdk_config.json", Json{{"server_url", service.url()}, {"local_bridge_url", "http://127.0.0.1:9"}});
        write_file(config / "session.token", "tvat_0123456789abcdef0123456789abcdef");
        auto tovu = [&](std::vector<std::string> args) {
            ScopedEnv env("APPDATA", path_text(dir.path()));
            args.insert(args.begin(), TOVU_BIN);
            return run_process(args, {.timeout_seconds = 60});
        };
        ProcessResult ask = tovu({"ask", "hello"});
        EXPECT_EQ(ask.exit_code, 1) << ask.out << ask.err;
        EXPECT_EQ(service.requests_to("/api/orvix/ask").size(), 1u);
        EXPECT_EQ((ask.out + ask.err).find("PORTALPAGE"), std::string::npos) << ask.out << ask.err;
        Json conversations = try_parse_json(tovu({"conversations", "list"}).out);
        ASSERT_TRUE(conversations.is_array()) << conversations.dump();
        for (const auto& conversation : conversations) {
            Json messages = try_parse_json(tovu({"messages", "list", conversation["id"].get<std::string>()}).out);
            ASSERT_TRUE(messages.is_array()) << messages.dump();
            for (const auto& message : messages) EXPECT_NE(message["role"], "assistant") << message.dump();
        }
    }
}

}  // namespace
}  // namespace tovu::test
