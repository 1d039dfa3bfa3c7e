/*
 * Drives the HTTP client's two calls, ask and continue_turn, against a scripted loopback server
 * and checks both directions: the exact request that goes out, and the reply map or exception that
 * comes back. A test queues a reply for a path, makes the call that uses it up, then reads the
 * recorded requests in the order they arrived, so a reply has to be queued before its call. The
 * server belongs to the fixture, while each test builds its own client. The cancellation test
 * talks to a silent listener instead, because it needs a service that keeps a call waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/cancel_later.hpp"
#include "support/loopback_server.hpp"
#include "support/silent_listener.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/orvix_api.hpp"

namespace tovu {

// Sits in tovu itself and not in the unnamed namespace below, where it would be a distinct type
// private to this translation unit. It lets a test see the headers as the client builds them,
// before the transport touches them.
struct OrvixHttpClientTestPeer {
    static Json headers(const OrvixHttpClient& client) { return client._headers(); }
};

}  // namespace tovu

namespace tovu {
namespace {

using test::LoopbackServer;
using test::ScriptedReply;

// These serve both to queue replies and to look up requests, so they must equal the paths the
// client posts to, character for character.
constexpr const char* kAsk = "/api/orvix/ask";
constexpr const char* kContinue = "/api/orvix/continue";

class OrvixApi : public ::testing::Test {
protected:
    // The getter captures the token by copy, so it stays valid after the argument is gone.
    OrvixHttpClient client(const std::string& token = "tok") {
        return OrvixHttpClient({.server_url = server.url(), .token_getter = [token] { return token; }});
    }
    // The body exactly as sent, member order included.
    std::string sent_body(const char* path, size_t index = 0) {
        // The index counts requests to this path alone. Parsing and dumping again drops white
        // space between tokens, which is why the expected strings are compact. EXPECT_GT does not
        // end the function, so the size is tested again before indexing.
        auto requests = server.requests_to(path);
        EXPECT_GT(requests.size(), index);
        return requests.size() > index ? parse_json(requests[index].body).dump() : "";
    }
    // GoogleTest builds a new fixture for each test, so recorded requests and queued replies do
    // not carry over from one test to the next.
    LoopbackServer server;
};

TEST_F(OrvixApi, AskBodyKeepsOrderAndLeavesOutNullMembers) {
    struct Case {
        const char* name;
        std::string text;
        AskOptions options;
        std::string expected;
    };
    // An unset pc_context still goes out as {}, while an unset conversation_id or specialist_ids
    // leaves no member at all. The last row has z before a and 7 before 3, so any sorting on the
    // way would show.
    std::vector<Case> cases = {
        {"defaults", "hi", {}, R"({"text":"hi","num_rounds":3,"pc_context":{}})"},
        {"empty map context", "  Привет 😀  ", {.pc_context = Json::object()},
         R"({"text":"  Привет 😀  ","num_rounds":3,"pc_context":{}})"},
        {"everything", "q",
         {.pc_context = Json{{"z", 1}, {"a", 2}},
          .conversation_id = "c-1",
          .num_rounds = 2,
          .specialist_ids = std::vector<std::int64_t>{7, 3}},
         R"({"text":"q","num_rounds":2,"pc_context":{"z":1,"a":2},"conversation_id":"c-1","specialist_ids":[7,3]})"},
    };
    auto api = client();
    // Requests pile up over the loop, so the body of case i is request i on this path.
    for (size_t i = 0; i < cases.size(); ++i) {
        api.ask(cases[i].text, cases[i].options);
        EXPECT_EQ(sent_body(kAsk, i), cases[i].expected) << cases[i].name;
    }
}

// Unlike ask, an unset conversation_id is sent here as an explicit null, and the other members go
// out with their defaults.
TEST_F(OrvixApi, ContinueBodySendsEveryMemberWithNullConversation) {
    auto api = client();
    api.continue_turn({.original_query = "q"});
    EXPECT_EQ(sent_body(kContinue),
              R"({"original_query":"q","previous_answer":"","execution_results":[],"iteration":1,"pc_context":{},"conversation_id":null})");

    // The null error inside an entry must reach the service as null: execution results are passed
    // on whole, not stripped of null members.
    Json entry = {{"tool", "read_file"}, {"parameters", Json::object()}, {"success", true},
                  {"result", "42"}, {"output", "42"}, {"error", nullptr}};
    api.continue_turn({.original_query = "q",
                       .previous_answer = "prev",
                       .execution_results = Json::array({entry}),
                       .iteration = 4,
                       .pc_context = Json{{"version", "v"}},
                       .conversation_id = "c-9"});
    EXPECT_EQ(sent_body(kContinue, 1),
              R"({"original_query":"q","previous_answer":"prev","execution_results":[{"tool":"read_file","parameters":{},)"
              R"("success":true,"result":"42","output":"42","error":null}],"iteration":4,"pc_context":{"version":"v"},)"
              R"("conversation_id":"c-9"})");
}

TEST_F(OrvixApi, HeadersCarryBearerTokenFetchedAnewForEveryRequest) {
    int calls = 0;
    // The counter shows how often the getter runs: t1 then t2 means once per request. A cached
    // token would give t1 twice, and a second call within the first request would make the next
    // one t3.
    OrvixHttpClient api({.server_url = server.url(), .token_getter = [&calls] { return "t" + std::to_string(++calls); }});
    api.ask("a");
    api.continue_turn({.original_query = "a"});
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer t1");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer t2");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].method, "POST");
}

TEST_F(OrvixApi, EmptyTokenStillSendsAuthorization) {
    auto api = client("");
    // Checked on the built headers because the blank after Bearer may not survive the trip to the
    // server. A null getter must give the same header as an empty token.
    EXPECT_EQ(OrvixHttpClientTestPeer::headers(api).dump(), R"({"Authorization":"Bearer "})");
    OrvixHttpClient unset({.server_url = server.url(), .token_getter = nullptr});
    EXPECT_EQ(OrvixHttpClientTestPeer::headers(unset).dump(), R"({"Authorization":"Bearer "})");

    api.ask("a");
    auto requests = server.requests_to(kAsk);
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0].has_header("Authorization"));
    // The server trims the blank after the word; what matters is that nothing else follows it.
    EXPECT_EQ(requests[0].header("Authorization").rfind("Bearer", 0), 0u);
    // Seven is the six letters of Bearer plus at most one blank.
    EXPECT_LE(requests[0].header("Authorization").size(), 7u);
}

TEST_F(OrvixApi, TrailingSlashesLeaveExactlyOneBeforeApi) {
    for (const std::string suffix : {"", "/", "//"}) {
        // Without clearing, the second suffix would find four requests and the count of two below
        // would fail.
        server.clear_requests();
        OrvixHttpClient api({.server_url = server.url() + suffix, .token_getter = nullptr});
        EXPECT_EQ(api.server_url(), server.url());
        api.ask("a");
        api.continue_turn({.original_query = "a"});
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << suffix;
        EXPECT_EQ(requests[0].path, kAsk) << suffix;
        EXPECT_EQ(requests[1].path, kContinue) << suffix;
    }
}

TEST_F(OrvixApi, EveryStatusBecomesAReplyMap) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string expected;
    };
    // A body that is not JSON becomes the detail text when the status is an error. A body with its
    // own _http_status has the value overwritten in place: 1 turns into 200 and stays between x
    // and y.
    std::vector<Case> cases = {
        {"object", {200, "application/json", R"({"b":1,"a":[2]})"}, R"({"b":1,"a":[2],"_http_status":200})"},
        {"error object", {401, "application/json", R"({"detail":"no token"})"}, R"({"detail":"no token","_http_status":401})"},
        {"html page", {500, "text/html", "<html><body>Упало</body></html>"},
         R"({"detail":"<html><body>Упало</body></html>","_http_status":500})"},
        {"own status keeps its place", {200, "application/json", R"({"x":1,"_http_status":1,"y":2})"},
         R"({"x":1,"_http_status":200,"y":2})"},
        {"undecodable text", {502, "text/plain", "bad \xff byte"}, "{\"detail\":\"bad \xEF\xBF\xBD byte\",\"_http_status\":502}"},
    };
    auto api = client();
    for (auto& c : cases) {
        server.enqueue(kAsk, c.reply);
        EXPECT_EQ(api.ask("a").dump(), c.expected) << c.name;
    }
    server.enqueue(kContinue, {503, "text/plain", "busy"});
    EXPECT_EQ(api.continue_turn({.original_query = "a"}).dump(), R"({"detail":"busy","_http_status":503})");
}

// Whatever a portal, a proxy or a misconfigured server hands back in the service's place.
TEST_F(OrvixApi, OnlyAJsonObjectWithA2xxStatusIsAnAnswer) {
    // The length is given because the data holds zero bytes; built from the pointer alone, the
    // string would end after three bytes.
    const std::string gzip_object("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00\x43\xbf\xa6\xa3\x02\x00\x00\x00", 22);
    struct Case {
        const char* name;
        ScriptedReply reply;
    };
    // The first rows are valid JSON with status 200 and still refused, as they are not objects. A
    // compressed body is refused even with status 500, where plain text would have become a detail
    // map.
    const Case cases[] = {
        {"array", {200, "application/json", "[1,2]"}},
        {"text", {200, "application/json", "\"text\""}},
        {"number", {200, "application/json", "3"}},
        {"null", {200, "application/json", "null"}},
        {"html page", {200, "text/html", "<html><body>Sign in to the hotel network</body></html>"}},
        {"empty 204", {204, "", ""}},
        {"redirect", {.status = 302, .content_type = "text/html", .body = "<a href=\"/login\">moved</a>",
                      .headers = {{"Location", "/login"}}}},
        {"not modified", {304, "", ""}},
        {"gzip never asked for", {.status = 200, .content_type = "application/json", .body = gzip_object,
                                  .headers = {{"Content-Encoding", "gzip"}}}},
        {"gzip on an error", {.status = 500, .content_type = "application/json", .body = gzip_object,
                              .headers = {{"Content-Encoding", "gzip"}}}},
    };
    auto api = client();
    // Each call uses up one queued reply, so the same reply is queued again for the second call.
    for (const auto& c : cases) {
        server.enqueue(kAsk, c.reply);
        EXPECT_THROW(api.ask("a"), ParseError) << c.name;
        server.enqueue(kContinue, c.reply);
        EXPECT_THROW(api.continue_turn({.original_query = "a"}), ParseError) << c.name;
    }
    // An identity encoding is no compression.
    server.enqueue(kAsk, {.status = 200, .content_type = "application/json", .body = R"({"answer":"x"})",
                          .headers = {{"Content-Encoding", "identity"}}});
    EXPECT_EQ(api.ask("a").dump(), R"({"answer":"x","_http_status":200})");
}

TEST_F(OrvixApi, TransportFailuresPassThrough) {
    auto api = client();
    // The reply is held back for 1.5 s against a timeout of 0.3 s, so the timeout comes first by a
    // wide margin.
    server.enqueue(kAsk, {.delay = std::chrono::milliseconds(1500)});
    EXPECT_THROW(api.ask("a", {.timeout = 0.3}), TransportError);
    server.enqueue(kContinue, {.delay = std::chrono::milliseconds(1500)});
    EXPECT_THROW(api.continue_turn({.original_query = "a", .timeout = 0.3}), TransportError);

    // Stopping comes last, since the timeout checks above need a running server.
    server.stop();
    EXPECT_THROW(api.ask("a"), TransportError);
}

// Stop from a second thread: each call ends long before the silent service's wait would.
TEST_F(OrvixApi, CancelEndsAHungAskOrContinueWithTheCancelledError) {
    test::SilentListener silent;
    // The getter may refresh the token at the service, a wait of its own: it gets the same handle.
    CancelHandle getter_saw;
    // This getter takes the cancel handle, unlike the ones without parameters above. It writes to
    // getter_saw by reference, which is declared before the client and so outlives it.
    OrvixHttpClient api({.server_url = silent.url(), .token_getter = [&getter_saw](const CancelHandle& cancel) {
                             getter_saw = cancel;
                             return std::string();
                         }});
    for (bool ask : {true, false}) {
        SCOPED_TRACE(ask ? "ask" : "continue");
        // A new handle for each round, so that the continue round does not start with one already
        // cancelled.
        CancelHandle cancel = make_cancel_handle();
        test::Stopwatch watch;
        test::CancelLater stopper(cancel);
        if (ask) {
            EXPECT_THROW(api.ask("a", {.timeout = 60, .cancel = cancel}), CancelledError);
        } else {
            EXPECT_THROW(api.continue_turn({.original_query = "a", .timeout = 60, .cancel = cancel}), CancelledError);
        }
        // The timeout is 60 s, so an end within 3 s can only come from the cancellation.
        EXPECT_LT(watch.seconds(), 3.0);
        EXPECT_EQ(getter_saw, cancel);
    }
}

}  // namespace
}  // namespace tovu
