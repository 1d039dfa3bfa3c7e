/*
 * Drives one chat flow against a scripted loopback service and checks what reaches the view, the
 * conversation store, the hot page and the wire. The rules that turn replies, errors and tool
 * results into text are checked on their own, without a service. For whole sends the fixture
 * builds an environment, an SDK, a recording view and a flow for each test. A test queues replies
 * by path, then calls _send or retry, and afterwards reads back what was shown, stored and
 * requested. Replies must be queued before the send that uses them and are handed out in that
 * order; an ask with nothing queued gets "plain answer".
 */
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "clients/tovu_workspace/chat_flow_fixture.hpp"
#include "clients/tovu_workspace/chat_flow.hpp"
#include "support/cancel_later.hpp"
#include "support/silent_listener.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/conversations.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"

namespace tovu {

// The flow's pure rules, reached from the tests only.
struct ChatFlowTestPeer {
    static std::string extract_answer_text(const Json& result) { return ChatFlow::_extract_answer_text(result); }
    static std::string meta_line(const Json& result) { return ChatFlow::_meta_line(result); }
    static std::string hot_summary(const std::string& answer) { return ChatFlow::_hot_summary(answer); }
};

}  // namespace tovu

namespace tovu {
namespace {

using Messages = std::vector<std::pair<std::string, std::string>>;

// Keeps what the flow tells its view, so that a test can compare it after the send. Chat text is
// joined into one string, the meta line is overwritten, and the other calls are listed or counted.
// Order is therefore visible within one kind of call, not between two kinds. The fields have no
// lock; the tests read them only after the send has returned.
struct RecordingView : ChatView {
    void append_chat(const std::string& text) override { chat += text; }
    void set_meta(const std::string& line) override { meta = line; }
    // Title and text are joined with a bar, so that one string comparison covers both.
    void warn(const std::string& title, const std::string& text) override { warnings.push_back(title + "|" + text); }
    void report_failure(const std::string& message) override { failures.push_back(message); }
    void conversations_changed() override { ++lists_refreshed; }
    void clear_input() override { ++inputs_cleared; }
    void progress(const std::string& step) override { steps.push_back(step); }
    void stopped() override { ++stops; }
    // Only the reason is kept; the second argument is dropped, so no test here can check it.
    void not_answered(const std::string& reason, const std::string&) override { reasons.push_back(reason); }

    std::string chat;
    // A starting value that no reply produces: it tells a line that was never set from one that
    // was set to empty text.
    std::string meta = "(unset)";
    std::vector<std::string> warnings;
    std::vector<std::string> failures;
    int lists_refreshed = 0;
    int inputs_cleared = 0;
    std::vector<std::string> steps;
    int stops = 0;
    std::vector<std::string> reasons;
};

// ---- the pure rules ---------------------------------------------------------------------------

struct AnswerCase {
    const char* name;
    // The answer text and the meta line are both made from a whole reply, so their two tables
    // share this row type.
    Json reply;
    std::string expected;
};

// A field is passed over when its value is empty in the loose sense, not only when it is absent:
// "", 0, false and null all fall through. So final_answer 0, answer false and response "r" give
// "r", while final_answer 42 gives "42". A reply with no usable field is shown whole as JSON,
// which keeps an error's detail readable.
TEST(ChatFlowRules, AnswerTextTakesTheFirstNonEmptyField) {
    // The members are expected back in this order and with a space after each colon and comma,
    // which dump() would not write.
    Json bare = {{"detail", "x"}, {"n", 1}, {"_http_status", 200}};
    const AnswerCase cases[] = {
        {"not a map", Json::array({1, "a"}), to_text(Json::array({1, "a"}))},
        {"final_answer first", {{"answer", "second"}, {"final_answer", "first"}}, "first"},
        {"empty final_answer falls through", {{"final_answer", ""}, {"answer", "ok"}}, "ok"},
        {"zero counts as empty", {{"final_answer", 0}, {"answer", false}, {"response", "r"}}, "r"},
        {"leader_answer last", {{"response", nullptr}, {"leader_answer", "lead"}}, "lead"},
        {"a number as text", {{"final_answer", 42}}, "42"},
        {"none: one-line JSON with the status", bare, "{\"detail\": \"x\", \"n\": 1, \"_http_status\": 200}"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatFlowTestPeer::extract_answer_text(c.reply), c.expected) << c.name;
}

// Two fields of 5000 two-byte letters make more than 10000 code points and more than 20000 bytes.
// The cut has to count code points: a cut at 8000 bytes would leave only about 4000 of them, and
// might split a letter, which the validity check would catch.
TEST(ChatFlowRules, AnswerJsonFallbackIsCutTo8000CodePoints) {
    std::string long_text;
    for (int i = 0; i < 5000; ++i) long_text += "ж";
    Json reply = {{"detail", long_text}, {"more", long_text}};
    std::string text = ChatFlowTestPeer::extract_answer_text(reply);
    EXPECT_EQ(utf8_length(text), 8000u);
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_TRUE(text.starts_with("{\"detail\": \"жж"));
}

// A missing round count reads as "?", but a missing specialist or credit count reads as the text
// of null. Zero credits must stay "0": unlike the answer text, this line does not treat zero as
// empty. A reply that is not a map gives an empty line.
TEST(ChatFlowRules, MetaLine) {
    // Taken from to_text and not spelled out, so the expected lines follow whatever text null is
    // given there.
    const std::string null_text = to_text(nullptr);
    const AnswerCase cases[] = {
        {"all members",
         {{"orchestration_meta", {{"rounds_executed", 3}}}, {"best_specialist_id", 7}, {"credits_remaining", 42}},
         "rounds_executed=3 specialist=7 | credits=42"},
        {"nothing", Json::object(), "rounds_executed=? specialist=" + null_text + " | credits=" + null_text},
        {"meta without rounds", {{"orchestration_meta", {{"x", 1}}}, {"credits_remaining", 0}},
         "rounds_executed=? specialist=" + null_text + " | credits=0"},
        {"text values", {{"orchestration_meta", {{"rounds_executed", "two"}}}, {"best_specialist_id", "s"}},
         "rounds_executed=two specialist=s | credits=" + null_text},
        {"not a map", "text", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatFlowTestPeer::meta_line(c.reply), c.expected) << c.name;
}

// The limit counts code points and leaves out the ellipsis. Exactly 1200 two-byte letters, 2400
// bytes, come back unchanged; 1500 code points come back as the first 1200 plus the ellipsis, 1201
// in all.
TEST(ChatFlowRules, HotSummaryKeeps1200CodePoints) {
    std::string exact;
    for (int i = 0; i < 1200; ++i) exact += "я";
    EXPECT_EQ(ChatFlowTestPeer::hot_summary(exact), exact);
    std::string longer = exact;
    for (int i = 0; i < 300; ++i) longer += "b";
    EXPECT_EQ(ChatFlowTestPeer::hot_summary(longer), exact + "\u2026");
}

// ---- one send against the loopback service ------------------------------------------------------

class ChatFlowSend : public ::testing::Test {
protected:
    // The choice has to be made here, because the environment is built with the fixture, before
    // SetUp creates the SDK that works in it.
    explicit ChatFlowSend(bool signed_in = true) : env_(signed_in) {}
    // Runs after the constructor, so the environment's files and services are in place when the
    // SDK starts. The flow needs the SDK first, and it gets the fixture's own view, which is the
    // object the tests look into.
    void SetUp() override {
        sdk_ = std::make_unique<TOVUClientSDK>();
        flow_ = std::make_unique<ChatFlow>(*sdk_, view_);
        sdk_->vault->init_global();
    }
    // Gives role and content pairs for the flow's current conversation, so it follows the flow
    // when a send creates or selects one.
    Messages stored() { return env_.messages(*sdk_, flow_->current_conversation()); }
    // A send that Stop, pressed from another thread after the delay, interrupts.
    SendOutcome send_stopped_after(const std::string& text, std::chrono::milliseconds delay) {
        // The helper must exist before _send is called, since _send blocks this thread until it
        // ends. It is declared after the handle and so is destroyed before it, once the outcome
        // has been computed.
        CancelHandle cancel = make_cancel_handle();
        test::CancelLater stop(cancel, delay);
        return flow_->_send(text, cancel);
    }

    // Members are destroyed from the bottom up: the flow goes before the SDK and the view it was
    // given, and the environment they all work in goes last.
    test::WorkspaceEnvironment env_;
    RecordingView view_;
    std::unique_ptr<TOVUClientSDK> sdk_;
    std::unique_ptr<ChatFlow> flow_;
};

// Text of nothing but spaces, tabs and line breaks leaves no trace: no request, no conversation,
// no line in the chat. The input is not cleared either, as nothing was sent.
TEST_F(ChatFlowSend, BlankRequestDoesNothing) {
    EXPECT_EQ(flow_->_send("  \t\n "), SendOutcome::Nothing);
    EXPECT_TRUE(env_.orvix.requests().empty());
    EXPECT_EQ(view_.chat, "");
    EXPECT_EQ(view_.inputs_cleared, 0);
    EXPECT_TRUE(sdk_->conversations->list_conversations().empty());
}

// Follows one send through all its outputs. The spaces around the request are trimmed once, before
// anything else, so the chat, the title, the stored message and the request body all hold "what
// now?".
TEST_F(ChatFlowSend, PlainAnswerIsShownStoredAndSummarised) {
    env_.orvix.enqueue("/api/orvix/ask",
                       test::WorkspaceEnvironment::json_reply({{"final_answer", "the answer"},
                                                               {"orchestration_meta", {{"rounds_executed", 2}}},
                                                               {"best_specialist_id", 5},
                                                               {"credits_remaining", 9}}));
    EXPECT_EQ(flow_->_send("  what now?  "), SendOutcome::Answered);

    EXPECT_EQ(view_.chat, "You: what now?\nTOVU: the answer\n\n");
    EXPECT_EQ(view_.meta, "rounds_executed=2 specialist=5 | credits=9");
    EXPECT_EQ(view_.inputs_cleared, 1);
    // The list of conversations changed because this send had to create one; a later send into the
    // same conversation does not refresh it again.
    EXPECT_EQ(view_.lists_refreshed, 1);
    EXPECT_TRUE(view_.failures.empty());

    Json conversations = sdk_->conversations->list_conversations();
    ASSERT_EQ(conversations.size(), 1u);
    EXPECT_EQ(conversations[0]["id"], flow_->current_conversation());
    EXPECT_EQ(conversations[0]["title"], "what now?");
    EXPECT_EQ(stored(), (Messages{{"user", "what now?"}, {"assistant", "the answer"}}));

    auto asks = env_.bodies("/api/orvix/ask");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0]["text"], "what now?");
    // The flow does not set this from the reply or the view: it is the number of rounds an
    // ordinary ask carries.
    EXPECT_EQ(asks[0]["num_rounds"], 3);
    EXPECT_EQ(asks[0]["conversation_id"], flow_->current_conversation());
    // The request is stored before the pack is built, so the digest ends with it.
    std::string digest = asks[0]["pc_context"]["recent_messages_text"];
    EXPECT_TRUE(digest.ends_with("user: what now?")) << digest;
    EXPECT_EQ(asks[0]["pc_context"]["version"], "tovu_context_pack_v1");
    // No project was chosen, so the pack holds an empty map here, not null and not a missing
    // member.
    EXPECT_EQ(asks[0]["pc_context"]["project_meta"], Json::object());
    // The reply suggested no actions, so the send must end without a single continue.
    EXPECT_TRUE(env_.orvix.requests_to("/api/orvix/continue").empty());

    EXPECT_NE(test::read_file(env_.hot_page()).find("the answer"), std::string::npos);
    // Stored turns read with the labels of live ones.
    EXPECT_EQ(flow_->chat_history_text(), "You: what now?\n\nTOVU: the answer\n\n");
}

// What the first send leaves behind has to reach the second: its conversation is used again, its
// answer comes back through the hot page, and both its messages stand in the digest before the new
// request. This works only because the first answer is stored and summarised before its send
// returns.
TEST_F(ChatFlowSend, SecondSendReusesTheConversationAndSendsTheProjectAndHotPage) {
    flow_->set_current_project("/some/project");
    ASSERT_EQ(flow_->_send("first"), SendOutcome::Answered);
    std::string conversation = flow_->current_conversation();
    ASSERT_EQ(flow_->_send("second"), SendOutcome::Answered);
    EXPECT_EQ(flow_->current_conversation(), conversation);
    EXPECT_EQ(view_.lists_refreshed, 1);
    auto asks = env_.bodies("/api/orvix/ask");
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[1]["pc_context"]["project_meta"], (Json{{"path", "/some/project"}}));
    EXPECT_NE(asks[1]["pc_context"]["vault_hot"].get<std::string>().find("plain answer"), std::string::npos);
    // The whole digest is compared, so a repeated message or a wrong order would show up here.
    EXPECT_EQ(asks[1]["pc_context"]["recent_messages_text"],
              "user: first\nassistant: plain answer\nuser: second");
}

// The sign-in check hands its token to the send's request: a token that changed between two
// sends (the user signed in again) must be the one the next send carries, never the old one.
TEST_F(ChatFlowSend, EachSendCarriesTheTokenStoredWhenItStarts) {
    ASSERT_EQ(flow_->_send("first"), SendOutcome::Answered);
    // Only the file changes and nothing tells the running SDK, so the second send has to look at
    // the stored token again instead of using one it remembers.
    test::write_file(env_.config.config() / "session.token", "renewed-token");
    ASSERT_EQ(flow_->_send("second"), SendOutcome::Answered);
    auto asks = env_.orvix.requests_to("/api/orvix/ask");
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0].header("Authorization"), "Bearer test-access-token");
    EXPECT_EQ(asks[1].header("Authorization"), "Bearer renewed-token");
}

// Checks that the cut is applied on the way to the page and not only in the rule. Of 1500 letters
// the page must hold a run of 1200 followed by the ellipsis; the search for 1201 in a row shows
// that the full text was not written as well.
TEST_F(ChatFlowSend, LongAnswerReachesTheHotPageCut) {
    std::string answer(1500, 'a');
    env_.orvix.enqueue("/api/orvix/ask", test::WorkspaceEnvironment::json_reply({{"final_answer", answer}}));
    ASSERT_EQ(flow_->_send("long"), SendOutcome::Answered);
    std::string page = test::read_file(env_.hot_page());
    EXPECT_NE(page.find(std::string(1200, 'a') + "\u2026"), std::string::npos);
    EXPECT_EQ(page.find(std::string(1201, 'a')), std::string::npos);
    EXPECT_EQ(stored().back().second, answer);  // the message keeps the whole answer
}

// A reply with an error status is no answer: nothing is stored for the assistant, the hot page and
// the meta line stay as they were, and no continue follows. The input is still cleared, because
// the service did receive the request; a send that gets no reply leaves it alone.
TEST_F(ChatFlowSend, ErrorStatusShowsOneLineAndStoresOnlyTheRequest) {
    Json reply = {{"detail", "Not authenticated"}};
    // The page may not exist yet. A missing page reads as empty text both before and after the
    // send, so one comparison also proves that the send did not create it.
    std::string hot_before = fs::exists(env_.hot_page()) ? test::read_file(env_.hot_page()) : "";
    env_.orvix.enqueue("/api/orvix/ask", test::WorkspaceEnvironment::json_reply(reply, 401));
    EXPECT_EQ(flow_->_send("hello"), SendOutcome::ApiError);
    // The status is added to the reply under _http_status after the service's own members, and the
    // chat line prints that extended map.
    Json expected = {{"detail", "Not authenticated"}, {"_http_status", 401}};
    EXPECT_EQ(view_.chat, "You: hello\n[API error 401] " + to_text(expected) + "\n\n");
    EXPECT_EQ(view_.meta, "(unset)");
    EXPECT_EQ(view_.inputs_cleared, 1);
    EXPECT_EQ(stored(), (Messages{{"user", "hello"}}));
    EXPECT_TRUE(env_.orvix.requests_to("/api/orvix/continue").empty());
    EXPECT_EQ(fs::exists(env_.hot_page()) ? test::read_file(env_.hot_page()) : "", hot_before);
    ASSERT_EQ(view_.reasons.size(), 1u);
    EXPECT_TRUE(view_.reasons[0].starts_with("Your session has ended")) << view_.reasons[0];

    // Once signed in again, Retry asks again without storing the request a second time.
    EXPECT_EQ(flow_->unanswered(), "hello");
    env_.orvix.enqueue("/api/orvix/ask", test::WorkspaceEnvironment::json_reply({{"final_answer", "hi"}}));
    EXPECT_EQ(flow_->retry(), SendOutcome::Answered);
    EXPECT_EQ(stored(), (Messages{{"user", "hello"}, {"assistant", "hi"}}));
}

// The answer after the tool rounds is the last continue's; the one in between is neither shown nor
// stored, and the hot cache takes the last.
TEST_F(ChatFlowSend, SuggestedActionsRunForTwoRoundsAndTheLastAnswerIsShownAndStoredOnce) {
    // The spaces around the tool name are there on purpose: the chat line and the execution
    // results must both hold the trimmed name.
    Json action = {{"tool", " read_file "}, {"parameters", {{"path", "README.md"}}}};
    env_.orvix.enqueue("/api/orvix/ask", test::WorkspaceEnvironment::json_reply(
                                             {{"final_answer", "first answer"}, {"suggested_actions", {action}}}));
    // This reply suggests an action again, which starts the second round. The next one suggests
    // none, and that ends the loop: two tool runs and two continues.
    env_.orvix.enqueue("/api/orvix/continue",
                       test::WorkspaceEnvironment::json_reply({{"final_answer", "round one answer"},
                                                               {"analysis", "not shown"},
                                                               {"suggested_actions", {action}}}));
    // The empty final_answer falls through to answer, the same rule as for an ask, so the text
    // shown and stored is "round two answer".
    env_.orvix.enqueue("/api/orvix/continue", test::WorkspaceEnvironment::json_reply(
                                                  {{"final_answer", ""}, {"answer", "round two answer"}, {"analysis", "all done"}}));
    EXPECT_EQ(flow_->_send("look around"), SendOutcome::Answered);

    const std::string ran = "Ran `read_file README.md`\n";
    EXPECT_EQ(view_.chat, "You: look around\nTOVU: first answer\n\n" + ran + ran +
                              "TOVU: round two answer\n\nContinue analysis:\nall done\n\n");
    EXPECT_EQ(stored(), (Messages{{"user", "look around"}, {"assistant", "first answer"}, {"assistant", "round two answer"}}));
    auto continues = env_.bodies("/api/orvix/continue");
    ASSERT_EQ(continues.size(), 2u);
    EXPECT_EQ(continues[0]["iteration"], 1);
    // Each continue carries the answer just before it. The second one sends "round one answer",
    // although that text was neither shown nor stored.
    EXPECT_EQ(continues[0]["previous_answer"], "first answer");
    EXPECT_EQ(continues[0]["execution_results"][0]["tool"], "read_file");
    EXPECT_EQ(continues[1]["iteration"], 2);
    EXPECT_EQ(continues[1]["previous_answer"], "round one answer");
    EXPECT_EQ(continues[1]["conversation_id"], flow_->current_conversation());
    // Every continue carries a pack built anew, which holds the first answer but no later one.
    EXPECT_TRUE(continues[1]["pc_context"]["recent_messages_text"].get<std::string>().ends_with(
        "assistant: first answer"));
    // The page is replaced, not added to: the first answer, which was stored and shown, is no
    // longer found in it.
    std::string page = test::read_file(env_.hot_page());
    EXPECT_NE(page.find("round two answer"), std::string::npos);
    EXPECT_EQ(page.find("first answer"), std::string::npos);
    EXPECT_EQ(page.find("round one answer"), std::string::npos);
}

// A last reply without any answer field must not be turned into JSON text as an ask's reply would
// be. No second assistant message is stored, and the hot page keeps the answer of the ask.
TEST_F(ChatFlowSend, ContinueWithoutAnAnswerLeavesTheFirstAnswerAlone) {
    Json action = {{"tool", "list_dir"}, {"parameters", Json::object()}};
    env_.orvix.enqueue("/api/orvix/ask", test::WorkspaceEnvironment::json_reply(
                                             {{"final_answer", "only answer"}, {"suggested_actions", {action}}}));
    env_.orvix.enqueue("/api/orvix/continue", test::WorkspaceEnvironment::json_reply({{"analysis", "nothing to add"}}));
    EXPECT_EQ(flow_->_send("go"), SendOutcome::Answered);
    EXPECT_EQ(stored(), (Messages{{"user", "go"}, {"assistant", "only answer"}}));
    EXPECT_NE(test::read_file(env_.hot_page()).find("only answer"), std::string::npos);
}

struct ToolLineCase {
    const char* name;
    Json parameters;
    Json result;
    // Tells whether there was somebody to ask. The same held action reads as denied by the user
    // when true, and as still needing confirmation when false.
    bool asked;
    std::string expected;
};

// The start of the error text picks the wording: a confirmation mark gives denied or not run, a
// policy mark gives refused with the mark removed, and other errors give failed with their first
// line only. A command stands alone in the line; other parameters follow the tool's name. A result
// that is not a map counts as a failure without a text.
TEST(ChatFlowRules, ToolStepsReadAsAPersonWouldSayThem) {
    const Json command = {{"command", "make test"}};
    const ToolLineCase cases[] = {
        {"ran", command, {{"success", true}, {"result", "ok"}}, true, "Ran `make test`"},
        {"denied", command, {{"success", false}, {"error", "[REQUIRES CONFIRMATION] Action 'execute_command' needs confirmed=true"}}, true,
         "You denied `make test`"},
        {"held with nobody to ask", command, {{"success", false}, {"error", "[REQUIRES CONFIRMATION] x"}}, false,
         "Not run: `make test` needs your confirmation"},
        {"policy", command, {{"success", false}, {"error", "[POLICY BLOCKED] Command matches a blocked pattern: rm -rf"}}, true,
         "Refused by your policy: Command matches a blocked pattern: rm -rf (`make test`)"},
        {"bridge failure, first line only", command, {{"success", false}, {"error", "bridge down\ntrace"}}, true,
         "`make test` failed: bridge down"},
        {"no error text", {{"path", "a.txt"}}, {{"success", false}}, true, "`execute_command a.txt` failed"},
        {"not a map", command, Json::array(), true, "`make test` failed"},
    };
    // The tool is execute_command in each row, which is why the row with a path expects that name
    // in front of "a.txt".
    for (const auto& c : cases) {
        EXPECT_EQ(ChatFlow::tool_step_line("execute_command", c.parameters, c.result, c.asked), c.expected) << c.name;
    }
}

// Blank lines before the first text are skipped and the line is trimmed. Sixty characters fit
// unchanged, more are cut, and a request without any text falls back to the fixed title.
TEST(ChatFlowRules, AConversationIsNamedAfterTheFirstLineOfItsFirstRequest) {
    // 63 characters, with a space as the 60th. The title is 59 letters and the ellipsis, so no
    // space is left hanging before the ellipsis.
    const std::string long_line = std::string(59, 'a') + " bcd";
    const std::pair<std::string, std::string> cases[] = {
        {"  Plan the release  \nwith details", "Plan the release"},
        {"\n\n   \nsecond line first", "second line first"},
        {long_line, std::string(59, 'a') + "\u2026"},
        {std::string(60, 'z'), std::string(60, 'z')},
        {"   ", "New Conversation"},
    };
    for (const auto& [request, title] : cases) EXPECT_EQ(ConversationManager::title_from_request(request), title) << request;
}

// A conversation that already exists but is still empty takes its title from the first request
// sent to it. The second request must not rename it, so the list is refreshed once over both
// sends.
TEST_F(ChatFlowSend, ARequestNamesTheEmptyConversationItIsSentTo) {
    const std::string empty = sdk_->conversations->new_conversation();
    flow_->set_current_conversation(empty);
    ASSERT_EQ(flow_->_send("Fix the login page\nIt fails on Safari"), SendOutcome::Answered);
    ASSERT_EQ(flow_->_send("and the footer"), SendOutcome::Answered);
    Json listed = sdk_->conversations->list_conversations();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "Fix the login page");
    EXPECT_EQ(view_.lists_refreshed, 1);
}

// The status picks the sentence and what to do next: 500 suggests Retry, 401 signing in again, and
// 429 and 400 have words of their own. The service's detail is kept in the text, but the internal
// _http_status member must not show up in it.
TEST(ChatFlowRules, ErrorStatusesAreExplainedInWords) {
    const Json detail = {{"detail", "internal error (scripted)"}, {"_http_status", 500}};
    std::string server = ChatFlow::api_error_reason(500, detail);
    EXPECT_TRUE(server.starts_with("The assistant ran into a problem on its side (HTTP 500). Press Retry")) << server;
    EXPECT_NE(server.find("internal error (scripted)"), std::string::npos);
    EXPECT_EQ(server.find("_http_status"), std::string::npos);
    std::string session = ChatFlow::api_error_reason(401, {{"detail", "Not authenticated"}});
    EXPECT_TRUE(session.starts_with("Your session has ended (HTTP 401). Sign in again")) << session;
    EXPECT_TRUE(ChatFlow::api_error_reason(429, Json::object()).starts_with("The assistant is busy (HTTP 429)"));
    EXPECT_TRUE(ChatFlow::api_error_reason(400, Json::object()).starts_with("The assistant refused the request (HTTP 400)"));
    // Here no reply arrived, so the kind of exception picks the words; a timeout reads differently
    // from a service that could not be reached.
    EXPECT_TRUE(ChatFlow::failure_reason(TimeoutError("x")).starts_with("The assistant did not answer in time"));
    EXPECT_TRUE(ChatFlow::failure_reason(TransportError("x")).starts_with("The assistant could not be reached"));
}

// Each wait is announced before it begins: the ask, then the tool, then the continue. The number
// after "of" is the limit on rounds, not the rounds expected. A step names both the tool and its
// argument, while the chat line for a command shows the command alone.
TEST_F(ChatFlowSend, EachStepWaitedOnIsReportedInOrder) {
    Json action = {{"tool", "execute_command"}, {"parameters", {{"command", "ls -l"}}}};
    env_.orvix.enqueue("/api/orvix/ask", test::WorkspaceEnvironment::json_reply(
                                             {{"final_answer", "a"}, {"suggested_actions", {action}}}));
    env_.orvix.enqueue("/api/orvix/continue", test::WorkspaceEnvironment::json_reply({{"final_answer", "b"}}));
    EXPECT_EQ(flow_->_send("steps"), SendOutcome::Answered);
    EXPECT_EQ(view_.steps, (std::vector<std::string>{"Waiting for the assistant...", "Round 1 of 5: execute_command ls -l",
                                                     "Round 1 of 5: Waiting for the assistant..."}));
}

TEST_F(ChatFlowSend, StopFromAnotherThreadEndsTheAskAndStoresNoAnswer) {
    using namespace std::chrono_literals;
    // The reply would come after four seconds and Stop after 0.3, so the two-second bound below
    // holds only if the wait itself is broken off.
    env_.orvix.enqueue("/api/orvix/ask", {.body = R"({"final_answer": "late"})", .delay = 4000ms});
    test::Stopwatch clock;
    EXPECT_EQ(send_stopped_after("wait", 300ms), SendOutcome::Stopped);
    EXPECT_LT(clock.seconds(), 2.0);
    EXPECT_EQ(view_.chat, "You: wait\n[stopped]\n\n");
    EXPECT_EQ(view_.stops, 1);
    EXPECT_TRUE(view_.failures.empty());
    EXPECT_EQ(stored(), (Messages{{"user", "wait"}}));
    // A stopped request is not offered for a retry, unlike one that failed.
    EXPECT_EQ(flow_->unanswered(), "");
}

TEST_F(ChatFlowSend, RetryAfterAFailureAsksAgainWithoutStoringTheRequestTwice) {
    // The service drops the connection without a reply, so the send fails; with an error status it
    // would be an API error instead.
    env_.orvix.enqueue("/api/orvix/ask", {.drop = true});
    EXPECT_EQ(flow_->_send("again"), SendOutcome::Failed);
    EXPECT_EQ(flow_->unanswered(), "again");
    env_.orvix.enqueue("/api/orvix/ask", test::WorkspaceEnvironment::json_reply({{"final_answer", "now"}}));
    EXPECT_EQ(flow_->retry(), SendOutcome::Answered);
    // The retry adds no second "You:" line: the one from the failed send is still in the chat and
    // the answer goes right below it.
    EXPECT_EQ(view_.chat, "You: again\nTOVU: now\n\n");
    EXPECT_EQ(stored(), (Messages{{"user", "again"}, {"assistant", "now"}}));
    EXPECT_EQ(flow_->unanswered(), "");
    // The answer cleared the kept request, so another retry has nothing to send.
    EXPECT_EQ(flow_->retry(), SendOutcome::Nothing);
    // The retried ask's pack already holds the request once, as its last line.
    std::string recent = env_.bodies("/api/orvix/ask").back()["pc_context"]["recent_messages_text"];
    EXPECT_TRUE(recent.ends_with("user: again")) << recent;
    // The first and the last match are at the same place, so the request stands in the digest
    // exactly once.
    EXPECT_EQ(recent.find("user: again"), recent.rfind("user: again"));
}

// The request is stored while it travels: one that could not be stored fails the send, shows
// nothing of the answer and is not kept for a retry, which would send it without storing it.
TEST_F(ChatFlowSend, ARequestThatCannotBeStoredFailsTheSendAndIsNotKeptForARetry) {
    // An ordinary send first, so that the database and the conversation exist before the trigger
    // is added, and the refused row is the only thing that goes wrong.
    ASSERT_EQ(flow_->_send("first"), SendOutcome::Answered);
    {
        // A second connection to the SDK's own database, closed at the end of this block, before
        // the next send. The trigger refuses only the row with this content, so the messages
        // stored earlier stay readable.
        SQLite::Database db(path_text(sdk_->store->db_path()), SQLite::OPEN_READWRITE);
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.content = 'lost?' "
                "BEGIN SELECT RAISE(ABORT, 'the disk refused the row'); END");
    }
    EXPECT_EQ(flow_->_send("lost?"), SendOutcome::Failed);
    EXPECT_EQ(flow_->unanswered(), "");
    EXPECT_EQ(view_.failures.size(), 1u);
    EXPECT_TRUE(view_.reasons.empty());
    // The request line was shown before storing failed, but the service's answer must not follow
    // it.
    EXPECT_EQ(view_.chat, "You: first\nTOVU: plain answer\n\nYou: lost?\n");
    EXPECT_EQ(stored(), (Messages{{"user", "first"}, {"assistant", "plain answer"}}));
    EXPECT_EQ(flow_->retry(), SendOutcome::Nothing);
}

// The heading is the same as after a continue, although no continue was sent: the analysis is
// taken from whichever reply ended the send.
TEST_F(ChatFlowSend, AnalysisOfTheAskReplyItselfIsShown) {
    env_.orvix.enqueue("/api/orvix/ask",
                       test::WorkspaceEnvironment::json_reply({{"answer", "a"}, {"analysis", "from the ask"}}));
    ASSERT_EQ(flow_->_send("q"), SendOutcome::Answered);
    EXPECT_EQ(view_.chat, "You: q\nTOVU: a\n\nContinue analysis:\nfrom the ask\n\n");
}

// With no reply at all, the view gets both the raw failure and a reason in words. The input is
// kept and the request stays stored, but the chat gets no closing line.
TEST_F(ChatFlowSend, UnreachableServiceEndsTheSendAfterTheRequestIsStored) {
    env_.orvix.stop();
    EXPECT_EQ(flow_->_send("anyone?"), SendOutcome::Failed);
    ASSERT_EQ(view_.failures.size(), 1u);
    ASSERT_EQ(view_.reasons.size(), 1u);
    EXPECT_TRUE(view_.reasons[0].starts_with("The assistant could not be reached")) << view_.reasons[0];
    EXPECT_EQ(view_.chat, "You: anyone?\n");
    EXPECT_EQ(view_.inputs_cleared, 0);
    EXPECT_EQ(stored(), (Messages{{"user", "anyone?"}}));
}

TEST_F(ChatFlowSend, FailedContinueKeepsTheStoredAnswer) {
    Json action = {{"tool", "list_dir"}, {"parameters", Json::object()}};
    env_.orvix.enqueue("/api/orvix/ask", test::WorkspaceEnvironment::json_reply(
                                             {{"final_answer", "shown"}, {"suggested_actions", {action}}}));
    // Valid JSON, but a list where a map is needed, so the continue fails even though the service
    // answered.
    env_.orvix.enqueue("/api/orvix/continue", test::ScriptedReply{.body = "[1, 2]"});
    EXPECT_EQ(flow_->_send("go"), SendOutcome::Failed);
    // The policy's refusal is a tool result, not a failure of the send: it is shown and the loop
    // still goes on to the continue. Only the broken reply ends the send, after the first answer
    // was stored.
    EXPECT_EQ(view_.chat, "You: go\nTOVU: shown\n\nRefused by your policy: Mode suggest_only blocks list_dir (`list_dir`)\n");
    EXPECT_EQ(view_.inputs_cleared, 0);
    EXPECT_EQ(stored(), (Messages{{"user", "go"}, {"assistant", "shown"}}));
}

// Says yes and remembers what it was asked.
class YesApprover final : public Approver {
public:
    // Records the tool together with the folder it would work in, so a test can check that the
    // project reached the question.
    bool approve(const ApprovalRequest& request) override {
        asked.push_back(request.tool + " " + request.working_folder);
        return true;
    }
    std::vector<std::string> asked;
};

// Two actions take different ways through the checks. The write outside the project is refused
// outright, without a question; the deletion inside it is held, approved and run. Both results go
// to the service in the order suggested.
TEST_F(ChatFlowSend, ActionsCarryTheConversationAndProjectAndHeldOnesGoToTheApprover) {
    fs::path project = env_.config.root() / "proj";
    fs::create_directories(project);
    // The permissions are switched on so that neither action is refused for lack of them; what is
    // left to decide is the project's border and the confirmation.
    test::write_file(env_.config.config() / "execution_policy.json",
                     R"({"mode": "developer", "permissions": {"write_files": true, "delete_files": true}})");
    Json outside = {{"tool", "write_file"}, {"parameters", {{"path", (env_.config.root() / "elsewhere.txt").string()}, {"content", "x"}}}};
    Json removal = {{"tool", "delete_file"}, {"parameters", {{"path", (project / "old.txt").string()}}}};
    env_.orvix.enqueue("/api/orvix/ask", test::WorkspaceEnvironment::json_reply(
                                             {{"final_answer", "on it"}, {"suggested_actions", {outside, removal}}}));
    env_.orvix.enqueue("/api/orvix/continue", test::WorkspaceEnvironment::json_reply({{"final_answer", "done"}}));
    // One reply is enough, because only the approved deletion gets as far as the bridge.
    env_.bridge.enqueue("/tool/run", test::WorkspaceEnvironment::json_reply({{"success", true}, {"result", "deleted"}}));
    YesApprover approver;
    flow_->set_approver(&approver);
    flow_->set_current_project(project.string());
    ASSERT_EQ(flow_->_send("tidy up"), SendOutcome::Answered);

    Json results = env_.bodies("/api/orvix/continue")[0]["execution_results"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[0]["error"].get<std::string>().find("Write outside project denied"), std::string::npos) << results;
    EXPECT_EQ(results[1]["success"], true);
    EXPECT_EQ(approver.asked, (std::vector<std::string>{"delete_file " + project.string()}));
    auto runs = env_.bridge.requests_to("/tool/run");
    ASSERT_EQ(runs.size(), 1u);

    // The refused write is recorded as well as the deletion, and both entries must name the
    // conversation and the project.
    Json entries = sdk_->tools->audit()->get_actions({});
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry["conversation_id"], flow_->current_conversation());
        // The project's id is worked out from the normalised path, so the test has to normalise it
        // in the same way.
        EXPECT_EQ(entry["project_id"], _uid_for_path(normal_path(project.string())));
    }
}

class ChatFlowSignedOut : public ChatFlowSend {
protected:
    // Gives the same fixture an environment without a sign-in.
    ChatFlowSignedOut() : ChatFlowSend(false) {}
};

// The sign-in check comes before anything is created or shown: no conversation, no chat line, no
// request. The input is kept, so the text is still there after signing in.
TEST_F(ChatFlowSignedOut, WarnsAndStoresNothing) {
    EXPECT_EQ(flow_->_send("hello"), SendOutcome::NotSignedIn);
    EXPECT_EQ(view_.warnings, (std::vector<std::string>{std::string(kNotSignedInTitle) + "|" + kNotSignedInText}));
    EXPECT_EQ(view_.inputs_cleared, 0);
    EXPECT_EQ(view_.chat, "");
    EXPECT_TRUE(flow_->current_conversation().empty());
    EXPECT_TRUE(sdk_->conversations->list_conversations().empty());
    EXPECT_TRUE(env_.orvix.requests().empty());
}

// The refresh of an expired token is one of the send's waits: Stop ends it long before the
// refresh's own time limit would.
TEST_F(ChatFlowSignedOut, StopEndsTheRefreshOfAnExpiredToken) {
    using namespace std::chrono_literals;
    // Takes the place of the service that renews tokens and gives no answer, so the send is still
    // waiting there when Stop comes.
    test::SilentListener refresh_service;
    // The expiry date is long past, so the send has to renew the token before it can ask;
    // server_url leads that renewal to the listener above.
    test::write_file(env_.config.config() / "auth_tokens.json",
                     Json{{"access_token", "old"}, {"refresh_token", "r"}, {"token_expires_at", "2000-01-01T00:00:00Z"},
                          {"server_url", refresh_service.url()}}.dump());
    test::Stopwatch clock;
    EXPECT_EQ(send_stopped_after("hello", 300ms), SendOutcome::Stopped);
    EXPECT_LT(clock.seconds(), 5.0);
    // A stopped renewal must not be taken for a missing sign-in, which would warn the user.
    EXPECT_TRUE(view_.warnings.empty());
    EXPECT_TRUE(env_.orvix.requests().empty());
}

}  // namespace
}  // namespace tovu
