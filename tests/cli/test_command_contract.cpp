// The contract of every `tovu` command as a script meets it, run as processes: on a new folder the
// commands that only read (and every command that fails) leave no file behind, and every failure
// prints one JSON document with "status": "error" and an "error: ..." line naming its subject.
#include <gtest/gtest.h>

#include <chrono>

#include <map>
#include <set>
#include <sstream>

#include "support/silent_listener.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/process.hpp"

namespace tovu {
namespace {

class CommandContract : public ::testing::Test {
protected:
    ProcessResult tovu(const fs::path& folder, std::vector<std::string> args) {
        args.insert(args.begin(), {TOVU_CLI_PATH, "--config-dir", path_text(folder)});
        return run_process(args, {.timeout_seconds = 60, .working_dir = dir_.path()});
    }

    // Every file and folder under `root`, as paths relative to it.
    static std::set<std::string> files_under(const fs::path& root) {
        std::set<std::string> seen;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
            seen.insert(entry.path().lexically_relative(root).generic_string());
        }
        return seen;
    }

    // The failure's shape: one document saying "error" with the message of the stderr line.
    static void expect_failure_shape(const ProcessResult& result, const std::string& subject) {
        EXPECT_EQ(result.exit_code, 1) << result.err;
        const Json document = try_parse_json(result.out);
        ASSERT_TRUE(document.is_object()) << result.out;
        EXPECT_EQ(document.value("status", ""), "error") << result.out;
        const std::string message = document.value("message", "");
        EXPECT_NE(result.err.find("error: " + message + "\n"), std::string::npos) << result.err;
        EXPECT_NE(message.find(subject), std::string::npos) << message;
    }

    test::TempConfig appdata_;  // the default folder: no run may land in it
    test::TempDir dir_;
    // Services that never answer: nothing leaves the machine.
    test::ScopedEnv bridge_{"TOVU_LOCAL_BRIDGE_URL", "http://127.0.0.1:9"};
};

TEST_F(CommandContract, ReadingANewFolderOrFailingOnItCreatesNothing) {
    const fs::path notes = dir_.path() / "notes";
    test::write_file(notes / "a.md", "# A\n[[b]]\n");
    const std::string note = path_text(notes / "a.md");
    // Arguments for the commands that take some; a command missing here (one added later) runs
    // with none, which must create nothing either.
    const std::map<std::string, std::vector<std::string>> arguments{
        {"projects add", {path_text(notes)}},
        {"ask", {"hello"}},
        {"messages add", {"no-such-conversation", "user", "hi"}},
        {"messages list", {"no-such-conversation"}},
        {"context pack", {"hello", "--project", path_text(notes)}},
        {"workflows define", {"w", "{}"}},
        {"workflows run", {"no-such-definition", "r", "{}"}},
        {"sync retry", {"1"}},
        {"sync resolve", {"no-such-conflict", "--keep", "local"}},
        {"sync add-event", {"upsert", "vault_page", "p", "{}"}},
        {"sync event-id", {"vault_page", "p", "upsert", "1"}},
        {"devices show", {"no-such-device"}},
        {"policy check", {"read_file", "--params", "{\"path\": \"a.md\"}", "--project", path_text(notes)}},
        {"tools run", {"read_file", "--params", "{\"path\": \"a.md\"}"}},
        {"modules launch", {"no-such-module"}},
        {"scan", {path_text(notes)}},
        {"tree", {path_text(notes)}},
        {"vault init-project", {path_text(notes)}},
        {"vault structure", {path_text(dir_.path() / "new-vault")}},
        {"vault hot", {"summary"}},
        {"vault graph", {"--vault", path_text(notes)}},
        {"vault links", {"--vault", path_text(notes)}},
        {"vault timeline", {"--vault", path_text(notes)}},
        {"vault ingest", {note}},
        {"vault lint", {note}},
        {"vault fold", {note}},
        {"vault delete-project", {path_text(notes)}},
        {"vault factory-reset", {"--yes"}},
        {"vault restore", {path_text(dir_.path() / "no-such-backup")}},
    };
    // The commands that set a folder up when they succeed; every other one only reads.
    const std::set<std::string> writers{
        "auth logout",     "auth login",      "store ready",      "store import-legacy", "projects add",
        "conversations new", "workflows define", "sync push",       "sync pull",           "sync now",
        "sync add-event",  "tools run",       "modules launch",   "vault init-global",   "vault init-project",
        "vault structure", "vault hot",       "vault cleanup-hot", "vault ingest",       "vault backup",
        "vault factory-reset", "ask",
    };
    // Attempts that set the folder up before they reach the service, and keep their record when
    // it does not answer.
    const std::set<std::string> attempts{"sync push", "sync pull", "sync now", "tools run"};

    const ProcessResult table = run_process({TOVU_CLI_PATH, "--command-table"});
    ASSERT_TRUE(table.ok()) << table.err;
    std::istringstream lines(table.out);
    std::string line;
    int run = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string group, command;
        words >> group;
        std::vector<std::string> names;
        while (words >> command) names.push_back(group + " " + command);
        // A group that runs by itself too (status, devices, scan...).
        if (names.empty() || group == "devices") names.insert(names.begin(), group);
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const fs::path folder = dir_.path() / ("new-" + std::to_string(++run));
            std::vector<std::string> args;
            std::istringstream parts(name);
            for (std::string part; parts >> part;) args.push_back(part);
            if (auto it = arguments.find(name); it != arguments.end()) args.insert(args.end(), it->second.begin(), it->second.end());
            const ProcessResult result = tovu(folder, args);
            ASSERT_FALSE(result.timed_out);
            EXPECT_TRUE(result.exit_code >= 0 && result.exit_code <= 2) << result.err;
            if (result.exit_code != 2) {
                EXPECT_FALSE(try_parse_json(result.out).is_discarded()) << result.out;
            }
            if (result.exit_code == 1) {
                const Json document = try_parse_json(result.out);
                EXPECT_TRUE(document.is_object() && document.value("status", "") == "error") << result.out;
                EXPECT_NE(result.err.find("error: "), std::string::npos) << result.err;
            }
            const bool may_write = (writers.contains(name) && result.exit_code == 0) || attempts.contains(name);
            if (!may_write) {
                EXPECT_EQ(files_under(folder), std::set<std::string>{}) << "exit " << result.exit_code << ": " << result.err;
            }
            EXPECT_FALSE(fs::exists(appdata_.config()));
        }
    }
    EXPECT_GT(run, 50);
}

// One configuration whose sdk_config.json file is created by a writer: a later bridge address
// from the environment counts for every read that came before, since no read pinned the default.
TEST_F(CommandContract, AReadDoesNotPinTheBridgeAddress) {
    const fs::path folder = dir_.path() / "profile";
    ASSERT_EQ(tovu(folder, {"policy", "show"}).exit_code, 0);
    test::ScopedEnv later("TOVU_LOCAL_BRIDGE_URL", "http://127.0.0.1:19");
    const ProcessResult status = tovu(folder, {"status"});
    ASSERT_TRUE(status.ok()) << status.err;
    EXPECT_EQ(Json::parse(status.out)["local_bridge_url"], "http://127.0.0.1:19");
    ASSERT_TRUE(tovu(folder, {"store", "ready"}).ok());
    const ProcessResult after = tovu(folder, {"status"});
    EXPECT_EQ(Json::parse(after.out)["local_bridge_url"], "http://127.0.0.1:19");
    EXPECT_EQ(Json::parse(read_text_file(folder / "sdk_config.json"))["local_bridge_url"], "http://127.0.0.1:19");
}

TEST_F(CommandContract, EveryFailureHasOneShapeAndNamesItsSubject) {
    const fs::path folder = dir_.path() / "profile";
    ASSERT_TRUE(tovu(folder, {"store", "ready"}).ok());
    ASSERT_TRUE(tovu(folder, {"sync", "add-event", "upsert", "vault_page", "p1", "{}"}).ok());
    write_json_file(folder / "sdk_config.json",
                    Json{{"server_url", "http://127.0.0.1:9"}, {"local_bridge_url", "http://127.0.0.1:9"}});
    const fs::path file = dir_.path() / "afile";
    test::write_file(file, "x");
    const std::string missing = path_text(dir_.path() / "missing");

    struct Case {
        std::vector<std::string> args;
        std::string subject;  // what the message must name
    };
    const std::vector<Case> cases{
        {{"sync", "push"}, "127.0.0.1:9"},
        {{"sync", "pull"}, "127.0.0.1:9"},
        {{"sync", "now"}, "127.0.0.1:9"},
        {{"tools", "list"}, "127.0.0.1:9"},
        {{"scan", missing, "--local"}, missing},
        {{"vault", "restore", missing}, missing},
        {{"vault", "links", "--vault", missing}, missing},
        {{"vault", "graph", "--vault", missing}, missing},
        {{"projects", "add", missing}, missing},
        {{"projects", "add", path_text(file)}, path_text(file)},
        {{"projects", "add", "afile"}, path_text(file)},
        {{"messages", "list", "no-such-conversation"}, "no-such-conversation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const std::set<std::string> before = files_under(folder);
        const ProcessResult result = tovu(folder, c.args);
        expect_failure_shape(result, c.subject);
        if (c.args.front() != "sync") {
            EXPECT_EQ(files_under(folder), before);
        }
        const Json document = try_parse_json(result.out);
        if (c.args[1] == "push") {
            // The push map keeps its members and no longer says "ok".
            EXPECT_EQ(document.value("total", -1), 1);
            EXPECT_EQ(document.value("pushed", -1), 0);
        }
        // sync now carries the failure at its top level, its parts kept.
        if (c.args[1] == "now") {
            EXPECT_TRUE(document.contains("push") && document.contains("pull")) << result.out;
        }
    }

    // A usage error prints nothing on standard output.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sync", "add-event", "frobnicate", "vault_page", "p", "{}"},
          std::vector<std::string>{"sync", "event-id", "vault_page", "p", "frobnicate", "1"}}) {
        const ProcessResult result = tovu(folder, args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("frobnicate"), std::string::npos) << result.err;
    }

    // A damaged database is named, by status too.
    const fs::path damaged = dir_.path() / "damaged";
    test::write_file(damaged / "data" / "tovu_shared.db", std::string(8192, 'x'));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status"},
                                                 std::vector<std::string>{"conversations", "list"},
                                                 std::vector<std::string>{"sync", "status"}}) {
        SCOPED_TRACE(args.front());
        expect_failure_shape(tovu(damaged, args), path_text(damaged / "data" / "tovu_shared.db"));
    }
}

// A bridge that takes the connection and never answers: the command ends within the limit its
// message states, not after a second wait on top of it.
TEST_F(CommandContract, ASilentBridgeEndsWithinTheLimitTheMessageStates) {
    test::SilentListener silent;
    const std::string url = silent.url();
    const fs::path folder = dir_.path() / "profile";
    fs::create_directories(folder);
    write_json_file(folder / "sdk_config.json", Json{{"server_url", "http://127.0.0.1:9"}, {"local_bridge_url", url}});
    for (const char* group : {"tools", "modules"}) {
        SCOPED_TRACE(group);
        const auto started = std::chrono::steady_clock::now();
        const ProcessResult result = tovu(folder, {group, "list"});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        expect_failure_shape(result, url);
        EXPECT_NE(result.err.find("timed out after 5 seconds"), std::string::npos) << result.err;
        EXPECT_LT(seconds, 12.0);
    }
}

// Paths are stored absolute, whichever way they were typed, and so is the folder itself.
TEST_F(CommandContract, RelativePathsAreMadeAbsoluteBeforeUse) {
    fs::create_directories(dir_.path() / "x");
    const ProcessResult added = run_process({TOVU_CLI_PATH, "--config-dir", "rel", "projects", "add", "./x/"},
                                            {.timeout_seconds = 60, .working_dir = dir_.path()});
    ASSERT_TRUE(added.ok()) << added.err;
    EXPECT_EQ(Json::parse(added.out)["path"], path_text(dir_.path() / "x"));
    for (const bool by_option : {true, false}) {
        SCOPED_TRACE(by_option ? "--config-dir" : "TOVU_CONFIG_DIR");
        test::ScopedEnv variable("TOVU_CONFIG_DIR", by_option ? std::nullopt : std::optional<std::string>("rel"));
        std::vector<std::string> args{TOVU_CLI_PATH, "status"};
        if (by_option) args.insert(args.begin() + 1, {"--config-dir", "rel"});
        const ProcessResult status = run_process(args, {.timeout_seconds = 60, .working_dir = dir_.path()});
        ASSERT_TRUE(status.ok()) << status.err;
        EXPECT_EQ(Json::parse(status.out)["config_dir"], path_text(dir_.path() / "rel"));
    }
}

}  // namespace
}  // namespace tovu
