// The tool runner against a scripted bridge: what it returns and what it records.
#include <gtest/gtest.h>


#include "support/cancel_later.hpp"
#include "support/silent_listener.hpp"
#include "tools_fixture.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu {
namespace {

using test::kOpenPolicy;
using ToolRunnerTest = test::ToolsFixture;

// No policy is written in this test, and the mode in force is then suggest_only. The refusal comes
// before any contact with the bridge, which is why both the request list and the tool results stay
// empty.
TEST_F(ToolRunnerTest, RefusalWritesOneAuditEntryAndNoToolResult) {
    auto tools = make_tools();
    Json result = tools->run_tool("write_file", Json{{"file_path", "/x"}}, {.conversation_id = "c1"});
    EXPECT_EQ(result, (Json{{"success", false}, {"error", "[POLICY BLOCKED] Mode suggest_only blocks write_file"}}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(tool_results().empty());
    Json entries = audit_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["action_type"], "tool_blocked");
    EXPECT_EQ(entries[0]["success"], 0);
    // The audit entry keeps the bare reason, while the caller's error carries the [POLICY BLOCKED]
    // prefix in front of it.
    EXPECT_EQ(summary(entries[0]), (Json{{"error", "Mode suggest_only blocks write_file"}}));
    // For the mode rule, matched holds the name of the mode. The confirmed flag and the approval
    // by a person are separate members, so a later reader can tell the two apart.
    EXPECT_EQ(decision(entries[0]), (Json{{"mode", "suggest_only"}, {"verdict", "refused"}, {"rule", "mode"},
                                          {"matched", "suggest_only"}, {"reason", "Mode suggest_only blocks write_file"},
                                          {"confirmed", false}, {"approved_by_person", false}}));
    // Compared as text, not as parsed JSON, because the stored form itself matters: there is a
    // space after the colon.
    EXPECT_EQ(entries[0]["parameters_json"], R"({"file_path": "/x"})");
    EXPECT_EQ(entries[0]["conversation_id"], "c1");
    EXPECT_TRUE(entries[0]["project_id"].is_null());
}

TEST_F(ToolRunnerTest, ThePolicyIsReadAgainForEveryRequest) {
    auto tools = make_tools();
    // One reply is enough for two calls, as the refused first call does not reach the bridge and
    // leaves it queued for the second. The same runner serves both, so a policy kept from the
    // first call would make the second fail.
    reply(200, R"({"success": true})");
    EXPECT_EQ(tools->run_tool("write_file", Json::object())["success"], false);
    write_policy(kOpenPolicy);
    EXPECT_EQ(tools->run_tool("write_file", Json::object())["success"], true);
}

TEST_F(ToolRunnerTest, ConfirmationHoldIsAuditedButNotRunUntilConfirmed) {
    write_policy(kOpenPolicy);
    auto tools = make_tools();
    Json held = tools->run_tool("execute_command", Json{{"command", "ls"}});
    EXPECT_EQ(held, (Json{{"success", false},
                          {"error", "[REQUIRES CONFIRMATION] Action 'execute_command' needs confirmed=true"},
                          {"reason", "Action 'execute_command' needs confirmation"}}));
    // Under this policy a plain write_file runs, but overwrite set to true makes it wait for
    // confirmation. It is the second held request, and its entry is checked below by its rule.
    EXPECT_EQ(tools->run_tool("write_file", Json{{"overwrite", true}})["success"], false);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(tool_results().empty());
    Json entries = audit_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["action_type"], "tool_held");
    EXPECT_EQ(entries[0]["success"], 0);
    // Unlike a refusal, a hold is recorded with the full text the caller got, prefix included.
    EXPECT_EQ(summary(entries[0]), (Json{{"error", held["error"]}}));
    EXPECT_EQ(decision(entries[1])["rule"], "confirmation");

    // Queued only after the held calls, whose checks show that nothing was sent. The confirmed
    // call repeats the first command exactly, so the flag alone makes the difference, and the
    // request count of 1 covers the whole test.
    reply(200, R"({"success": true, "result": "ok"})");
    EXPECT_EQ(tools->run_tool("execute_command", Json{{"command", "ls"}}, {.confirmed = true})["success"], true);
    EXPECT_EQ(server.requests_to("/tool/run").size(), 1u);
}

TEST_F(ToolRunnerTest, SuccessReturnsTheReplyAndRecordsBothRows) {
    write_policy(kOpenPolicy);
    // The two files feed different columns: this one gives the device id and the token sent to the
    // bridge, the next one gives the user id of the tool result.
    write_token_file(R"({"device_id": "dev-7", "local_bridge_token": "tok"})");
    test::write_file(temp.config() / "auth_tokens.json", R"({"access_token": "a", "user_id": "user-42"})");
    auto tools = make_tools();
    // The body has a nested result, a non-ASCII letter, a member the runner has no use for, and
    // success in second place, so a reply that is rebuilt or reordered on its way to the caller
    // would show.
    const std::string body = R"({"result": {"lines": ["ü", 2]}, "success": true, "took_ms": 3})";
    reply(200, body);
    Json params = Json{{"file_path", "/p/a.txt"}, {"note", "é"}};
    Json result = tools->run_tool("read_file", params,
                                  {.conversation_id = "c", .project_id = "p", .module_id = "tovu_kerrow", .confirmed = false});
    EXPECT_EQ(result, parse_json(body));
    EXPECT_EQ(result.begin().key(), "result");  // as it came, members in their order

    auto sent = server.requests_to("/tool/run");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(parse_json(sent[0].body), (Json{{"tool", "read_file"}, {"parameters", params}}));
    EXPECT_EQ(sent[0].header(kBridgeTokenHeader), "tok");

    Json rows = tool_results();
    ASSERT_EQ(rows.size(), 1u);
    const Json& row = rows[0];
    EXPECT_EQ(row["user_id"], "user-42");
    EXPECT_EQ(row["conversation_id"], "c");
    EXPECT_EQ(row["project_id"], "p");
    EXPECT_EQ(row["tool_name"], "read_file");
    EXPECT_EQ(row["parameters_json"], R"({"file_path": "/p/a.txt", "note": "é"})");
    // The whole reply is stored, extra member included, with its members in the order received and
    // its non-ASCII letters unescaped.
    EXPECT_EQ(row["result_json"], R"({"result": {"lines": ["ü", 2]}, "success": true, "took_ms": 3})");
    EXPECT_EQ(row["success"], 1);
    EXPECT_EQ(row["requested_device_id"], "dev-7");
    EXPECT_EQ(row["executed_device_id"], "dev-7");
    EXPECT_EQ(row["requested_module_id"], "tovu_kerrow");
    EXPECT_EQ(row["executed_module_id"], "tovu_kerrow");
    EXPECT_TRUE(row["approval_id"].is_null());
    // Both times of a row are equal, so their difference cannot be read as the duration of the
    // tool run.
    EXPECT_EQ(row["started_at"], row["completed_at"]);
    EXPECT_EQ(row["sync_state"], "local");
    // 36 characters is the length of a UUID in its usual text form.
    EXPECT_EQ(row["id"].get<std::string>().size(), 36u);

    Json entries = audit_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["action_type"], "tool_executed");
    EXPECT_EQ(entries[0]["success"], 1);
    // The audit entry says "local" although the tool result of the same run names user-42, so the
    // two tables cannot be joined on the user.
    EXPECT_EQ(entries[0]["user_id"], "local");
    EXPECT_EQ(entries[0]["device_id"], "dev-7");
    EXPECT_EQ(entries[0]["module_id"], "tovu_kerrow");
    // The summary holds only the result member, not the whole reply. A result that is not a string
    // is written with single quotes, so this output is not JSON and must not be parsed as such.
    EXPECT_EQ(summary(entries[0]), (Json{{"output", "{'lines': ['ü', 2]}"}}));
    EXPECT_EQ(decision(entries[0])["verdict"], "allowed");
}

TEST_F(ToolRunnerTest, RepliesWithoutSuccessOrResult) {
    write_policy(kOpenPolicy);
    auto tools = make_tools();
    reply(200, R"({"result": "done"})");
    // The reply goes back to the caller unchanged, without an added success member, but both
    // tables record the run as a failure: a missing success counts as false.
    EXPECT_EQ(tools->run_tool("make_coffee", Json::object()), (Json{{"result", "done"}}));
    reply(200, R"({"success": true})");
    EXPECT_EQ(tools->run_tool("make_coffee", Json::object()), (Json{{"success", true}}));

    Json rows = tool_results();
    Json entries = audit_entries();
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(rows[0]["success"], 0);
    EXPECT_EQ(entries[0]["success"], 0);
    EXPECT_EQ(summary(entries[0]), (Json{{"output", "done"}}));
    EXPECT_EQ(rows[1]["success"], 1);
    // A reply without a result still gets an output member, an empty string, so the summary has
    // the same shape as for other completed runs.
    EXPECT_EQ(summary(entries[1]), (Json{{"output", ""}}));
    EXPECT_EQ(rows[0]["requested_module_id"], "unknown-module");
}

TEST_F(ToolRunnerTest, BridgeErrorStatuses) {
    write_policy(kOpenPolicy);
    auto tools = make_tools();
    reply(401, R"({"detail": "bad token"})");
    Json unauthorized = tools->run_tool("read_file", Json::object());
    // For a 401 the caller gets a fixed text, and the detail the bridge sent is dropped. For other
    // statuses the test asks only that the number appears in the error.
    EXPECT_EQ(unauthorized, (Json{{"success", false}, {"error", kBridgeUnauthorizedText}, {"_http_status", 401}}));
    reply(500, "oops", "text/plain");
    Json failed = tools->run_tool("read_file", Json::object());
    EXPECT_EQ(failed["success"], false);
    EXPECT_EQ(failed["_http_status"], 500);
    EXPECT_NE(failed["error"].get<std::string>().find("500"), std::string::npos);

    Json rows = tool_results();
    Json entries = audit_entries();
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(entries.size(), 2u);
    // The stored reply leaves out success, which has its own column. The status is called
    // _http_status here and in the caller's result, but http_status in the audit summary.
    EXPECT_EQ(parse_json(rows[0]["result_json"].get<std::string>()),
              (Json{{"error", kBridgeUnauthorizedText}, {"_http_status", 401}}));
    EXPECT_EQ(rows[0]["success"], 0);
    EXPECT_EQ(entries[0]["action_type"], "tool_error");
    EXPECT_EQ(summary(entries[0]), (Json{{"error", kBridgeUnauthorizedText}, {"http_status", 401}}));
    EXPECT_EQ(summary(entries[1])["http_status"], 500);
}

TEST_F(ToolRunnerTest, FailuresWithoutAStatus) {
    write_policy(kOpenPolicy);
    auto tools = make_tools();
    // Three replies with status 200 whose bodies are no use: not JSON, JSON but not an object, and
    // empty. As the status itself was fine, the error must not carry one.
    reply(200, "<html>not json</html>", "text/html");
    reply(200, R"(["not", "an", "object"])");
    reply(200, "", "application/json");
    for (int i = 0; i < 3; ++i) {
        Json result = tools->run_tool("read_file", Json::object());
        EXPECT_EQ(result["success"], false);
        EXPECT_FALSE(result.value("error", "").empty());
        EXPECT_FALSE(result.contains("_http_status"));
    }
    // With the server stopped the fourth call gets no reply at all. It must look to the caller
    // like the three before it: a failure with a text and no status.
    server.stop();
    Json down = tools->run_tool("read_file", Json::object());
    EXPECT_EQ(down["success"], false);
    EXPECT_FALSE(down.value("error", "").empty());
    EXPECT_FALSE(down.contains("_http_status"));

    Json rows = tool_results();
    Json entries = audit_entries();
    ASSERT_EQ(rows.size(), 4u);
    ASSERT_EQ(entries.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        Json stored = parse_json(rows[i]["result_json"].get<std::string>());
        // One member means the error text alone, so neither success nor a made-up status slips
        // into the stored row. The audit summaries are held to the same size below.
        EXPECT_EQ(stored.size(), 1u);
        EXPECT_TRUE(stored.contains("error"));
        EXPECT_EQ(entries[i]["action_type"], "tool_error");
        EXPECT_EQ(summary(entries[i]).size(), 1u);
    }
    EXPECT_EQ(parse_json(rows[3]["result_json"].get<std::string>())["error"], down["error"]);
}

TEST_F(ToolRunnerTest, CutsCountCodePoints) {
    write_policy(kOpenPolicy);
    auto tools = make_tools();
    // In UTF-8 this letter takes 2 bytes and the euro sign below takes 3. Cutting at 20000 bytes
    // would leave about 10000 letters, so counting bytes instead of code points would fail the
    // length checks.
    std::string long_text;
    for (int i = 0; i < 25000; ++i) long_text += "ж";
    std::string result_1500;
    for (int i = 0; i < 1500; ++i) result_1500 += "€";
    reply(200, Json{{"success", true}, {"result", long_text}}.dump());
    reply(200, Json{{"success", true}, {"result", result_1500}}.dump());
    tools->run_tool("read_file", Json::object());
    tools->run_tool("read_file", Json::object());

    Json rows = tool_results();
    Json entries = audit_entries();
    std::string stored = rows[0]["result_json"].get<std::string>();
    EXPECT_EQ(utf8_length(stored), kToolResultMaxChars);
    // The cut falls on the serialized reply, not on the result inside it. The opening {"success":
    // true, "result": " takes 29 characters, so 19971 letters remain and the closing quote and
    // brace are lost: a stored row that was cut no longer parses as JSON.
    EXPECT_EQ(stored, utf8_prefix(to_column_json(Json{{"success", true}, {"result", long_text}}), 20000));
    // The output in the audit summary has a shorter limit of its own: 1000 of the 1500 signs
    // remain. It is applied to the value before serializing, so this summary still parses.
    EXPECT_EQ(summary(entries[1]), (Json{{"output", utf8_prefix(result_1500, 1000)}}));

    // A refusal's reason names the tool, so a long name shows the 5000-character cut of the summary.
    std::string long_tool(6000, 'x');
    write_policy(R"({"mode": "suggest_only"})");
    tools->run_tool(long_tool, Json::object());
    Json blocked = audit_entries().back();
    EXPECT_EQ(blocked["action_type"], "tool_blocked");
    EXPECT_EQ(utf8_length(blocked["result_json"].get<std::string>()), kAuditResultMaxChars);
    // The limit covers the result text, not the name column, which keeps the full 6000 characters.
    EXPECT_EQ(blocked["tool_name"].get<std::string>().size(), 6000u);
}

TEST_F(ToolRunnerTest, UserAndDeviceIdsInBothTables) {
    struct Case {
        const char* label;
        const char* token_file;  // nullptr: none
        const char* device;
    };
    // An empty id and an unreadable file count as no id and give the fallback, while spaces are
    // part of the id and are not trimmed.
    const Case cases[] = {
        {"no token file", nullptr, "unknown-device"},
        {"spaces kept", R"({"device_id": "  dev 1 "})", "  dev 1 "},
        {"empty id", R"({"device_id": ""})", "unknown-device"},
        {"broken file", "{", "unknown-device"},
    };
    write_policy(kOpenPolicy);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The logger and the token file are cleared and the new file is put in place before the
        // runner is made, so that the device id seen in both tables can come only from the current
        // case.
        tovu::testing::reset_audit_logger();
        std::filesystem::remove(temp.config() / "local_bridge_token.json");
        if (c.token_file) write_token_file(c.token_file);
        auto tools = make_tools();
        EXPECT_EQ(ToolManagerTestPeer::device_id(*tools), c.device);
        reply(200, R"({"success": true})");
        tools->run_tool("read_file", Json::object());
        // Rows of earlier cases stay in the tables, so the last one is the row to look at.
        Json row = tool_results().back();
        Json entry = audit_entries().back();
        EXPECT_EQ(row["user_id"], "local-user");  // no authentication data
        EXPECT_EQ(entry["user_id"], "local");
        EXPECT_EQ(row["requested_device_id"], c.device);
        EXPECT_EQ(row["executed_device_id"], c.device);
        EXPECT_EQ(entry["device_id"], c.device);
    }
}

TEST_F(ToolRunnerTest, AFailedAuditWriteAfterASuccessBecomesAFailure) {
    write_policy(kOpenPolicy);
    auto tools = make_tools();
    // The trigger refuses just the tool_executed entry, so the tool_error entry written in its
    // place can still get through. RAISE(ABORT) undoes that one insert and hands its message to
    // the caller, where the test looks for it.
    exec("CREATE TRIGGER refuse_executed BEFORE INSERT ON audit_log_v522 WHEN NEW.action_type = 'tool_executed' "
         "BEGIN SELECT RAISE(ABORT, 'audit disk full'); END");
    reply(200, R"({"success": true, "result": "ran"})");
    Json result = tools->run_tool("read_file", Json::object());
    EXPECT_EQ(result["success"], false);
    EXPECT_NE(result.value("error", "").find("audit disk full"), std::string::npos) << result.dump();

    Json results = tool_results();
    // One request leaves two tool results. The success row is written before the audit entry is
    // tried and is not taken back when that fails; the failure then adds a second row. Code that
    // reads this table must not assume one row per request.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["success"], 1);
    EXPECT_EQ(results[1]["success"], 0);
    Json entries = audit_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["action_type"], "tool_error");

    // When the failure's own entry cannot be written either, the caller gets the error.
    exec("CREATE TRIGGER refuse_all BEFORE INSERT ON audit_log_v522 BEGIN SELECT RAISE(ABORT, 'no audit'); END");
    // The bridge does answer here: the throw comes from the audit side, first when tool_executed
    // is refused and then when the tool_error entry meets the same trigger.
    reply(200, R"({"success": true})");
    EXPECT_THROW(tools->run_tool("read_file", Json::object()), std::exception);
    EXPECT_THROW(tools->run_tool("execute_command", Json{{"command", "shutdown"}}), std::exception);  // a refusal's entry
}

TEST_F(ToolRunnerTest, MissingDatabaseSkipsTheToolResultOnly) {
    write_policy(kOpenPolicy);
    test::TempDir sdk_folder;  // the facade's folder differs from the audit trail's
    // This folder has no database, while the audit trail still goes to the fixture's folder. Both
    // auth and the runner are given the new folder.
    auth = std::make_shared<TOVUAuth>(sdk_folder.path());
    ToolManager tools(parts(sdk_folder.path(), server.url()));
    reply(200, R"({"success": true})");
    EXPECT_EQ(tools.run_tool("read_file", Json::object()), (Json{{"success", true}}));
    // The run must not create the database as a side effect: a missing file means that the tool
    // result is skipped, and the caller still gets the plain success.
    EXPECT_FALSE(std::filesystem::exists(sdk_folder.path() / "data" / "tovu_shared.db"));
    EXPECT_EQ(audit_entries().size(), 1u);
    EXPECT_TRUE(tool_results().empty());
}

TEST_F(ToolRunnerTest, ProjectPathBoundsProjectWrites) {
    write_policy(R"({"mode": "developer", "permissions": {"write_files": true}})");
    auto tools = make_tools();
    tools->set_project_path((temp.root() / "proj").string());
    // The names are chosen so that proj is a leading part of proj2. A check that compared the
    // paths as plain text would let this write through; the comparison has to respect whole path
    // components.
    Json result = tools->run_tool("write_file", Json{{"file_path", (temp.root() / "proj2" / "a").string()}});
    EXPECT_EQ(result["error"], "[POLICY BLOCKED] Write outside project denied: " + (temp.root() / "proj2" / "a").string());
}

// Answers as told and keeps what it was asked.
class ScriptedApprover final : public Approver {
public:
    explicit ScriptedApprover(bool answer) : answer_(answer) {}
    bool approve(const ApprovalRequest& request) override {
        asked.push_back(request);
        return answer_;
    }
    // Copies, in the order asked, so that a test can read the requests after run_tool has returned
    // and count how often the approver was reached.
    std::vector<ApprovalRequest> asked;

private:
    bool answer_;
};

TEST_F(ToolRunnerTest, HeldRequestsGoToTheApprover) {
    write_policy(kOpenPolicy);
    auto tools = make_tools();
    const Json params{{"command", "make test"}, {"cwd", "/work/app"}};

    ScriptedApprover yes(true);
    reply(200, R"({"success": true, "result": "built"})");
    // The request is not marked as confirmed; the approver's yes alone lets it run, within the
    // same call. The caller keeps ownership of the approver, which has to live until run_tool
    // returns.
    EXPECT_EQ(tools->run_tool("execute_command", params, {.approver = &yes})["result"], "built");
    ASSERT_EQ(yes.asked.size(), 1u);
    EXPECT_EQ(yes.asked[0].tool, "execute_command");
    EXPECT_EQ(yes.asked[0].parameters, params);
    // The folder shown to the person comes from the request's own cwd parameter.
    EXPECT_EQ(yes.asked[0].working_folder, "/work/app");
    EXPECT_EQ(yes.asked[0].reason, "Action 'execute_command' needs confirmation");
    EXPECT_EQ(yes.asked[0].rule, "confirmation");

    ScriptedApprover no(false);
    // A no gives the same error as a hold without an approver, so a caller cannot tell the two
    // apart by the text.
    Json held = tools->run_tool("execute_command", params, {.approver = &no});
    EXPECT_EQ(held["error"], "[REQUIRES CONFIRMATION] Action 'execute_command' needs confirmed=true");
    // Refused and plainly allowed requests never reach it; nor do confirmed ones.
    reply(200, R"({"success": true})");
    // Two replies for three calls: the shutdown command is refused by the policy and uses none.
    reply(200, R"({"success": true})");
    tools->run_tool("execute_command", Json{{"command", "shutdown"}}, {.approver = &no});
    tools->run_tool("read_file", Json{{"path", "/work/app/a"}}, {.approver = &no});
    tools->run_tool("execute_command", params, {.confirmed = true, .approver = &no});
    // Still the one question from the call above. The 3 requests at the bridge are the approved
    // command, the read and the confirmed command.
    EXPECT_EQ(no.asked.size(), 1u);
    EXPECT_EQ(server.requests_to("/tool/run").size(), 3u);

    Json entries = audit_entries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0]["action_type"], "tool_executed");
    EXPECT_EQ(decision(entries[0])["approved_by_person"], true);
    // The verdict stays "held" after a yes, because it records what the policy said; that the tool
    // ran shows in the action type and in approved_by_person. Counting "allowed" verdicts would
    // miss such runs.
    EXPECT_EQ(decision(entries[0])["verdict"], "held");
    EXPECT_EQ(entries[1]["action_type"], "tool_held");
    EXPECT_EQ(decision(entries[1])["approved_by_person"], false);
    EXPECT_EQ(decision(entries[2])["rule"], "blocked_pattern");
    EXPECT_EQ(decision(entries[2])["matched"], "shutdown");
    // A caller's confirmed flag is not recorded as a person's approval, even though an approver
    // was supplied, since it was not asked.
    EXPECT_EQ(decision(entries[4])["confirmed"], true);
    EXPECT_EQ(decision(entries[4])["approved_by_person"], false);
}

TEST_F(ToolRunnerTest, TheRequestsProjectFolderBoundsItsWrites) {
    write_policy(R"({"mode": "developer", "permissions": {"write_files": true}})");
    auto tools = make_tools();
    std::string outside = (temp.root() / "proj2" / "a").string();
    // The folder arrives with the request this time, and set_project_path is not called, so the
    // bound must come from the run's options. As before, proj2 merely starts with the same letters
    // as proj.
    Json result = tools->run_tool("write_file", Json{{"file_path", outside}},
                                  {.project_folder = (temp.root() / "proj").string()});
    EXPECT_EQ(result["error"], "[POLICY BLOCKED] Write outside project denied: " + outside);
    // The client's own token file is never handed to the bridge, in any mode.
    write_policy(kOpenPolicy);
    Json secret = tools->run_tool("read_file", Json{{"path", (temp.config() / "session.token").string()}});
    EXPECT_EQ(secret["error"],
              "[POLICY BLOCKED] Access to the client's secret files denied: " + (temp.config() / "session.token").string());
    EXPECT_TRUE(server.requests().empty());
}

// The bridge resolves paths from its own folder, the policy from the request's: every path leaves
// in the absolute form it was judged in, and a request naming no folder is judged as the folder
// the bridge says it acts on, or held when it says none.
TEST_F(ToolRunnerTest, RequestsLeaveInTheFormTheyWereJudgedIn) {
    write_policy(kOpenPolicy);
    const fs::path project = temp.root() / "proj";
    const fs::path elsewhere = temp.root() / "elsewhere";
    fs::create_directories(project / "sub");
    fs::create_directories(elsewhere);
    // Queues one answer for /health. Without a root the member is left out entirely, not sent as
    // null or empty, which is the case of a bridge that does not say where it acts.
    auto health = [&](const std::optional<fs::path>& root) {
        Json body{{"status", "ok"}};
        if (root) body["root"] = path_text(*root);
        server.enqueue("/health", {.status = 200, .content_type = "application/json", .body = body.dump()});
    };
    struct Case {
        const char* name;
        const char* tool;
        Json parameters;
        std::optional<fs::path> bridge_root;  // what /health says; nullopt: no root member
        // The bridge is asked about its folder only when the request names none or an empty one; a
        // relative path is settled from the request's own folder without asking.
        bool asks_health;
        std::optional<Json> sent;  // nullopt: nothing reaches the bridge
        const char* rule;           // the decision's rule, "" for none
    };
    // In the second case cwd "sub" is resolved first, to proj/sub, and path "a.md" then from
    // there, to proj/sub/a.md; both leave in absolute form. In the last case the bridge's folder
    // contains the client's own configuration, so a search over it is refused although the request
    // names no secret file.
    const Case cases[] = {
        {"relative to the project", "read_file", {{"path", "notes/a.md"}}, std::nullopt, false,
         Json{{"path", path_text(project / "notes/a.md")}}, ""},
        {"relative to a relative cwd", "read_file", {{"path", "a.md"}, {"cwd", "sub"}}, std::nullopt, false,
         Json{{"path", path_text(project / "sub/a.md")}, {"cwd", path_text(project / "sub")}}, ""},
        {"a list of paths", "read_file", {{"paths", {"a", "b"}}}, std::nullopt, false,
         Json{{"paths", {path_text(project / "a"), path_text(project / "b")}}}, ""},
        {"no folder: the bridge's own", "list_directory", Json::object(), elsewhere, true,
         Json{{"path", path_text(elsewhere)}}, ""},
        {"an empty folder: the bridge's own", "search_in_files", {{"pattern", "x"}, {"path", ""}}, elsewhere, true,
         Json{{"pattern", "x"}, {"path", path_text(elsewhere)}}, ""},
        {"no folder, the bridge does not say", "search_in_files", {{"pattern", "tvlb_"}}, std::nullopt, true, std::nullopt,
         "unsafe_path"},
        {"no folder, the bridge's holds the client's folder", "search_in_files", {{"pattern", "tvlb_"}}, temp.root(), true,
         std::nullopt, "own_secret"},
    };
    auto tools = make_tools();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests are counted per case, so those of the case before must go.
        server.clear_requests();
        // Replies are queued only where one is expected to be used, since a leftover would be
        // handed to a later case.
        if (c.asks_health) health(c.bridge_root);
        if (c.sent) reply(200, R"({"success": true, "result": "ok"})");
        // The project folder is given in each case, also in those that name no folder. There the
        // bridge's own folder is still the one judged, as that is where the bridge would really
        // act.
        tools->run_tool(c.tool, c.parameters, {.project_folder = path_text(project)});
        EXPECT_EQ(server.requests_to("/health").size(), c.asks_health ? 1u : 0u);
        auto runs = server.requests_to("/tool/run");
        // Stops here on a wrong count, because the next check reads the first element.
        ASSERT_EQ(runs.size(), c.sent ? 1u : 0u);
        if (c.sent) { EXPECT_EQ(parse_json(runs[0].body)["parameters"], *c.sent); }
        Json entry = audit_entries().back();
        // A request that no rule stopped has a null rule in its decision, not an empty string.
        EXPECT_EQ(decision(entry)["rule"], c.rule[0] ? Json(c.rule) : Json(nullptr)) << entry.dump();
    }
}

// Runs `change` while the person is asked, as a link may be repointed while someone decides, and
// approves.
class ChangingApprover final : public Approver {
public:
    // The callback runs inside approve, so the change falls after the judgement and before the
    // request is sent.
    explicit ChangingApprover(std::function<void()> change) : change_(std::move(change)) {}
    bool approve(const ApprovalRequest&) override {
        change_();
        return true;
    }

private:
    std::function<void()> change_;
};

// A link repointed between the judgement and the run must not move the request: each path leaves
// in the form it led to when it was judged. A deletion acts on the name itself, so a link named
// last is deleted as a link, and only the folders above it are followed.
TEST_F(ToolRunnerTest, ALinkRepointedAfterTheJudgementDoesNotMoveTheRequest) {
    const fs::path project = temp.root() / "proj";
    // The permissions let the cases get as far as the question, and allowed_roots limits them to
    // the project, where both targets of the links lie. The run is therefore not stopped by the
    // new target, and only the path that was sent can show a move.
    write_policy(Json{{"mode", "developer"},
                      {"permissions", {{"write_files", true}, {"delete_files", true}, {"execute_commands", true}}},
                      {"allowed_roots", {path_text(project)}}}
                     .dump());
    fs::create_directories(project / "real");
    fs::create_directories(project / "other");
    test::write_file(project / "real" / "a.txt", "a");
    test::write_file(project / "other" / "a.txt", "b");
    auto point = [](const fs::path& link, const fs::path& target) {
        // create_symlink fails when the name exists, so the old link goes first. remove takes away
        // the link and not its target, and a missing link on the first round is no error.
        fs::remove(link);
        fs::create_symlink(target, link);
    };
    struct Case {
        const char* name;
        const char* tool;
        Json parameters;
        const char* key;
        fs::path sent;
    };
    // The first and third cases name the same link but expect different paths: a write follows
    // note.txt to real/a.txt, while a deletion keeps the name note.txt. In the second case the
    // link is a folder above the file, so it is followed even for a deletion.
    const Case cases[] = {
        {"a file through a link", "write_file",
         {{"file_path", path_text(project / "note.txt")}, {"content", "x"}, {"overwrite", true}}, "file_path",
         project / "real" / "a.txt"},
        {"a file below a linked folder", "delete_file", {{"path", path_text(project / "cur" / "a.txt")}}, "path",
         project / "real" / "a.txt"},
        {"the link itself", "delete_file", {{"path", path_text(project / "note.txt")}}, "path", project / "note.txt"},
        {"the folder a command runs in", "execute_command", {{"command", "make"}, {"cwd", path_text(project / "cur")}},
         "cwd", project / "real"},
    };
    auto tools = make_tools();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The approver left both links pointing at other in the case before, so they are set back
        // before the next judgement.
        point(project / "note.txt", project / "real" / "a.txt");
        point(project / "cur", project / "real");
        ChangingApprover repoint([&] {
            point(project / "note.txt", project / "other" / "a.txt");
            point(project / "cur", project / "other");
        });
        server.clear_requests();
        // The reply is the same for any path; what counts is the path in the request that the
        // server received.
        reply(200, R"({"success": true, "result": "ok"})");
        Json result = tools->run_tool(c.tool, c.parameters, {.project_folder = path_text(project), .approver = &repoint});
        auto runs = server.requests_to("/tool/run");
        ASSERT_EQ(runs.size(), 1u) << result.dump();
        EXPECT_EQ(parse_json(runs[0].body)["parameters"][c.key], path_text(c.sent));
    }
}

TEST_F(ToolRunnerTest, ListToolsPassesTheListOrNothing) {
    auto tools = make_tools();
    auto enqueue = [&](int status, const char* body) {
        server.enqueue("/tools", {.status = status, .content_type = "application/json", .body = body, .delay = {}, .drop = false});
    };
    // The replies are used in this order, one per call: a proper list, an object without tools, an
    // error status with a usable list in its body, and a body that is not JSON. The third shows
    // that the status is checked and the list in an error reply is not trusted.
    enqueue(200, R"({"tools": [{"name": "read_file"}, {"name": "x"}]})");
    enqueue(200, R"({"other": []})");
    enqueue(500, R"({"tools": [{"name": "read_file"}]})");
    enqueue(200, "nope");
    EXPECT_EQ(tools->list_tools(), parse_json(R"([{"name": "read_file"}, {"name": "x"}])"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tools->list_tools(), Json::array());
    server.stop();
    // An unreachable bridge gives an empty list too, not an exception, so a caller cannot tell it
    // from a bridge that offers no tools.
    EXPECT_EQ(tools->list_tools(), Json::array());
}

TEST_F(ToolRunnerTest, CancelledRunIsRecordedWithAnUnknownOutcome) {
    write_policy(kOpenPolicy);
    // The runner is pointed at this listener instead of the scripted server, so that the cancel
    // arrives while the call is waiting for its reply.
    test::SilentListener hung_bridge;
    auto tools = make_tools(hung_bridge.url());
    CancelHandle cancel = make_cancel_handle();
    test::Stopwatch watch;
    test::CancelLater stopper(cancel);
    EXPECT_THROW(tools->run_tool("read_file", Json{{"path", "a"}}, {.cancel = cancel}), CancelledError);
    // Ties the exception to the cancel: the call has to end soon after the handle is set, not when
    // some longer timeout runs out.
    EXPECT_LT(watch.seconds(), 3.0);

    Json rows = tool_results();
    Json entries = audit_entries();
    ASSERT_EQ(rows.size(), 1u);
    // The request may already have reached the bridge, so the tool could have run. The run is
    // therefore recorded in both tables, as a failure marked cancelled, before CancelledError
    // reaches the caller.
    ASSERT_EQ(entries.size(), 1u);
    Json stored = parse_json(rows[0]["result_json"].get<std::string>());
    EXPECT_EQ(stored["error"], kToolCancelledText);
    EXPECT_EQ(stored["cancelled"], true);
    EXPECT_EQ(rows[0]["success"], 0);
    EXPECT_EQ(entries[0]["action_type"], "tool_error");
    EXPECT_EQ(parse_json(entries[0]["result_json"].get<std::string>())["cancelled"], true);

    // Stopped before it was sent: nothing happened, so nothing is recorded.
    EXPECT_THROW(tools->run_tool("read_file", Json::object(), {.cancel = cancel}), CancelledError);
    // The handle is still set from the first run, so this call ends before sending. The counts
    // stay at the one row and one entry of that run.
    EXPECT_EQ(tool_results().size(), 1u);
    EXPECT_EQ(audit_entries().size(), 1u);
}

TEST_F(ToolRunnerTest, ExecutorWrapsRunTool) {
    write_policy(kOpenPolicy);
    auto tools = make_tools();
    auto executor = tools->executor();
    reply(200, R"({"success": true, "result": 1})");
    EXPECT_EQ(executor("read_file", Json::object(), nullptr), (Json{{"success", true}, {"result", 1}}));
    // The executor passes no confirmation and no approver, so a request that needs one comes back
    // as a held error and not as an exception. Its callers must check success.
    EXPECT_EQ(executor("execute_command", Json{{"command", "ls"}}, nullptr)["error"],
              "[REQUIRES CONFIRMATION] Action 'execute_command' needs confirmed=true");
}

}  // namespace
}  // namespace tovu
