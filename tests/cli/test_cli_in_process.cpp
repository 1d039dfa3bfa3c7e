// The command line run in-process through run_cli: the contract of every group (exit status, one
// JSON document on standard output, a failure writes nothing) and the run's own configuration
// folder, without starting a process per case.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fstream>
#include <map>
#include <sstream>

#include "cli/cli.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/store/tool_records.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu::cli {
namespace {

// Each test gets a fresh object, and with it a temporary folder of its own. `config_` names a
// subfolder that is not created here, so a test can check whether a command creates it.
class CliInProcess : public ::testing::Test {
protected:
    // The stream replaces the process's standard input, so an argument `-` reads `input`, and with
    // the default it meets the end at once instead of waiting for a terminal.
    CliOutcome run(const std::vector<std::string>& args, const std::string& input = "") {
        std::istringstream in(input);
        return run_cli_captured(args, {.config_dir = config_, .in = &in});
    }

    // Every table's row count and every file outside data/: what a failed command must leave alone.
    std::map<std::string, std::string> fingerprint() {
        std::map<std::string, std::string> seen;
        std::error_code ec;
        // With an error code the iterator starts at its end when the folder is missing, so that
        // case gives an empty map rather than an exception.
        for (const auto& entry : fs::recursive_directory_iterator(config_, ec)) {
            const std::string rel = entry.path().lexically_relative(config_).generic_string();
            // Files under `data/` are left out since the database's files can change size without
            // a row being added or removed; the counts below stand for them.
            if (entry.is_regular_file() && !rel.starts_with("data/")) seen[rel] = std::to_string(entry.file_size());
        }
        const fs::path db = config_ / "data" / "tovu_shared.db";
        if (!fs::exists(db)) return seen;
        // Opened read-only so that taking the fingerprint cannot change what it measures.
        SQLite::Database database(db.string(), SQLite::OPEN_READONLY);
        SQLite::Statement tables(database, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (tables.executeStep()) {
            const std::string name = tables.getColumn(0).getString();
            // The prefix keeps a table apart from a file of the same name. The table name is
            // quoted into the statement because SQL cannot bind an identifier as a parameter.
            seen["table " + name] = std::to_string(database.execAndGet("SELECT COUNT(*) FROM \"" + name + "\"").getInt64());
        }
        return seen;
    }

    test::TempConfig appdata_;  // the default folder, for the components that compute it themselves
    test::TempDir dir_;
    // Built from `dir_`, so it has to be declared after it: members are initialised in the order
    // of their declaration.
    fs::path config_ = dir_.path() / "profile";
};

TEST_F(CliInProcess, EveryGroupKeepsTheContract) {
    // Services that do not answer, a conversation, a workflow definition and a queued event.
    fs::create_directories(config_);
    write_json_file(config_ / "sdk_config.json",
                    Json{{"server_url", "http://127.0.0.1:9"}, {"local_bridge_url", "http://127.0.0.1:9"}});
    ASSERT_EQ(run({"store", "ready"}).exit_code, 0);
    const std::string conversation = Json::parse(run({"conversations", "new", "c"}).out)["id"];
    ASSERT_EQ(run({"workflows", "define", "w", "{}", "--id", "w1"}).exit_code, 0);
    // Leaves one event in the queue, so that `sync push` has a row to attempt.
    ASSERT_EQ(run({"sync", "add-event", "upsert", "vault_page", "p1", "{}"}).exit_code, 0);
    const std::string folder = path_text(dir_.path() / "plain");
    fs::create_directories(dir_.path() / "plain");

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err_has;  // the message names the id, file or command concerned
        std::string input = "";
    };
    // Status 1 is for a command that was understood but failed, 2 for arguments it refuses: an
    // unknown conversation id gives 1, the role `robot` gives 2. The cases share one folder and
    // run in order; the last adds the message that is read back after the loop, so it must stay
    // last among those that add to this conversation.
    const std::vector<Case> cases{
        {{"status"}, 0, ""},
        {{"conversations", "list"}, 0, ""},
        {{"messages", "list", conversation}, 0, ""},
        {{"workflows", "run", "w1", "r", "-"}, 0, "", "{\"nodes\": []}"},
        {{"tree", folder}, 0, ""},
        {{"nosuchgroup"}, 2, "unknown command 'nosuchgroup'\nUsage: tovu "},
        {{"vault", "nosuch"}, 2, "unknown command 'nosuch'\nUsage: tovu vault "},
        {{"messages", "add", "no-such-id", "user", "hi"}, 1, "no-such-id"},
        {{"messages", "add", conversation, "robot", "hi"}, 2, "robot"},
        {{"messages", "list", "no-such-id"}, 1, "no-such-id"},
        {{"workflows", "run", "no-such-def", "r", "{}"}, 1, "no-such-def"},
        {{"workflows", "define", "w", "-"}, 2, "WORKFLOW_JSON", "not json"},
        {{"devices", "show", "no-such-device"}, 1, "no-such-device"},
        {{"projects", "add", ""}, 2, "PATH"},
        {{"tree", folder + "/missing"}, 1, folder + "/missing"},
        {{"tools", "list"}, 1, "127.0.0.1:9"},
        {{"modules", "list"}, 1, "127.0.0.1:9"},
        {{"sync", "push"}, 1, "127.0.0.1:9"},
        {{"vault", "delete-project", folder}, 1, folder},
        {{"context", "pack", "x", "--conversation", "no-such-id"}, 1, "no-such-id"},
        {{"sync", "pull"}, 1, "127.0.0.1:9"},
        {{"sync", "now"}, 1, "127.0.0.1:9"},
        {{"sync", "add-event", "frobnicate", "vault_page", "p2", "{}"}, 2, "frobnicate"},
        {{"sync", "event-id", "vault_page", "p2", "frobnicate", "1"}, 2, "frobnicate"},
        {{"scan", folder + "/missing", "--local"}, 1, folder + "/missing"},
        {{"vault", "restore", folder + "/missing"}, 1, folder + "/missing"},
        {{"messages", "add", conversation, "user", "-"}, 0, "", "from standard input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // Taken anew for each case, because the successful ones may add rows.
        const auto before = fingerprint();
        CliOutcome outcome = run(c.args, c.input);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
        // A failure prints one document that says so, with the message of the stderr line; a usage
        // error prints nothing.
        if (c.exit_code == 2) {
            EXPECT_EQ(outcome.out, "");
        } else {
            const Json document = try_parse_json(outcome.out);
            ASSERT_FALSE(document.is_discarded()) << outcome.out;
            if (c.exit_code == 1) {
                ASSERT_TRUE(document.is_object()) << outcome.out;
                EXPECT_EQ(document.value("status", ""), "error");
                // The fallback `?` keeps a document without a message from matching a bare `error:
                // ` line.
                EXPECT_NE(outcome.err.find("error: " + document.value("message", "?") + "\n"), std::string::npos) << outcome.err;
            }
        }
        // An empty `err_has` is found at position 0, so for successful cases this holds whatever
        // standard error contains.
        EXPECT_NE(outcome.err.find(c.err_has), std::string::npos) << outcome.err;
        // A push attempts its rows (and counts the attempt); every other failure writes nothing.
        if (c.exit_code != 0 && c.args.front() != "sync") { EXPECT_EQ(fingerprint(), before); }
    }
    EXPECT_EQ(Json::parse(run({"messages", "list", conversation}).out).back()["content"], "from standard input");
}

// Lists printed row by row are the very text of the whole list built first and printed at once,
// as each was printed before it streamed, filters and derived members included.
TEST_F(CliInProcess, StreamedListsPrintTheTextOfTheWholeList) {
    tovu::testing::reset_audit_logger();  // the trail of this test's folder
    const Json created = Json::parse(run({"conversations", "new", "Заметки \"quoted\""}).out);
    const std::string id = created.value("id", "");
    ASSERT_FALSE(id.empty()) << created.dump();
    for (const char* content : {"first", "второе\nwith a line feed", "tab\tand \\ backslash"}) {
        ASSERT_EQ(run({"messages", "add", id, "user", content}).exit_code, 0);
    }
    for (const char* folder : {"проект", "with \"quotes\""}) {
        fs::create_directories(dir_.path() / folder);
        ASSERT_EQ(run({"projects", "add", path_text(dir_.path() / folder)}).exit_code, 0);
    }
    ASSERT_EQ(run({"workflows", "define", "сборка", "{\"nodes\": []}", "--id", "w1", "--project-id", "p"}).exit_code, 0);
    ASSERT_EQ(run({"workflows", "define", "other", "{}", "--id", "w2"}).exit_code, 0);
    ASSERT_EQ(run({"workflows", "run", "w1", "r1", "{}", "--result", "{\"ok\": 1.5}"}).exit_code, 0);
    ASSERT_EQ(run({"workflows", "run", "w2", "r2", "{}", "--status", "failed", "--error", "сбой"}).exit_code, 0);

    // Summaries with a decision of each kind, none, cut short, not an object, not UTF-8, or absent.
    ToolRecords records(config_ / "data" / "tovu_shared.db");
    records.ensure_audit_schema();
    const std::vector<std::pair<std::string, std::string>> summaries{
        {"read_file", R"({"decision": "allowed", "output": "текст"})"},
        {"read_file", R"({"decision": {"rule": "*.env", "held": true}})"},
        {"run_command", R"({"decision": null})"},
        {"run_command", R"({"output": "no decision"})"},
        {"read_file", R"({"decision": "allowed", "output": "cut sh)"},
        {"read_file", R"(["decision"])"},
        {"read_file", "{\"decision\": \"allowed\", \"bad\": \"\xff\"}"},
        {"write_file", ""},
    };
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        // Row i has id `a` plus i, second i, and success for even i. The `read_file` rows are 0,
        // 1, 4, 5 and 6, of which 0, 4 and 6 succeeded, so the case filtered with a limit of 2
        // expects `a6` and `a4`. The second is one digit, which keeps the times in text order for
        // up to ten rows.
        records.insert_audit({.id = "a" + std::to_string(i),
                              .user_id = "local",
                              .device_id = "d",
                              .action_type = "tool_executed",
                              .tool_name = summaries[i].first,
                              .parameters_json = "{}",
                              .result_json = summaries[i].second,
                              .success = i % 2 == 0,
                              .created_at = "2026-01-02T03:04:0" + std::to_string(i)});
    }
    // The list as the command built it before it streamed: the stored summary parsed whole.
    // Every project registered here is listed as one on this device.
    auto on_this_device = [](Json rows) {
        for (auto& row : rows) row["on_this_device"] = true;
        return rows;
    };
    auto audit_list = [&](const GetActionsOptions& filter) {
        Json entries = records.query_audit(filter);
        for (auto& entry : entries) {
            // A decision counts only if the summary parses to an object that has the member. The
            // cut text and the one with a byte that is not UTF-8 fail to parse, and `["decision"]`
            // is an array, so all three give null.
            Json summary = entry["result_json"].is_string() ? try_parse_json(entry["result_json"].get<std::string>()) : Json();
            entry["decision"] = summary.is_object() && summary.contains("decision") ? summary["decision"] : Json(nullptr);
        }
        return entries;
    };

    // One open and one settled conflict: a payload that is JSON, one that is not, one missing.
    SQLite::Database(path_text(config_ / "data" / "tovu_shared.db"), SQLite::OPEN_READWRITE)
        .exec("INSERT INTO sync_conflicts (id, entity_type, entity_id, local_version, remote_version, local_payload_json, "
              "remote_payload_json, status, created_at, resolution) VALUES "
              "('c1', 'vault_page', 'pg', 2, 1, '{\"content\": \"моё\"}', 'not json', 'open', 'T1', NULL), "
              "('c2', 'vault_page', 'pg', 3, 2, NULL, '{\"content\": \"theirs\"}', 'resolved', 'T2', 'remote')");

    TOVUClientSDK sdk(config_);
    struct Case {
        std::vector<std::string> args;
        Json whole;
    };
    // The expected lists are read here, before the first command runs, so a list command that
    // changed the rows it prints would no longer match.
    const std::vector<Case> cases{
        {{"conversations", "list"}, sdk.conversations->list_conversations()},
        {{"messages", "list", id}, sdk.conversations->get_messages(id)},
        {{"projects", "list"}, on_this_device(sdk.projects->list_projects())},
        {{"workflows", "definitions"}, sdk.store->list_workflow_definitions()},
        {{"workflows", "runs"}, sdk.store->list_workflow_executions()},
        {{"workflows", "runs", "w2"}, sdk.store->list_workflow_executions("w2")},
        {{"sync", "conflicts"}, sdk.sync->conflicts()},
        {{"sync", "conflicts", "--all"}, sdk.sync->conflicts(true)},
        {{"audit", "list"}, audit_list({})},
        {{"audit", "list", "--tool", "read_file", "--success", "true", "--limit", "2"},
         audit_list({.limit = 2, .tool_name = "read_file", .success = true})},
        {{"audit", "list", "--since", "2026-01-02T03:04:03"}, audit_list({.since = "2026-01-02T03:04:03"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        // Against an empty list the comparison would say nothing about how rows are printed.
        ASSERT_FALSE(c.whole.empty());
        const CliOutcome outcome = run(c.args);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        // One audit summary holds the byte 0xFF, on which `dump` throws by default; `replace`
        // writes the replacement character U+FFFD in its place, and the command has to print the
        // same.
        EXPECT_EQ(outcome.out, c.whole.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
        std::vector<std::string> compact{"--compact"};
        compact.insert(compact.end(), c.args.begin(), c.args.end());
        // An indent of -1 makes `dump` write everything on one line, with no spaces after
        // separators.
        EXPECT_EQ(run(compact).out, c.whole.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    }
    // No filter, so all eight rows come back and row i stands at index 7 - i: index 7 is `a0`,
    // index 6 is `a1`, whose decision is an object and is kept whole.
    const Json decisions = audit_list({});
    EXPECT_EQ(decisions[7]["decision"], "allowed");  // newest first: the first summary is last
    EXPECT_EQ(decisions[6]["decision"]["rule"], "*.env");
    // An unknown conversation is reported as an error object and not as an empty list, so the
    // check for it has to come before the opening bracket is printed.
    EXPECT_EQ(Json::parse(run({"messages", "list", "no-such-id"}).out)["status"], "error");
}

// Standard output for a command under test that cuts the database file short as soon as the first
// part of the document arrives, as another program damaging the file while it is read would.
class CuttingOutput : public std::stringbuf {
public:
    explicit CuttingOutput(fs::path db) : db_(std::move(db)) {}

protected:
    // Stream writes of whole strings arrive here; single characters put with `sputc` do not, so
    // they neither cut the file nor count as the first part.
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        // The cut is made before the first text is stored, while the command still has rows to
        // read. The first 4096 bytes stay, the SQLite header among them, and the pages behind them
        // are gone.
        if (!cut_) fs::resize_file(db_, 4096);
        cut_ = true;
        return std::stringbuf::xsputn(text, n);
    }

private:
    fs::path db_;
    bool cut_ = false;
};

TEST_F(CliInProcess, ListDamagedWhilePrintedEndsCutShortWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string fill;  // rows enough for several pieces of output
    };
    // Yields the numbers 1 to 3000. Each row carries `hex(randomblob(150))`, which is 300
    // characters, so a list comes to over 900,000 and leaves much to read after the first piece.
    // The `%06d` in the times pads the number, so text order is number order.
    const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) ";
    const std::vector<Case> cases{
        {{"projects", "list"},
         rows + "INSERT INTO projects (id, name, root_path, created_at, updated_at) SELECT 'p' || i, 'project ' || i, "
                "'/home/kim/' || hex(randomblob(150)), printf('2026-01-01T00:00:%06d', i), "
                "printf('2026-01-01T00:00:%06d', i) FROM n"},
        {{"audit", "list", "--limit", "3000"},
         rows + "INSERT INTO audit_log_v522 (id, user_id, action_type, tool_name, parameters_json, result_json, success, "
                "created_at) SELECT 'a' || i, 'local', 'tool_executed', 'read_file', '{}', "
                "'{\"decision\": \"allowed\", \"output\": \"' || hex(randomblob(150)) || '\"}', 1, "
                "printf('2026-01-01T00:00:%06d', i) FROM n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        // Both resets come before the folder is removed: the second case must not go on with an
        // audit trail or store opened on the first case's database.
        tovu::testing::reset_audit_logger();
        tovu::testing::reset_shared_store();
        fs::remove_all(config_);
        ASSERT_EQ(run({"store", "ready"}).exit_code, 0);
        const fs::path db = config_ / "data" / "tovu_shared.db";
        ToolRecords(db).ensure_audit_schema();
        // The temporary connection closes at the end of this statement, so it is gone before the
        // command opens the file.
        SQLite::Database(db.string(), SQLite::OPEN_READWRITE).exec(c.fill);

        CuttingOutput buffer(db);
        std::ostream out(&buffer);
        std::ostringstream err;
        std::istringstream in;
        EXPECT_EQ(run_cli(c.args, out, err, {.config_dir = config_, .in = &in}), 1);
        const std::string text = buffer.str();
        EXPECT_TRUE(text.starts_with("[\n  {\n")) << text.substr(0, 100);
        EXPECT_GT(text.size(), 1000u);
        EXPECT_TRUE(try_parse_json(text).is_discarded()) << "a complete document";
        // Standard error names the database; no second document follows the one cut short.
        EXPECT_NE(err.str().find("error: " + path_text(db) + ": database disk image is malformed"), std::string::npos)
            << err.str();
    }
}

// Standard output on a full disk: the command fails rather than report success, whether it
// prints its document at once or as it reads.
TEST_F(CliInProcess, OutputOnAFullDiskEndsWithStatusOne) {
    ASSERT_EQ(run({"store", "ready"}).exit_code, 0);
    SQLite::Database(path_text(config_ / "data" / "tovu_shared.db"), SQLite::OPEN_READWRITE)
        .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
              "INSERT INTO projects (id, name, root_path, updated_at) SELECT 'p' || i, 'project', '/home/kim/' || i, i FROM n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"}, {"projects", "list"}, {"--compact", "projects", "list"}}) {
        SCOPED_TRACE(args.back());
        // On Linux `/dev/full` can be opened, but writing to it fails with the error for no space
        // left. The short document of `status` may wait in the stream's buffer, so the failure
        // shows only once the stream is flushed, and the exit status has to be chosen after that.
        std::ofstream full("/dev/full");
        ASSERT_TRUE(full.is_open());
        std::ostringstream err;
        std::istringstream in;
        EXPECT_EQ(run_cli(args, full, err, {.config_dir = config_, .in = &in}), 1);
        EXPECT_NE(err.str().find("error: cannot write the output to standard output: No space left on device"),
                  std::string::npos)
            << err.str();
    }
}

TEST_F(CliInProcess, CompactPrintsOneLineAndVersionAnswers) {
    CliOutcome compact = run({"--compact", "status"});
    ASSERT_EQ(compact.exit_code, 0) << compact.err;
    // `find` gives the first line feed; when that is also the last character, there is exactly
    // one, at the end.
    EXPECT_EQ(compact.out.find('\n'), compact.out.size() - 1);
    EXPECT_EQ(Json::parse(compact.out), Json::parse(run({"status"}).out));

    CliOutcome version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, std::string("tovu ") + TOVU_VERSION + "\n");
}

TEST_F(CliInProcess, ReadingAFolderThatIsNotSetUpCreatesNothing) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    // No `store ready` comes first, so the folder does not exist. Reads succeed with nothing to
    // show, except `messages list`, which names a conversation that cannot exist there and so ends
    // with 1.
    for (const Case& c : std::vector<Case>{{{"status"}, 0}, {{"conversations", "list"}, 0}, {{"projects", "list"}, 0},
                                          {{"devices"}, 0}, {{"workflows", "runs"}, 0}, {{"messages", "list", "x"}, 1}}) {
        SCOPED_TRACE(c.args.front());
        CliOutcome outcome = run(c.args);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
        // Checked after each command, as a later one could not be told apart from the one that
        // created the folder.
        EXPECT_FALSE(fs::exists(config_)) << "created by " << c.args.front();
    }
    EXPECT_EQ(Json::parse(run({"status"}).out)["set_up"], false);
    // The hint goes to standard error, so the output is still a document a script can parse.
    EXPECT_NE(run({"conversations", "list"}).err.find("nothing is set up yet in " + path_text(config_)), std::string::npos);
}

TEST_F(CliInProcess, EachRunWorksOnItsOwnFolderAndStartsFromFreshArguments) {
    ASSERT_EQ(run({"conversations", "new", "First"}).exit_code, 0);
    // Arguments of the earlier run must not carry over: no title now means the default title.
    ASSERT_EQ(run({"conversations", "new"}).exit_code, 0);
    Json listed = Json::parse(run({"conversations", "list"}).out);
    ASSERT_EQ(listed.size(), 2u);
    std::vector<std::string> titles{listed[0]["title"], listed[1]["title"]};
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"First", "New Conversation"}));

    Json status = Json::parse(run({"status"}).out);
    EXPECT_EQ(status["config_dir"], path_text(config_));

    // --config-dir wins over the folder the caller gave.
    test::TempDir other;
    CliOutcome elsewhere = run({"--config-dir", path_text(other.path() / "profile"), "conversations", "list"});
    EXPECT_EQ(Json::parse(elsewhere.out), Json::array());

    // The policy and the audit trail are those of each run's folder, not of the process's first.
    write_json_file(config_ / "execution_policy.json", Json{{"mode", "observe_only"}});
    // This folder has no `execution_policy.json`, so the mode shown for it is the default,
    // `suggest_only`.
    const std::string second = path_text(other.path() / "second");
    EXPECT_EQ(Json::parse(run({"policy", "show"}).out)["mode"], "observe_only");
    EXPECT_EQ(Json::parse(run({"--config-dir", second, "policy", "show"}).out)["mode"], "suggest_only");
    // The run ends with 1, yet the attempt is recorded, and in its own folder: the second counts
    // one action and the first none.
    EXPECT_EQ(run({"--config-dir", second, "tools", "run", "run_command", "--params", "{\"command\": \"ls\"}"}).exit_code, 1);
    EXPECT_EQ(Json::parse(run({"--config-dir", second, "audit", "stats"}).out)["total_actions"], 1);
    EXPECT_EQ(Json::parse(run({"audit", "stats"}).out)["total_actions"], 0);
    // Asked again after runs on the second folder, so a policy kept from the latest run would show
    // as `suggest_only`.
    EXPECT_EQ(Json::parse(run({"policy", "show"}).out)["mode"], "observe_only");
}

TEST_F(CliInProcess, BrokenConfigurationFileIsNamed) {
    test::write_file(config_ / "sdk_config.json", "{not json");
    // Setting up the store works in spite of the broken file; the list after it is the command
    // that has to fail and name the file.
    ASSERT_EQ(run({"store", "ready"}).exit_code, 0);
    CliOutcome outcome = run({"conversations", "list"});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find(path_text(config_ / "sdk_config.json")), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace tovu::cli
