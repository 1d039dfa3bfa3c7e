/*
 * Runs the built command line as a child process for `ask` and `devices`, then checks its exit
 * status, its two output streams and what it left in the store. A test queues service replies on
 * `env_.orvix`, calls `tovu_cli`, which waits for the child to end, and then opens a
 * `TOVUClientSDK` of its own to read what the child stored. Replies must be queued before that
 * call. The stored conversation also supplies the generated id, without which the expected
 * document cannot be built. Standard output is compared as text with that document, so indentation
 * and the last line feed count as well.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "clients/tovu_workspace/chat_flow_fixture.hpp"
#include "clients/tovu_workspace/chat_flow.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/process.hpp"

namespace tovu {
namespace {

// `args` is a copy, so putting the program's path in front leaves the caller's list alone.
ProcessResult tovu_cli(std::vector<std::string> args) {
    args.insert(args.begin(), TOVU_CLI_PATH);
    return run_process(args, {.timeout_seconds = 60});
}

// The one JSON map that `tovu ask` prints; the final answer is the first one unless named.
Json ask_map(const Json& id, const Json& answer, const Json& meta, const Json& analysis = nullptr,
             const Json& final_answer = "(the answer)") {
    // The default is a marker compared by value: with answer "first" and no fifth argument,
    // `final_answer` is "first" too; a null answer likewise gives a null one.
    return Json{{"conversation_id", id},
                {"answer", answer},
                {"meta", meta},
                {"analysis", analysis},
                {"final_answer", final_answer == "(the answer)" ? answer : final_answer}};
}

std::string ask_document(const Json& id, const Json& answer, const Json& meta, const Json& analysis = nullptr,
                         const Json& final_answer = "(the answer)") {
    return ask_map(id, answer, meta, analysis, final_answer).dump(2) + "\n";
}

// A failed request's document: the same members, then the failure's two.
std::string failed_ask_document(const Json& id, const std::string& message) {
    // Only the id is given, so `answer`, `meta`, `analysis` and, through the marker,
    // `final_answer` are all null.
    Json map = ask_map(id, nullptr, nullptr);
    map["status"] = "error";
    map["message"] = message;
    return map.dump(2) + "\n";
}

class AskCommand : public ::testing::Test {
protected:
    // GoogleTest builds the fixture without arguments, so the default gives a signed-in
    // environment; the derived fixture passes false.
    explicit AskCommand(bool signed_in = true) : env_(signed_in) {}
    test::WorkspaceEnvironment env_;
};

TEST_F(AskCommand, PrintsTheChatTheMetaLineAndTheConversation) {
    env_.orvix.enqueue("/api/orvix/ask", test::WorkspaceEnvironment::json_reply(
                                             {{"final_answer", "first"}, {"credits_remaining", 5},
                                              {"orchestration_meta", {{"rounds_executed", 1}}}, {"best_specialist_id", 2}}));
    // The spaces around the question are cut before it is used: the chat below reads `You: hi`.
    ProcessResult first = tovu_cli({"ask", "  hi  ", "--project", "/p"});
    ASSERT_EQ(first.exit_code, 0) << first.err;

    TOVUClientSDK sdk;
    Json conversations = sdk.conversations->list_conversations();
    ASSERT_EQ(conversations.size(), 1u);
    std::string id = conversations[0]["id"];
    EXPECT_EQ(first.out, ask_document(id, "first", "rounds_executed=1 specialist=2 | credits=5"));
    // The readable chat goes to standard error, which leaves standard output to the one JSON
    // document.
    EXPECT_EQ(first.err, "You: hi\nTOVU: first\n\nrounds_executed=1 specialist=2 | credits=5\n");
    EXPECT_EQ(env_.bodies("/api/orvix/ask")[0]["pc_context"]["project_meta"], (Json{{"path", "/p"}}));

    // The vault a request finds is read, not registered again: no further vault event is queued.
    auto vault_events = [&] {
        return sdk.store->connect()->execAndGet("SELECT COUNT(*) FROM sync_events WHERE entity_type = 'vault'").getInt();
    };
    const int registered = vault_events();
    EXPECT_EQ(registered, 1);
    ProcessResult second = tovu_cli({"ask", "again", "--conversation", id});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(vault_events(), registered);
    EXPECT_EQ(Json::parse(second.out)["conversation_id"], id);
    EXPECT_EQ(env_.bodies("/api/orvix/ask")[1]["conversation_id"], id);
    // Each request stores a question and an answer, so two requests in one conversation make four
    // messages.
    EXPECT_EQ(sdk.conversations->get_messages(id).size(), 4u);
}

TEST_F(AskCommand, TheAnswerAfterTheToolRoundsIsPrintedAndStored) {
    Json action = {{"tool", "list_dir"}, {"parameters", {{"path", "."}}}};
    env_.orvix.enqueue("/api/orvix/ask", test::WorkspaceEnvironment::json_reply(
                                             {{"final_answer", "looking"}, {"suggested_actions", {action}}}));
    env_.orvix.enqueue("/api/orvix/continue", test::WorkspaceEnvironment::json_reply(
                                                  {{"answer", "The tool step is done."}, {"analysis", "1 action"}}));
    ProcessResult result = tovu_cli({"ask", "look", "--approve", "never"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    TOVUClientSDK sdk;
    std::string id = sdk.conversations->list_conversations()[0]["id"];
    // The first reply carries no orchestration data, specialist or credits, hence `?` and `null`
    // in the meta line. `answer` keeps the first reply while `final_answer` takes the one from
    // `/api/orvix/continue`.
    EXPECT_EQ(result.out, ask_document(id, "looking", "rounds_executed=? specialist=null | credits=null", "1 action",
                                       "The tool step is done."));
    EXPECT_TRUE(result.err.starts_with("You: look\nTOVU: looking\n\nRefused by your policy: Mode suggest_only blocks list_dir (`list_dir .`)\nTOVU: The tool step is done.\n\n"
                                       "Continue analysis:\n1 action\n\n"))
        << result.err;
    Json messages = sdk.conversations->get_messages(id);
    // The question, the first answer and the answer after the tool step; the refused action adds
    // no message.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2]["content"], "The tool step is done.");
}

TEST_F(AskCommand, ErrorStatusExitsWithOne) {
    env_.orvix.enqueue("/api/orvix/ask", test::WorkspaceEnvironment::json_reply({{"detail", "boom"}}, 500));
    ProcessResult result = tovu_cli({"ask", "hi"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("You: hi\n[API error 500] ")) << result.err;
    TOVUClientSDK sdk;
    const std::string message = Json::parse(result.out).value("message", "");
    EXPECT_TRUE(message.starts_with("the assistant service at " + sdk.get_server_url() + " answered with an error: "));
    EXPECT_NE(message.find("boom"), std::string::npos) << message;
    // The conversation outlives the failed request, and its id is in the document. The message is
    // taken from the output itself, after the checks above have tested its start and its cause.
    EXPECT_EQ(result.out, failed_ask_document(sdk.conversations->list_conversations()[0]["id"], message));
    EXPECT_NE(result.err.find("\nerror: " + message + "\n"), std::string::npos) << result.err;
}

TEST_F(AskCommand, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
    EXPECT_EQ(tovu_cli({"ask", "   "}).exit_code, 2);
    // Checked before the next command runs, so it speaks for the blank question alone.
    EXPECT_FALSE(fs::exists(env_.config.config() / "data"));
    ProcessResult unknown = tovu_cli({"ask", "hi", "--conversation", "no-such-id"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("no-such-id"), std::string::npos);
    EXPECT_TRUE(env_.orvix.requests().empty());
}

class AskCommandSignedOut : public AskCommand {
protected:
    AskCommandSignedOut() : AskCommand(false) {}
};

// The shell user is told in English what to do and where the tokens go, not the window's warning.
TEST_F(AskCommandSignedOut, SaysHowToSignInAndNamesTheFolder) {
    ProcessResult result = tovu_cli({"ask", "hi"});
    EXPECT_EQ(result.exit_code, 1);
    const Json document = Json::parse(result.out);
    // Null here, whereas the failure with status 500 above names its stored conversation.
    EXPECT_EQ(document["conversation_id"], nullptr);
    EXPECT_EQ(document["status"], "error");
    const std::string folder = path_text(env_.config.config());
    const std::string message = document["message"];
    for (const std::string& part : {folder, std::string("sign-in application"), std::string("auth_tokens.json"),
                                    std::string("server_url")}) {
        EXPECT_NE(message.find(part), std::string::npos) << message;
    }
    EXPECT_NE(result.err.find("error: not signed in: no usable access token in " + folder), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(kNotSignedInText), std::string::npos) << result.err;
    EXPECT_TRUE(env_.orvix.requests().empty());
}

// ---- tovu devices ---------------------------------------------------------------------------

TEST_F(AskCommand, DevicesListsTheTableAndShowsDetailsAsTheDialogDoes) {
    std::string local;
    {
        // The block ends the SDK and its connection before the child process opens the same
        // database.
        TOVUClientSDK sdk;
        local = sdk.store->get_or_create_device_id();
        auto db = sdk.store->connect();
        // The row gives the second device one project, which is where its `projects_count` of 1
        // and the `- p1: /x` line come from; the local device has none.
        db->exec("INSERT INTO project_device_paths VALUES ('0-other', 'p1', '/x', '2024-01-01T00:00:00')");
    }
    ProcessResult list = tovu_cli({"devices"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    Json expected = Json::array({
        {{"device_id", "0-other"}, {"status", "unknown"}, {"projects_count", 1}, {"last_seen", "local"}},
        {{"device_id", local}, {"status", "synced"}, {"projects_count", 0}, {"last_seen", "local"}},
    });
    EXPECT_EQ(list.out, expected.dump(2) + "\n");

    ProcessResult show = tovu_cli({"devices", "show", "0-other"});
    ASSERT_EQ(show.exit_code, 0) << show.err;
    EXPECT_EQ(Json::parse(show.out), (Json{{"text", "Device: 0-other\n\nProjects:\n- p1: /x\n"}}));
}

}  // namespace
}  // namespace tovu
