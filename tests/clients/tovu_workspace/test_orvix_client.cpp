/*
 * Checks the loop that runs suggested actions and reports their results until a reply suggests no
 * more. The fixture joins a loopback service, an executor that records its calls, and the client
 * under test. Each round hands the actions to the executor, builds a new context pack and posts a
 * continue, whose reply decides on the next round. The tests then compare the recorded calls, the
 * bodies received by the service and the returned map with its execution history. Round limits,
 * error statuses, exceptions and cancelling are checked as the ways out of the loop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "clients/tovu_workspace/orvix_client.hpp"
#include "support/cancel_later.hpp"
#include "support/loopback_server.hpp"
#include "support/silent_listener.hpp"
#include "tovu_client_sdk/common/errors.hpp"

namespace tovu {
namespace {

using test::LoopbackServer;
using test::ScriptedReply;
using test::SilentListener;

constexpr const char* kContinue = "/api/orvix/continue";

ScriptedReply json_reply(const Json& body, int status = 200) {
    return {status, "application/json", body.dump()};
}

Json action(const std::string& tool) {
    return {{"tool", tool}, {"parameters", {{"path", "a.txt"}}}};
}

struct Call {
    std::string tool;
    Json parameters;
};

class MultiRound : public ::testing::Test {
protected:
    // The executor works on the fixture through this: it records the call, keeps the handle it was
    // given and returns whatever executor_reply holds at that moment, so a test can change the
    // reply between runs.
    MultiRound()
        : loop({.http = OrvixHttpClient({.server_url = server.url(), .token_getter = [] { return "tok"; }}),
                .tool_executor = [this](const std::string& tool, const Json& parameters, const CancelHandle& cancel) {
                    calls.push_back({tool, parameters});
                    seen_cancel = cancel;
                    // Cancels from inside the tool, so the loop meets the cancelled handle as soon
                    // as the executor returns.
                    if (cancel_in_tool) cancel->cancel();
                    return executor_reply;
                }}) {}

    // Runs the loop with a pack builder that counts its calls. The number in each pack shows which
    // round it was built for, and a count of zero shows that no round got that far.
    Json run(const Json& initial, int max_iterations = 5, CancelHandle cancel = nullptr) {
        return loop.multi_round({.original_query = "вопрос",
                                 .initial_answer = "first",
                                 .initial_result = initial,
                                 .conversation_id = std::nullopt,
                                 .build_pc_context = [this] { return Json{{"pack", ++packs_built}}; },
                                 .max_iterations = max_iterations,
                                 .cancel = std::move(cancel)});
    }

    // Gives the parsed continue bodies in the order they arrived; other paths are left out.
    std::vector<Json> continue_bodies() {
        std::vector<Json> out;
        for (const auto& r : server.requests_to(kContinue)) out.push_back(parse_json(r.body));
        return out;
    }

    LoopbackServer server;
    std::vector<Call> calls;
    Json executor_reply = Json{{"success", true}, {"result", "done"}};
    int packs_built = 0;
    bool cancel_in_tool = false;
    CancelHandle seen_cancel;
    // Declared last because its initialiser asks the server for its address: the server above must
    // already be built.
    OrvixClient loop;
};

// Without actions, or with a limit of zero rounds, nothing is run, built or sent. The result is
// the initial reply with an empty history added, and the map passed in must not gain that member.
TEST_F(MultiRound, NoActionsMeansNoRoundAndTheCallersMapStaysAsItWas) {
    for (const Json& initial : {Json{{"answer", "a"}}, Json{{"answer", "a"}, {"suggested_actions", Json::array()}}}) {
        Json result = run(initial);
        Json expected = initial;
        expected["_execution_history"] = Json::array();
        // Comparing the dumped text also checks the order of members: the history has to come
        // last.
        EXPECT_EQ(result.dump(), expected.dump());
        EXPECT_FALSE(initial.contains("_execution_history"));
    }
    Json with_actions = {{"suggested_actions", Json::array({action("t")})}};
    Json zero = run(with_actions, 0);
    EXPECT_EQ(zero["_execution_history"], Json::array());
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(packs_built, 0);
}

TEST_F(MultiRound, StopsAfterFiveContinuesWithoutRunningTheLastActions) {
    // Each reply suggests an action again, so only the limit on rounds can end the loop.
    server.set_default(kContinue, json_reply({{"answer", "again"}, {"suggested_actions", Json::array({action("t")})}}));
    Json initial = {{"answer", "first"}, {"suggested_actions", Json::array({action("t")})}};
    Json result = run(initial);

    auto bodies = continue_bodies();
    ASSERT_EQ(bodies.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bodies[i]["iteration"], i + 1);
        // The pack number rises with the iteration: one pack is built per continue and none is
        // used twice.
        EXPECT_EQ(bodies[i]["pc_context"], (Json{{"pack", i + 1}}));
        EXPECT_TRUE(bodies[i]["conversation_id"].is_null());
        EXPECT_EQ(bodies[i]["original_query"], "вопрос");
    }
    EXPECT_EQ(calls.size(), 5u);
    EXPECT_EQ(result["_execution_history"].size(), 5u);
    EXPECT_EQ(result["suggested_actions"].size(), 1u);  // left for the caller, not executed
    EXPECT_EQ(result["_http_status"], 200);
}

// The text and the number in the list are skipped without an entry. The remaining action gets its
// name trimmed, and its parameters, which are not a map, become an empty map for both the executor
// and the report.
TEST_F(MultiRound, SkipsEntriesThatAreNotMapsAndNormalisesToolAndParameters) {
    Json initial = {{"suggested_actions", Json::array({"read it", Json{{"tool", " read_file "}, {"parameters", "x"}}, 5})}};
    run(initial);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, "read_file");
    EXPECT_EQ(calls[0].parameters, Json::object());
    auto bodies = continue_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["execution_results"].dump(),
              R"([{"tool":"read_file","parameters":{},"success":true,"result":"done","output":"done","error":null}])");
}

// A value that is not empty starts a round even when no action can be taken from it: a list of
// other things, a plain text, or a map where a list belongs. The continue is still sent, with no
// results.
TEST_F(MultiRound, RoundWithoutUsableActionsStillContinues) {
    for (const Json& actions : {Json::array({"a", 1, nullptr}), Json("not a list"), Json{{"tool", "t"}}}) {
        server.clear_requests();
        run({{"suggested_actions", actions}});
        auto bodies = continue_bodies();
        ASSERT_EQ(bodies.size(), 1u) << actions.dump();
        EXPECT_EQ(bodies[0]["execution_results"], Json::array()) << actions.dump();
    }
    EXPECT_TRUE(calls.empty());
}

// Shows how the executor's map becomes an entry. Success is judged loosely, so "yes" and 1 count
// as true. Result and output are text, with maps written in single quotes. Without a result member
// the whole map becomes the result and the output is empty, while a null result reads "null" in
// both. The error is passed on unchanged, or is null when absent.
TEST_F(MultiRound, ExecutionEntriesFollowTheExecutorsMap) {
    struct Case {
        const char* name;
        Json out;
        std::string entry;
    };
    std::vector<Case> cases = {
        {"number result", {{"success", true}, {"result", 42}},
         R"({"tool":"t","parameters":{"path":"a.txt"},"success":true,"result":"42","output":"42","error":null})"},
        {"refusal", {{"success", false}, {"error", "[POLICY BLOCKED] nope"}},
         R"({"tool":"t","parameters":{"path":"a.txt"},"success":false,"result":"{'success': false, 'error': '[POLICY BLOCKED] nope'}","output":"","error":"[POLICY BLOCKED] nope"})"},
        {"null result, truthy text", {{"success", "yes"}, {"result", nullptr}, {"error", {{"code", 1}}}},
         R"({"tool":"t","parameters":{"path":"a.txt"},"success":true,"result":"null","output":"null","error":{"code":1}})"},
        {"map result", {{"success", 1}, {"result", {{"lines", Json::array({"а", "б"})}}}},
         R"({"tool":"t","parameters":{"path":"a.txt"},"success":true,"result":"{'lines': ['а', 'б']}","output":"{'lines': ['а', 'б']}","error":null})"},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        executor_reply = c.out;
        Json result = run({{"suggested_actions", Json::array({action("t")})}});
        // The same text is expected in the history and in the request, so the caller and the
        // service see the same entry.
        EXPECT_EQ(result["_execution_history"][0].dump(), c.entry) << c.name;
        auto bodies = continue_bodies();
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0]["execution_results"][0].dump(), c.entry) << c.name;
    }
}

// An empty or null answer does not replace the one before it. The first continue's reply has only
// empty fields, so "first" is sent again; the next gives "second" through answer; the third has a
// map as final_answer, which wins over answer and is sent as text.
TEST_F(MultiRound, PreviousAnswerAndHistoryCarryAcrossRounds) {
    Json two = Json::array({action("a"), action("b")});
    server.enqueue(kContinue, json_reply({{"final_answer", ""}, {"answer", ""}, {"suggested_actions", two}}));
    server.enqueue(kContinue, json_reply({{"final_answer", nullptr}, {"answer", "second"}, {"suggested_actions", Json::array({action("c")})}}));
    server.enqueue(kContinue, json_reply({{"final_answer", {{"k", 1}}}, {"answer", "ignored"}, {"suggested_actions", Json::array({action("d")})}}));
    server.enqueue(kContinue, json_reply({{"analysis", "all done"}}));

    Json result = run({{"suggested_actions", Json::array({action("x")})}});
    auto bodies = continue_bodies();
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(bodies[0]["previous_answer"], "first");
    EXPECT_EQ(bodies[1]["previous_answer"], "first");
    EXPECT_EQ(bodies[2]["previous_answer"], "second");
    EXPECT_EQ(bodies[3]["previous_answer"], "{'k': 1}");
    // Only the two actions of the current round are sent; the history returned at the end holds
    // all five.
    EXPECT_EQ(bodies[1]["execution_results"].size(), 2u);

    std::vector<std::string> tools;
    for (const auto& entry : result["_execution_history"]) tools.push_back(entry["tool"]);
    EXPECT_EQ(tools, (std::vector<std::string>{"x", "a", "b", "c", "d"}));
    EXPECT_EQ(result["analysis"], "all done");
    // The history is the last member of the returned map, after those of the final reply.
    EXPECT_EQ(result.back(), result["_execution_history"]);
}

// An error status ends the loop without an exception. The page, which is not JSON, comes back as
// the detail with its status, and the history still holds the action that had been run.
TEST_F(MultiRound, ErrorStatusEndsTheLoopWithThatReply) {
    server.enqueue(kContinue, {500, "text/html", "<h1>Ошибка</h1>"});
    Json result = run({{"suggested_actions", Json::array({action("t")})}});
    EXPECT_EQ(server.requests_to(kContinue).size(), 1u);
    EXPECT_EQ(result["detail"], "<h1>Ошибка</h1>");
    EXPECT_EQ(result["_http_status"], 500);
    EXPECT_EQ(result["_execution_history"].size(), 1u);
}

// Unlike an error status, these failures leave as exceptions, so the caller gets no result and no
// history.
TEST_F(MultiRound, ErrorsOfExecutorOrContinueLeaveAtOnce) {
    // Throws at the first action, so neither the second action nor the continue may follow; the
    // empty request list below shows it.
    OrvixClient failing({.http = loop.http(), .tool_executor = [](const std::string&, const Json&, const CancelHandle&) -> Json {
                             throw TransportError("bridge gone");
                         }});
    Json initial = {{"suggested_actions", Json::array({action("t"), action("u")})}};
    EXPECT_THROW(failing.multi_round({.original_query = "q", .initial_result = initial}), TransportError);
    EXPECT_TRUE(server.requests().empty());

    // A successful status with a list for a body: a reply must be a map, so this is a parse error
    // and not an answer.
    server.enqueue(kContinue, {200, "application/json", "[1]"});
    EXPECT_THROW(run(initial), ParseError);

    server.stop();
    EXPECT_THROW(run(initial), TransportError);
}

// The handle is looked at between the steps of a round. The first tool finishes its call, then the
// second action, the pack and the continue are all left out.
TEST_F(MultiRound, CancelDuringAToolStopsBeforeTheNextActionAndTheContinue) {
    server.set_default(kContinue, json_reply({{"answer", "again"}, {"suggested_actions", Json::array({action("t")})}}));
    cancel_in_tool = true;
    CancelHandle cancel = make_cancel_handle();
    EXPECT_THROW(run({{"suggested_actions", Json::array({action("t"), action("u")})}}, 5, cancel), CancelledError);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(seen_cancel, cancel);  // the executor got the loop's own handle
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(packs_built, 0);
}

// Here the cancel comes while the continue is waiting for a reply that the listener does not give,
// so it has to break the request itself; checks between the steps would come too late.
TEST_F(MultiRound, CancelFromAnotherThreadEndsAHungContinue) {
    SilentListener silent;
    OrvixClient hung({.http = OrvixHttpClient({.server_url = silent.url(), .token_getter = {}}),
                      .tool_executor = [](const std::string&, const Json&, const CancelHandle&) {
                          return Json{{"success", true}};
                      }});
    CancelHandle cancel = make_cancel_handle();
    test::Stopwatch watch;
    test::CancelLater stopper(cancel);
    EXPECT_THROW(hung.multi_round({.original_query = "q",
                                   .initial_result = {{"suggested_actions", Json::array({action("t")})}},
                                   .cancel = cancel}),
                 CancelledError);
    EXPECT_LT(watch.seconds(), 3.0);
}

// Single calls go straight to the HTTP client with their fields unchanged. The ask's body is
// compared as text, which also fixes the order of its members and the three rounds sent when none
// are given.
TEST_F(MultiRound, AskAndContinueForwardToTheClient) {
    loop.ask({.text = "привет", .conversation_id = "c1", .pc_context = Json{{"a", 1}}});
    loop.continue_turn({.original_query = "q", .previous_answer = std::nullopt, .conversation_id = "c1"});
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(parse_json(requests[0].body).dump(),
              R"({"text":"привет","num_rounds":3,"pc_context":{"a":1},"conversation_id":"c1"})");
    EXPECT_EQ(parse_json(requests[1].body)["conversation_id"], "c1");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace tovu
