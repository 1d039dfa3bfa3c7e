// Whole flows of the `tovu` command line against the stand-ins: sign-in and refresh, tool runs
// through the policy and the bridge, module launches, the project scan, sync between two
// configuration folders. What reached the stand-ins is read from their request logs.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <functional>

#include "support/standin_process.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"

namespace tovu::test {
namespace {

// The raw process result stays next to the parsed JSON, so a test can check members of `json` and
// still print the original text when a check fails.
struct CliRun {
    ProcessResult process;
    Json json;  // standard output as JSON, discarded when it is not
};

class Workspace : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(project_);
        write_file(project_ / "README.md", "# Demo\nneedle\n");
        // Lies beside the project, not in it, so `../outside.txt` names a file that exists and a
        // refusal can't be mistaken for a missing file.
        write_file(dir_.path() / "outside.txt", "not for the bridge");
        orvix_ = std::make_unique<StandinProcess>(std::vector<std::string>{"orvix", "--port", "0", "--log", path_text(orvix_log_)});
        bridge_a_ = start_bridge(config("a"));
        write_sdk_config(config("a"), bridge_a_->url());
    }

    fs::path appdata(const std::string& name) const { return dir_.path() / name; }
    // The program's files lie one level below APPDATA: for "a", APPDATA is `a` in the temporary
    // folder and the configuration is in `a/TOVU`.
    fs::path config(const std::string& name) const { return appdata(name) / "TOVU"; }

    // Bridges started here differ in their configuration folder but share the project root and one
    // log, so a count from `bridge_log_` covers them together.
    std::unique_ptr<StandinProcess> start_bridge(const fs::path& config_dir) {
        return std::make_unique<StandinProcess>(std::vector<std::string>{"bridge", "--config-dir", path_text(config_dir), "--port", "0",
                                                                         "--root", path_text(project_), "--log", path_text(bridge_log_)});
    }

    void write_sdk_config(const fs::path& config_dir, const std::string& bridge_url) {
        fs::create_directories(config_dir);
        write_json_file(config_dir / "sdk_config.json", Json{{"server_url", orvix_->url()}, {"local_bridge_url", bridge_url}});
    }

    // `in`: the folder it is started in, which relative paths of tool requests are taken from.
    CliRun tovu(const std::string& folder, std::vector<std::string> args, std::optional<fs::path> in = std::nullopt) {
        ScopedEnv env("APPDATA", path_text(appdata(folder)));
        args.insert(args.begin(), TOVU_BIN);
        CliRun run{run_process(args, {.timeout_seconds = 90, .working_dir = in}), Json()};
        run.json = try_parse_json(run.process.out);
        return run;
    }

    void sign_in(const std::string& folder, bool expired = false) {
        std::vector<std::string> args{STANDIN_BIN, "login", "--config-dir", path_text(config(folder)), "--server", orvix_->url(),
                                      "--email", "kim@example.com"};
        if (expired) args.push_back("--expired");
        ProcessResult r = run_process(args, {.timeout_seconds = 30});
        ASSERT_TRUE(r.ok()) << r.err;
        // A refreshed token is stored only in a folder that is set up; a look at one that is not
        // writes nothing.
        ASSERT_EQ(tovu(folder, {"store", "ready"}).process.exit_code, 0);
    }

    TempDir dir_;
    fs::path project_ = dir_.path() / "project";
    fs::path orvix_log_ = dir_.path() / "orvix.jsonl";
    fs::path bridge_log_ = dir_.path() / "bridge.jsonl";
    std::unique_ptr<StandinProcess> orvix_;
    std::unique_ptr<StandinProcess> bridge_a_;
};

// Follows one status command through three states: no tokens, a valid token that causes no refresh
// request, and an expired token that causes exactly one.
TEST_F(Workspace, AuthStatusBeforeAndAfterSignInAndAfterAnExpiry) {
    CliRun before = tovu("a", {"auth", "status"});
    ASSERT_TRUE(before.json.is_object()) << before.process.out << before.process.err;
    EXPECT_EQ(before.json["authenticated"], false);
    sign_in("a");
    EXPECT_EQ(tovu("a", {"auth", "status"}).json["authenticated"], true);
    EXPECT_TRUE(logged(orvix_log_, "/auth/refresh").empty());

    // A folder whose stored access token has expired refreshes it at the stand-in.
    write_sdk_config(config("b"), bridge_a_->url());
    sign_in("b", true);
    // Read before the status command runs, because the refresh overwrites the file and the old
    // token is needed for the comparison below.
    std::string expired = read_json_object_file(config("b") / "auth_tokens.json").value()["access_token"];
    CliRun after = tovu("b", {"auth", "status"});
    EXPECT_EQ(after.json["authenticated"], true) << after.process.out << after.process.err;
    EXPECT_EQ(after.json["user_email"], "kim@example.com");
    auto refreshes = logged(orvix_log_, "/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    // The log masks secrets, so this proves that the refresh token is the one member sent, not
    // what its value is.
    EXPECT_EQ(refreshes[0]["body"], (Json{{"refresh_token", "***"}}));
    // The refresh has to stand on the refresh token alone; the expired access token isn't sent
    // along.
    EXPECT_FALSE(refreshes[0]["headers"].contains("Authorization"));
    EXPECT_EQ(refreshes[0]["headers"]["Content-Type"], "application/json");

    // The access token is stored in two files. After a refresh both must hold the same new token,
    // otherwise the next run could pick up the old one.
    std::string session = read_file(config("b") / "session.token");
    EXPECT_NE(session, expired);
    EXPECT_EQ(read_json_object_file(config("b") / "auth_tokens.json").value()["access_token"], session);
    EXPECT_EQ(tovu("b", {"auth", "status"}).json["authenticated"], true);
    EXPECT_EQ(logged(orvix_log_, "/auth/refresh").size(), 1u);  // the new session token needs no refresh
}

// Token and expiry cases end to end: what the folder holds, then `tovu auth status` against the
// stand-in's refresh.
TEST_F(Workspace, TokenAndExpiryTable) {
    // Changes nothing but the stored expiry, so the tokens from the sign-in stay as they were. The
    // folder must be signed in first, since the file is read before it is written.
    auto set_expiry = [this](const std::string& folder, const std::string& when) {
        Json data = read_json_object_file(config(folder) / "auth_tokens.json").value();
        data["token_expires_at"] = when;
        write_json_file(config(folder) / "auth_tokens.json", data);
    };
    // Appends to the valid token instead of replacing it, so the added characters are the one
    // reason for a rejection.
    auto spoil_session_token = [this](const std::string& folder, const std::string& tail) {
        write_file(config(folder) / "session.token", read_file(config(folder) / "session.token") + tail);
    };
    // The table adds different offsets to this one clock reading. If it is 12:00 UTC now, the text
    // says 12:30: with +05:45 that means 06:45 UTC, long past, so one refresh; with -01:00 it
    // means 13:30 UTC, still ahead, so none. Code that ignored the offset would treat both alike.
    const std::string soon = format_timestamp(Clock::now() + std::chrono::minutes(30));
    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
        bool authenticated;
        std::size_t refreshes;
        const char* reason;  // part of the status's reason when not authenticated
    };
    // Each row signs in first and then alters the folder. The NUL row gives its length of 2
    // explicitly, since a string built from the bare literal would end at the NUL and add nothing.
    // The rows with a control character expect 0 refreshes: such a token is reported, not
    // exchanged for a new one.
    const std::vector<Case> cases = {
        {"CR LF in session.token", [&](const std::string& f) { sign_in(f); spoil_session_token(f, "\r\nX-Injected: yes"); }, false, 0, "control character"},
        {"NUL in session.token", [&](const std::string& f) { sign_in(f); spoil_session_token(f, std::string("\0x", 2)); }, false, 0, "control character"},
        {"ESC in session.token", [&](const std::string& f) { sign_in(f); spoil_session_token(f, "\x1b[0m"); }, false, 0, "control character"},
        {"past expiry with Z", [&](const std::string& f) { sign_in(f, true); }, true, 1, ""},
        {"past expiry with +00:00", [&](const std::string& f) { sign_in(f, true); set_expiry(f, "2000-01-01T00:00:00+00:00"); }, true, 1, ""},
        {"in 30 minutes at +05:45, hours ago in UTC", [&](const std::string& f) { sign_in(f, true); set_expiry(f, soon + "+05:45"); }, true, 1, ""},
        {"in 30 minutes with a fraction and -01:00", [&](const std::string& f) { sign_in(f, true); set_expiry(f, soon + "-01:00"); }, true, 0, ""},
        {"past expiry with three fraction digits", [&](const std::string& f) { sign_in(f, true); set_expiry(f, "2000-01-01T00:00:00.250Z"); }, true, 1, ""},
        {"logout", [&](const std::string& f) { sign_in(f); ASSERT_EQ(tovu(f, {"auth", "logout"}).process.exit_code, 0); }, false, 0, "no access token"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, "t1", "t2" and so on, keeps tokens and expiry times from
        // leaking into the next row.
        const std::string folder = "t" + std::to_string(++n);
        c.prepare(folder);
        // The log grows over the whole table, so each row is judged by the difference. Counting
        // after `prepare` keeps requests made during the set-up, such as those of the logout row,
        // out of the result.
        std::size_t before = logged(orvix_log_, "/auth/refresh").size();
        CliRun status = tovu(folder, {"auth", "status"});
        // Not being signed in is an answer, not an error, so the exit code is 0 for the rejected
        // tokens as well.
        ASSERT_EQ(status.process.exit_code, 0) << status.process.err;
        EXPECT_EQ(status.json["authenticated"], c.authenticated) << status.process.out;
        EXPECT_EQ(logged(orvix_log_, "/auth/refresh").size() - before, c.refreshes);
        if (!c.authenticated) {
            EXPECT_NE(status.json.value("reason", "").find(c.reason), std::string::npos) << status.process.out;
        }
        // The text that follows the line break in the first row must not be echoed, not even in
        // the reason for the rejection.
        EXPECT_EQ(status.process.out.find("X-Injected"), std::string::npos);
    }
}

// A refreshed token comes with an expiry of its own; once that passes it is refreshed again.
TEST_F(Workspace, RefreshedTokenThatExpiresIsRefreshedAgain) {
    orvix_ = std::make_unique<StandinProcess>(std::vector<std::string>{
        "orvix", "--port", "0", "--log", path_text(orvix_log_), "--refresh-expires-in", "-60"});
    sign_in("a", true);
    // `round` is also the expected total: one refresh after the first run, two after the second.
    // Each run must still report a signed-in user, although the token it has just received is
    // already past its expiry.
    for (std::size_t round = 1; round <= 2; ++round) {
        CliRun status = tovu("a", {"auth", "status"});
        EXPECT_EQ(status.json["authenticated"], true) << status.process.out << status.process.err;
        EXPECT_EQ(logged(orvix_log_, "/auth/refresh").size(), round);
    }
}

TEST_F(Workspace, AskRunsTheSuggestedActionAndContinues) {
    fs::path script = dir_.path() / "script.json";
    write_json_file(script, Json{{"rules", Json::array({{{"endpoint", "ask"},
                                                         {"text_contains", "readme"},
                                                         {"merge", {{"suggested_actions", Json::array({{{"tool", "read_file"},
                                                                                                         {"parameters", {{"path", "README.md"}}}}})}}}}})}});
    orvix_ = std::make_unique<StandinProcess>(
        std::vector<std::string>{"orvix", "--port", "0", "--script", path_text(script), "--log", path_text(orvix_log_)});
    write_sdk_config(config("a"), bridge_a_->url());
    sign_in("a");

    CliRun ask = tovu("a", {"ask", "show the readme"}, project_);
    EXPECT_EQ(ask.process.exit_code, 0) << ask.process.out << ask.process.err;
    EXPECT_NE(ask.json.value("answer", "").find("Stand-in answer to: \"show the readme\""), std::string::npos) << ask.process.out;
    EXPECT_NE(ask.process.err.find("read_file: succeeded: # Demo"), std::string::npos) << ask.process.err;

    auto asks = logged(orvix_log_, "/api/orvix/ask");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0]["body"]["text"], "show the readme");
    EXPECT_EQ(asks[0]["body"]["num_rounds"], 3);
    EXPECT_EQ(logged(bridge_log_, "/tool/run").size(), 1u);
    auto continues = logged(orvix_log_, "/api/orvix/continue");
    ASSERT_EQ(continues.size(), 1u);
    Json result = continues[0]["body"]["execution_results"][0];
    EXPECT_EQ(result["tool"], "read_file");
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["output"], "# Demo\nneedle\n");
    EXPECT_EQ(continues[0]["body"]["iteration"], 1);
}

TEST_F(Workspace, ToolsRunThroughThePolicyAndTheBridge) {
    write_json_file(config("a") / "execution_policy.json",
                    Json{{"mode", "execute_auto_project"},
                         {"permissions", {{"read_files", true}, {"write_files", true}}},
                         {"allowed_roots", Json::array()},
                         {"blocked_commands", Json::array()}});
    struct Case {
        const char* name;
        const char* tool;
        Json parameters;
        int exit_code;
        bool reaches_bridge;
        std::string expect;  // part of standard output
    };
    const Case cases[] = {
        {"allowed", "read_file", {{"path", "README.md"}}, 0, true, "needle"},
        {"written", "write_file", {{"path", "notes/a.md"}, {"content", "hi"}}, 0, true, "notes/a.md"},
        {"refused", "delete_file", {{"path", "README.md"}}, 1, false, "[POLICY BLOCKED] Permission 'delete_files' denied"},
        {"held", "write_file", {{"path", "README.md"}, {"content", "x"}, {"overwrite", true}}, 1, false,
         "[REQUIRES CONFIRMATION] Action 'write_file' needs confirmed=true"},
        {"outside the root", "read_file", {{"path", "../outside.txt"}}, 1, true, "outside the bridge root"},
    };
    for (const auto& c : cases) {
        std::size_t before = logged(bridge_log_, "/tool/run").size();
        CliRun run = tovu("a", {"tools", "run", c.tool, "--params", c.parameters.dump()}, project_);
        EXPECT_EQ(run.process.exit_code, c.exit_code) << c.name << ": " << run.process.out << run.process.err;
        EXPECT_NE(run.process.out.find(c.expect), std::string::npos) << c.name << ": " << run.process.out;
        auto runs = logged(bridge_log_, "/tool/run");
        ASSERT_EQ(runs.size(), before + (c.reaches_bridge ? 1 : 0)) << c.name;
        if (c.reaches_bridge) {
            // The relative path goes out in the absolute form it was judged in, ".." followed.
            Json sent = c.parameters;
            sent["path"] = path_text((project_ / c.parameters["path"].get<std::string>()).lexically_normal());
            EXPECT_EQ(runs.back()["body"], (Json{{"tool", c.tool}, {"parameters", sent}})) << c.name;
            EXPECT_EQ(runs.back()["headers"]["X-TOVU-Local-Token"], "***") << c.name;
        }
    }
    EXPECT_EQ(read_file(project_ / "notes/a.md"), "hi");
    EXPECT_EQ(read_file(project_ / "README.md"), "# Demo\nneedle\n");
}

// Covers the module list, a launch whose payload must reach the bridge unchanged, and an unknown
// module.
TEST_F(Workspace, ModulesAreLaunchedThroughTheBridge) {
    CliRun list = tovu("a", {"modules", "list"});
    EXPECT_TRUE(list.json.contains("tovu_kerrow") && list.json.contains("tovu_brinel")) << list.process.out;

    Json payload{{"project_path", path_text(project_)}};
    CliRun launch = tovu("a", {"modules", "launch", "tovu_kerrow", "--payload", payload.dump()});
    EXPECT_EQ(launch.process.exit_code, 0) << launch.process.out << launch.process.err;
    EXPECT_EQ(launch.json["success"], true);
    auto launches = logged(bridge_log_, "/module/launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["body"], (Json{{"module_id", "tovu_kerrow"}, {"payload", payload}}));

    // An unknown id still prints a JSON object with the reason under `error`, so a calling script
    // can read the failure as well as the exit code.
    CliRun unknown = tovu("a", {"modules", "launch", "tovu_nothing"});
    EXPECT_EQ(unknown.process.exit_code, 1);
    EXPECT_NE(unknown.json.value("error", "").find("Unknown module"), std::string::npos) << unknown.process.out;
}

TEST_F(Workspace, ProjectScanGoesThroughTheBridge) {
    CliRun scan = tovu("a", {"scan", path_text(project_)});
    EXPECT_EQ(scan.process.exit_code, 0) << scan.process.err;
    // The name is the last part of the project path, and file contents are keyed by the path
    // within the project.
    EXPECT_EQ(scan.json["project_name"], "project");
    EXPECT_EQ(scan.json["file_contents"]["README.md"], "# Demo\nneedle\n");
    auto scans = logged(bridge_log_, "/project/scan");
    ASSERT_EQ(scans.size(), 1u);
    // The request carries the path and nothing else; the file contents above come back in the
    // result.
    EXPECT_EQ(scans[0]["body"], (Json{{"project_path", path_text(project_)}}));
}

TEST_F(Workspace, SyncCarriesAnEventFromOneFolderToAnother) {
    auto bridge_b = start_bridge(config("b"));
    write_sdk_config(config("b"), bridge_b->url());
    sign_in("a");
    sign_in("b");
    std::string device_a = read_json_object_file(config("a") / "local_bridge_token.json").value()["device_id"];

    CliRun add = tovu("a", {"sync", "add-event", "upsert", "workflow_definition", "wf-1",
                         R"({"name": "Build", "workflow_json": {"steps": []}, "version": 2})"});
    ASSERT_EQ(add.process.exit_code, 0) << add.process.out << add.process.err;
    CliRun push = tovu("a", {"sync", "push"});
    EXPECT_EQ(push.json["status"], "ok") << push.process.out << push.process.err;
    EXPECT_EQ(push.json["pushed"], push.json["total"]);
    auto pushes = logged(orvix_log_, "/api/sync/push");
    ASSERT_FALSE(pushes.empty());
    Json body = pushes.back()["body"];
    EXPECT_EQ(body["device_id"], device_a);
    ASSERT_EQ(body["events"].size(), 1u);
    Json sent = body["events"][0];
    std::vector<std::string> members;
    for (const auto& [key, value] : sent.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"event_id", "event_type", "entity_type", "entity_id", "entity_version", "payload_json",
                                                 "source_device_id", "parent_event_id"}));
    EXPECT_EQ(sent["entity_version"], 2);
    EXPECT_TRUE(sent["payload_json"].is_string());
    EXPECT_EQ(pushes.back()["headers"]["Authorization"], "Bearer ***");

    CliRun pull = tovu("b", {"sync", "pull"});
    EXPECT_EQ(pull.json["status"], "ok") << pull.process.out << pull.process.err;
    EXPECT_EQ(pull.json["applied"], 1);
    EXPECT_EQ(pull.json["conflicts"], 0);
    CliRun definitions = tovu("b", {"workflows", "definitions"});
    EXPECT_NE(definitions.process.out.find("wf-1"), std::string::npos) << definitions.process.out;

    // The stand-in holds the event already, so B sends nothing back and A gets nothing new.
    EXPECT_EQ(tovu("b", {"sync", "push"}).json["total"], 0);
    CliRun back = tovu("a", {"sync", "pull"});
    EXPECT_EQ(back.json["status"], "ok");
    EXPECT_EQ(back.json["total"], 0);
}

// Without a bridge each folder makes an id of its own: the other folder's events are not taken for
// its own (and skipped), and `tovu status` says which id is used and where it comes from.
TEST_F(Workspace, FoldersWithoutABridgeSyncUnderIdsOfTheirOwn) {
    for (const char* folder : {"c", "d"}) {
        write_sdk_config(config(folder), "http://127.0.0.1:9");
        sign_in(folder);
    }
    CliRun before = tovu("c", {"status"});
    ASSERT_EQ(before.process.exit_code, 0) << before.process.err;
    CliRun add = tovu("c", {"sync", "add-event", "upsert", "workflow_definition", "wf-1",
                         R"({"name": "Build", "workflow_json": {"steps": []}})"});
    ASSERT_EQ(add.process.exit_code, 0) << add.process.out << add.process.err;
    EXPECT_EQ(tovu("c", {"sync", "push"}).json["pushed"], 1);

    CliRun pull = tovu("d", {"sync", "pull"});
    EXPECT_EQ(pull.json["status"], "ok") << pull.process.out << pull.process.err;
    EXPECT_EQ(pull.json["total"], 1);
    EXPECT_EQ(pull.json["new"], 1);

    CliRun c = tovu("c", {"status"});
    CliRun d = tovu("d", {"status"});
    EXPECT_EQ(c.json["device_id_source"], "device_id.json") << c.process.out;
    EXPECT_EQ(d.json["device_id_source"], "device_id.json");
    ASSERT_TRUE(c.json["device_id"].is_string());
    EXPECT_EQ(c.json["device_id"].get<std::string>().size(), 36u);
    EXPECT_NE(c.json["device_id"], d.json["device_id"]);
    auto pushes = logged(orvix_log_, "/api/sync/push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0]["body"]["device_id"], c.json["device_id"]);
    EXPECT_EQ(pushes[0]["body"]["events"][0]["source_device_id"], c.json["device_id"]);

    // A bridge installed later names the id from then on; the id made before stays this folder's.
    write_file(config("c") / "local_bridge_token.json", R"({"device_id": "bridge-c", "token": "t"})");
    CliRun later = tovu("c", {"status"});
    EXPECT_EQ(later.json["device_id"], "bridge-c");
    EXPECT_EQ(later.json["device_id_source"], "local_bridge_token.json");
}

// One text column of the first row of a query on a folder's database ("" for none).
std::string db_text(const fs::path& config_dir, const std::string& sql) {
    SQLite::Database db(path_text(config_dir / "data" / "tovu_shared.db"), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, sql);
    return q.executeStep() && !q.getColumn(0).isNull() ? q.getColumn(0).getString() : std::string();
}

class Devices : public Workspace {
protected:
    // Folders without a bridge, at different home folders of their own.
    void SetUp() override {
        Workspace::SetUp();
        for (const char* folder : {"a", "b"}) {
            write_sdk_config(config(folder), "http://127.0.0.1:9");
            sign_in(folder);
        }
    }

    CliRun ok(const std::string& folder, std::vector<std::string> args) {
        CliRun run = tovu(folder, std::move(args));
        EXPECT_EQ(run.process.exit_code, 0) << run.process.out << run.process.err;
        return run;
    }

    std::string hot(const std::string& folder) { return read_file(config(folder) / "vault" / "global" / "wiki" / "hot.md"); }
};

// The global vault is one vault for the account whatever the home folder: a note written on one
// device reaches the same note on the other, file and row, and the reply builds on it.
TEST_F(Devices, GlobalVaultNotesMeetAcrossHomeFolders) {
    ASSERT_NE(config("a"), config("b"));
    ok("a", {"vault", "init-global"});
    ok("a", {"vault", "hot", "zebra from A"});
    ok("a", {"sync", "now"});
    // B pulls before its global vault exists: the note waits for its folder.
    ok("b", {"sync", "now"});
    ok("b", {"vault", "init-global"});
    ok("b", {"sync", "now"});
    EXPECT_TRUE(hot("b").ends_with("\n\nzebra from A\n")) << hot("b");
    EXPECT_NE(db_text(config("b"), "SELECT content FROM vault_pages WHERE rel_path = 'wiki/hot.md' AND vault_id = "
                                   "(SELECT vault_id FROM vault_homes WHERE identity = 'global')")
                  .find("zebra from A"),
              std::string::npos);
    EXPECT_EQ(db_text(config("b"), "SELECT COUNT(*) FROM vault_pages WHERE rel_path = 'wiki/hot.md'"), "1");
    // The row says which device made the note, as on the device that made it.
    const std::string device_a = ok("a", {"status"}).json["device_id"];
    EXPECT_EQ(db_text(config("b"), "SELECT created_device_id FROM vault_pages WHERE rel_path = 'wiki/hot.md'"), device_a);

    ok("b", {"vault", "hot", "yak from B"});
    ok("b", {"sync", "now"});
    ok("a", {"sync", "now"});
    EXPECT_TRUE(hot("a").ends_with("\n\nyak from B\n")) << hot("a");
    EXPECT_EQ(db_text(config("b"), "SELECT created_device_id FROM vault_pages WHERE rel_path = 'wiki/hot.md'"), device_a);
    for (const char* folder : {"a", "b"}) {
        EXPECT_EQ(ok(folder, {"sync", "conflicts"}).json, Json::array()) << folder;
        EXPECT_EQ(db_text(config(folder), "SELECT MAX(version) FROM vault_pages WHERE rel_path = 'wiki/hot.md'"), "2")
            << folder;
    }
    // Each device keeps its own ids and its own folder in its rows.
    EXPECT_NE(db_text(config("a"), "SELECT vault_id FROM vault_homes"), db_text(config("b"), "SELECT vault_id FROM vault_homes"));
    EXPECT_EQ(db_text(config("b"), "SELECT root_path FROM vaults WHERE id = (SELECT vault_id FROM vault_homes)"),
              path_text(fs::canonical(config("b") / "vault" / "global")));
}

// Notes changed in another editor travel as this device's edits at its next sync, a deletion on
// disk too; an edit made while another device's version was on its way never replaces that
// version unseen: both texts stay, one current and the other in the note's conflict.
TEST_F(Devices, NotesChangedOnDiskTravelAndAnEditThatMissedAnotherVersionKeepsIt) {
    for (const char* folder : {"a", "b"}) ok(folder, {"vault", "init-global"});
    ok("a", {"vault", "hot", "first from A"});
    ok("a", {"sync", "now"});
    ok("b", {"sync", "now"});
    ASSERT_TRUE(hot("b").ends_with("\n\nfirst from A\n")) << hot("b");

    // Another editor on B, while A writes its next version.
    const fs::path b_wiki = config("b") / "vault" / "global" / "wiki";
    write_file(b_wiki / "hot.md", "B's editor over the first\n");
    write_file(b_wiki / "idea.md", "an idea from B's editor\n");
    ok("a", {"vault", "hot", "second from A"});
    ok("a", {"sync", "now"});
    ok("b", {"sync", "now"});
    ok("a", {"sync", "now"});

    const fs::path a_idea = config("a") / "vault" / "global" / "wiki" / "idea.md";
    ASSERT_TRUE(fs::exists(a_idea));
    EXPECT_EQ(read_file(a_idea), "an idea from B's editor\n");
    for (const char* folder : {"a", "b"}) {
        // Both texts are there: the note's current one and the other in its conflict.
        const Json conflicts = ok(folder, {"sync", "conflicts"}).json;
        std::string texts = hot(folder);
        for (const auto& record : conflicts) {
            for (const auto& side : record["sides"]) texts += side.value("text", "");
        }
        EXPECT_NE(texts.find("B's editor over the first"), std::string::npos) << folder << ": " << conflicts.dump();
        EXPECT_NE(texts.find("second from A"), std::string::npos) << folder << ": " << conflicts.dump();
    }

    fs::remove(b_wiki / "idea.md");
    ok("b", {"sync", "now"});
    ok("a", {"sync", "now"});
    EXPECT_FALSE(fs::exists(a_idea));
    EXPECT_EQ(db_text(config("a"), "SELECT deleted FROM vault_pages WHERE rel_path = 'wiki/idea.md'"), "1");
}

// Two devices that wrote the same note at once: one record on each, so one open conflict on each,
// and both keep the same winning text.
TEST_F(Devices, ConcurrentEditsOfOneNoteMakeOneConflictOnEachDevice) {
    for (const char* folder : {"a", "b"}) ok(folder, {"vault", "init-global"});
    ok("a", {"vault", "hot", "base"});
    ok("a", {"sync", "now"});
    ok("b", {"sync", "now"});
    ok("a", {"vault", "hot", "cat from A"});
    ok("b", {"vault", "hot", "dog from B"});
    ok("a", {"sync", "now"});
    ok("b", {"sync", "now"});
    ok("a", {"sync", "now"});
    for (const char* folder : {"a", "b"}) {
        const Json conflicts = ok(folder, {"sync", "conflicts"}).json;
        ASSERT_EQ(conflicts.size(), 1u) << folder << conflicts.dump();
        EXPECT_EQ(db_text(config(folder), "SELECT id FROM vault_pages WHERE rel_path = 'wiki/hot.md'"),
                  conflicts[0]["entity_id"]);
    }
    EXPECT_EQ(hot("a"), hot("b"));
}

// A project registered on another device is listed without a folder until it is linked here; its
// notes then arrive in the vault set up in that folder.
TEST_F(Devices, ProjectRegisteredElsewhereIsLinkedAndItsNotesArrive) {
    const fs::path a_project = dir_.path() / "home-a" / "code" / "demo";
    const fs::path b_project = dir_.path() / "srv" / "work" / "demo-here";
    fs::create_directories(a_project);
    fs::create_directories(b_project);
    ok("a", {"projects", "add", path_text(a_project)});
    ok("a", {"vault", "init-project", path_text(a_project)});
    ok("a", {"vault", "hot", "otter from A", "--vault", path_text(a_project / ".tovu" / "vault")});
    ok("a", {"sync", "now"});
    ok("b", {"sync", "now"});
    const std::string project_id = ok("a", {"projects", "list"}).json[0]["id"];
    const Json elsewhere = Json::parse(R"([{"id": ")" + project_id +
                                       R"(", "path": null, "name": "demo", "on_this_device": false}])");
    EXPECT_EQ(ok("b", {"projects", "list"}).json, elsewhere);

    struct Refusal {
        std::vector<std::string> args;
        int exit_code;
    };
    const std::vector<Refusal> refusals{
        {{"projects", "link", "no-such-project", path_text(b_project)}, 1},
        {{"projects", "link", project_id, path_text(dir_.path() / "missing")}, 1},
        {{"projects", "link", project_id}, 2},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.args.back());
        CliRun run = tovu("b", r.args);
        EXPECT_EQ(run.process.exit_code, r.exit_code) << run.process.out << run.process.err;
        if (r.exit_code == 1) {
            EXPECT_EQ(run.json["status"], "error") << run.process.out;
        } else {
            EXPECT_EQ(run.process.out, "");
        }
        EXPECT_EQ(ok("b", {"projects", "list"}).json, elsewhere);
        EXPECT_FALSE(fs::exists(b_project / ".tovu"));
    }

    const CliRun linked = ok("b", {"projects", "link", project_id, path_text(b_project)});
    EXPECT_EQ(linked.json["id"], project_id);
    EXPECT_EQ(linked.json["path"], path_text(b_project));
    ok("b", {"sync", "now"});
    const fs::path b_vault = b_project / ".tovu" / "vault";
    EXPECT_TRUE(read_file(b_vault / "wiki" / "hot.md").ends_with("\n\notter from A\n")) << read_file(b_vault / "wiki" / "hot.md");
    const Json here = ok("b", {"projects", "list"}).json;
    ASSERT_EQ(here.size(), 1u);
    EXPECT_EQ(here[0]["path"], path_text(b_project));
    EXPECT_EQ(here[0]["on_this_device"], true);

    // The answer travels back into A's folder of the same project.
    ok("b", {"vault", "hot", "heron from B", "--vault", path_text(b_vault)});
    ok("b", {"sync", "now"});
    ok("a", {"sync", "now"});
    EXPECT_TRUE(read_file(a_project / ".tovu" / "vault" / "wiki" / "hot.md").ends_with("\n\nheron from B\n"));
    for (const char* folder : {"a", "b"}) EXPECT_EQ(ok(folder, {"sync", "conflicts"}).json, Json::array()) << folder;
}

// A database from before vaults had an identity: the migration gives its rows one and keeps every
// id, and a new device then gets its notes.
TEST_F(Devices, ExistingDatabaseKeepsItsIdsAndSyncsWithANewDevice) {
    ok("a", {"vault", "init-global"});
    ok("a", {"vault", "hot", "lynx from A"});
    const std::string ids = "SELECT v.id || ' ' || p.id FROM vaults v JOIN vault_pages p ON p.vault_id = v.id";
    const std::string before = db_text(config("a"), ids);
    {
        // As the release before this one left it: no identities, events without one.
        SQLite::Database db(path_text(config("a") / "data" / "tovu_shared.db"), SQLite::OPEN_READWRITE);
        db.exec("DROP TABLE vault_homes; DROP TABLE sync_record_aliases; DROP TABLE known_projects; "
                "DROP INDEX idx_vaults_identity; ALTER TABLE vaults DROP COLUMN identity; "
                "UPDATE sync_events SET payload_json = json_remove(payload_json, '$.vault_identity'); "
                "DELETE FROM schema_migrations WHERE version = '009_record_identity'");
    }
    ok("a", {"sync", "now"});
    EXPECT_EQ(db_text(config("a"), ids), before);
    EXPECT_EQ(db_text(config("a"), "SELECT identity FROM vaults"), "global");
    ok("b", {"vault", "init-global"});
    ok("b", {"sync", "now"});
    EXPECT_TRUE(hot("b").ends_with("\n\nlynx from A\n")) << hot("b");
}

}  // namespace
}  // namespace tovu::test
