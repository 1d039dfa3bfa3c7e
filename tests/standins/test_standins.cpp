// The stand-ins on their own: tokens, replies, scripts, sync, the bridge's tools and root, the
// sign-in application, the request log, and bad requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "support/standin_process.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/http_client.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"

namespace tovu::test {
namespace {

// The reply body is parsed whatever the HTTP status was, because refusals carry a JSON detail that
// the tests read. The status is handed back only through the pointer, so a call that passes none
// judges the reply by its body alone.
Json post(const std::string& base, const std::string& path, const Json& body, HttpHeaders headers = {}, long* status = nullptr) {
    HttpResponse r = http_post_json(join_url(base, path), body, std::move(headers), 10);
    if (status) *status = r.status;
    return try_parse_json(r.body);
}

HttpHeaders bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Raw bytes to the port, closed without waiting for any reply.
void raw_send(int port, const std::string& bytes) {
    // The address is built by hand instead of going through the HTTP client, since the tests need
    // to send bytes that a well-behaved client would not produce.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // MSG_NOSIGNAL makes a send to a connection the peer has closed return an error. Without it
    // the default SIGPIPE would end the whole test process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
}

// Raw bytes to the port; the reply's first line ("" when the stand-in closed without one).
std::string raw_exchange(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char buf[512];
        // One recv is made, not a loop, since the callers compare just the status line at the very
        // start of the reply.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // With no line end in the reply, find gives npos and substr keeps the whole text. An empty
    // reply stays "", so a close or a timeout shows up as a mismatch in the caller.
    return reply.substr(0, reply.find("\r\n"));
}

// A connection on 127.0.0.1 to the port, with a receive limit; -1 when it cannot connect.
int connect_to(int port, int receive_limit_seconds = 10) {
    // The caller owns the returned descriptor and has to close it. On a failed connect it is
    // closed here, so -1 leaves nothing to release.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Once this limit passes, recv returns -1 with EAGAIN or EWOULDBLOCK.
    // HeadersTrickledPastTheLimitLoseTheConnection sets it to one second and uses it as its clock.
    timeval limit{receive_limit_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes the connection (or the receive limit passes).
std::string read_until_closed(int fd) {
    std::string all;
    char buf[4096];
    // The loop stops at 0, an orderly close, and at -1, an error or the receive limit. The result
    // does not tell these apart, so a test that must see a close needs a check of its own.
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
}

mode_t mode_of(const fs::path& file) {
    // Zeroed first, so a failed stat yields mode 0. That can never equal the 0600 the tests
    // expect, and a missing file therefore fails the check.
    struct stat st{};
    ::stat(file.c_str(), &st);
    // The mask drops the file type and the set-id bits, leaving the nine permission bits. A
    // regular file's 0100600 becomes 0600.
    return st.st_mode & 0777;
}

class OrvixStandin : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    // Port 0 lets the system pick a free port. The new process is built before the assignment
    // releases an old one, so a test that restarts calls server_.reset() first; otherwise two
    // processes would briefly share the log, and possibly the store.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"orvix", "--port", "0", "--log", path_text(log_)};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<StandinProcess>(args);
    }

    // expires_in goes into the body only when given, leaving the server's default lifetime in
    // force otherwise. A negative value yields a token that has already expired: -60 puts its end
    // a minute in the past.
    Json sign_in(const std::string& email = "ada@example.com", std::optional<long> expires_in = {}) {
        Json body{{"email", email}};
        if (expires_in) body["expires_in"] = *expires_in;
        return post(url(), "/auth/login", body);
    }

    std::string url() const { return server_->url(); }

    // The order of these members matters. log_ is built from dir_, and destruction runs backwards,
    // so the process object goes before the folder its files are in.
    TempDir dir_;
    fs::path log_ = dir_.path() / "orvix.jsonl";
    std::unique_ptr<StandinProcess> server_;
};

// Signs in twice with one address: the tokens must differ while the user id stays the same. Then
// one issued token is accepted, and a list of near misses is refused on the protected paths.
TEST_F(OrvixStandin, TokensAreFreshAndOnlyIssuedOnesAreAccepted) {
    Json first = sign_in();
    Json second = sign_in();
    // Stops the test early if sign-in failed, since the lines below take strings out of the reply
    // and would throw on a missing value.
    ASSERT_TRUE(first.is_object());
    std::string access = first["access_token"];
    EXPECT_NE(access, second["access_token"].get<std::string>());
    EXPECT_NE(first["refresh_token"], second["refresh_token"]);
    EXPECT_EQ(first["user_id"], second["user_id"]);
    EXPECT_EQ(first["user_email"], "ada@example.com");

    long status = 0;
    Json answer = post(url(), "/api/orvix/ask", {{"text", "hello there"}, {"num_rounds", 2}, {"pc_context", Json::object()}},
                       bearer(access), &status);
    EXPECT_EQ(status, 200);
    EXPECT_NE(answer["final_answer"].get<std::string>().find("hello there"), std::string::npos);
    EXPECT_EQ(answer["orchestration_meta"]["rounds_executed"], 2);
    EXPECT_TRUE(answer.contains("best_specialist_id"));
    EXPECT_TRUE(answer["credits_remaining"].is_number_integer());

    struct Case {
        const char* name;
        HttpHeaders headers;
    };
    // The refresh token is a real, issued one, so its refusal shows that the kind of token counts
    // and not just that the server knows it. The last case puts a valid access token under the
    // wrong scheme.
    const Case refused[] = {{"no header", {}},
                            {"empty token", {{"Authorization", "Bearer "}}},
                            {"unknown token", bearer("tvat_" + std::string(64, '0'))},
                            {"refresh token as access token", bearer(first["refresh_token"])},
                            {"other scheme", {{"Authorization", "Basic " + access}}}};
    // Five headers on four paths make twenty requests. One small body serves them all, because the
    // expected 401 hangs on the header and not on the fields a path would need. Both names go into
    // the message to identify the failing pair.
    for (const auto& c : refused) {
        for (const char* path : {"/api/orvix/ask", "/api/orvix/continue", "/api/sync/push", "/api/sync/pull"}) {
            Json reply = post(url(), path, {{"text", "x"}}, c.headers, &status);
            EXPECT_EQ(status, 401) << c.name << " " << path;
            EXPECT_TRUE(reply.is_object() && reply["detail"].is_string()) << c.name << " " << path;
        }
    }

    // This token was properly issued, so it gets a message of its own. A client can tell from the
    // detail that refreshing is worth trying.
    Json expired = sign_in("ada@example.com", -60);
    Json reply = post(url(), "/api/orvix/ask", {{"text", "x"}}, bearer(expired["access_token"]), &status);
    EXPECT_EQ(status, 401);
    EXPECT_EQ(reply["detail"], "Token expired");
}

TEST_F(OrvixStandin, RefreshTokensWorkOnce) {
    Json pair = sign_in();
    long status = 0;
    // Uses the HTTP call directly because post gives back only the parsed body, and the
    // Content-Type header is checked here too.
    HttpResponse raw = http_post_json(join_url(url(), "/auth/refresh"), {{"refresh_token", pair["refresh_token"]}}, {}, 10);
    ASSERT_EQ(raw.status, 200);
    // rfind with position 0 is a prefix test, so a suffix such as a charset after the media type
    // is still accepted.
    EXPECT_EQ(raw.header("Content-Type").rfind("application/json", 0), 0u);
    Json fresh = parse_json(raw.body);
    EXPECT_NE(fresh["access_token"], pair["access_token"]);
    EXPECT_NE(fresh["refresh_token"], pair["refresh_token"]);
    EXPECT_TRUE(fresh["token_expires_at"].is_string());
    post(url(), "/api/orvix/ask", {{"text", "x"}}, bearer(fresh["access_token"]), &status);
    EXPECT_EQ(status, 200);

    // Three ways to fail: the token already spent above, one that was never issued, and an access
    // token in the refresh field. The first is what proves single use, so it has to come after the
    // successful refresh.
    for (const Json& body : {Json{{"refresh_token", pair["refresh_token"]}}, Json{{"refresh_token", "tvrt_unknown"}},
                             Json{{"refresh_token", pair["access_token"]}}}) {
        Json reply = post(url(), "/auth/refresh", body, {}, &status);
        EXPECT_EQ(status, 401) << body.dump();
        EXPECT_TRUE(reply["detail"].is_string());
    }
}

TEST_F(OrvixStandin, ContinueSummarisesTheExecutionResults) {
    std::string access = sign_in()["access_token"];
    // One success and one failure, which should give "1 succeeded, 1 failed". The summary line
    // quotes "alpha" for the success and the error text for the failure; the failed entry's own
    // result text is not what is looked for.
    Json results = Json::array(
        {{{"tool", "read_file"}, {"parameters", {{"path", "a.txt"}}}, {"success", true}, {"result", "alpha"}, {"output", "alpha"}, {"error", nullptr}},
         {{"tool", "write_file"}, {"parameters", Json::object()}, {"success", false}, {"result", "{'success': False}"}, {"output", ""},
          {"error", "[POLICY BLOCKED] Mode suggest_only blocks write_file"}}});
    long status = 0;
    Json reply = post(url(), "/api/orvix/continue",
                      {{"original_query", "fix it"}, {"previous_answer", ""}, {"execution_results", results}, {"iteration", 2},
                       {"pc_context", Json::object()}, {"conversation_id", nullptr}},
                      bearer(access), &status);
    ASSERT_EQ(status, 200);
    std::string analysis = reply["analysis"];
    EXPECT_NE(analysis.find("iteration 2"), std::string::npos) << analysis;
    EXPECT_NE(analysis.find("1 succeeded, 1 failed"), std::string::npos) << analysis;
    EXPECT_NE(analysis.find("read_file: succeeded: alpha"), std::string::npos) << analysis;
    EXPECT_NE(analysis.find("write_file: failed: [POLICY BLOCKED]"), std::string::npos) << analysis;
    EXPECT_NE(reply["final_answer"].get<std::string>().find("fix it"), std::string::npos);

    // An entry of the wrong shape is refused rather than summarised.
    results[0]["success"] = "yes";
    // The same call is valid but for the success field, now the text "yes" where a boolean
    // belongs, so the 422 can be traced to that entry's type.
    post(url(), "/api/orvix/continue", {{"original_query", "q"}, {"execution_results", results}, {"iteration", 1}}, bearer(access), &status);
    EXPECT_EQ(status, 422);
}

TEST_F(OrvixStandin, ScriptRulesDecideTheReplies) {
    // The rules cover the forms a scripted reply can take: merge adds fields to the ordinary
    // reply, body replaces it with other JSON, and body_text sends raw text with its own content
    // type. The texts asked below each contain the trigger of at most one ask rule, so the outcome
    // does not hang on rule order.
    Json script{{"rules",
                 Json::array({{{"endpoint", "ask"}, {"text_contains", "files"},
                               {"merge", {{"suggested_actions", Json::array({{{"tool", "list_directory"}, {"parameters", Json::object()}}})}}}},
                              {{"endpoint", "ask"}, {"text_contains", "crash"}, {"status", 500}, {"body_text", "<html>boom</html>"},
                               {"content_type", "text/html"}},
                              {{"endpoint", "ask"}, {"text_contains", "list"}, {"body", Json::array({1, 2})}},
                              {{"endpoint", "ask"}, {"text_contains", "once"}, {"times", 1}, {"status", 429}, {"body", {{"detail", "slow down"}}}},
                              {{"endpoint", "continue"}, {"iteration", 2}, {"merge", {{"analysis", "second round"}}}}})}};
    fs::path file = dir_.path() / "script.json";
    write_file(file, script.dump());
    // The process from SetUp runs without a script, so it is dropped and a second one started with
    // the file. The sign-in comes after the restart, so the token is issued by the process that
    // will check it.
    server_.reset();
    start({"--script", path_text(file)});
    std::string access = sign_in()["access_token"];

    // Hands back the raw response, because some scripted bodies are not JSON and the tests also
    // look at status and content type.
    auto ask = [&](const std::string& text) {
        return http_post_json(join_url(url(), "/api/orvix/ask"), {{"text", text}}, bearer(access), 10);
    };
    HttpResponse r = ask("show the files");
    EXPECT_EQ(r.status, 200);
    Json reply = parse_json(r.body);
    EXPECT_EQ(reply["suggested_actions"][0]["tool"], "list_directory");
    // The ordinary answer is still there beside the merged suggested_actions, which shows that
    // merge leaves the other fields alone.
    EXPECT_NE(reply["final_answer"].get<std::string>().find("show the files"), std::string::npos);

    r = ask("crash now");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "<html>boom</html>");
    EXPECT_EQ(r.header("Content-Type").rfind("text/html", 0), 0u);

    r = ask("a list please");
    EXPECT_EQ(r.body, "[1,2]");

    // The rule has times 1: the first "once" gets the 429, and the second finds the rule spent and
    // falls through to the ordinary 200. Swapping or repeating these calls changes what they see.
    EXPECT_EQ(ask("once").status, 429);
    EXPECT_EQ(ask("once").status, 200);  // used up
    EXPECT_EQ(ask("plain").status, 200);

    // The query "files" would trigger the first rule if that were not limited to the ask endpoint.
    // Here only the iteration number decides: 2 gets the scripted analysis, 1 the ordinary one.
    auto cont = [&](int iteration) {
        return parse_json(http_post_json(join_url(url(), "/api/orvix/continue"),
                                         {{"original_query", "files"}, {"previous_answer", ""}, {"execution_results", Json::array()},
                                          {"iteration", iteration}, {"pc_context", Json::object()}, {"conversation_id", nullptr}},
                                         bearer(access), 10)
                              .body);
    };
    EXPECT_EQ(cont(2)["analysis"], "second round");
    EXPECT_NE(cont(1)["analysis"], "second round");
}

TEST_F(OrvixStandin, BrokenScriptStopsTheStart) {
    fs::path file = dir_.path() / "bad.json";
    write_file(file, R"({"rules": [{"status": "two hundred"}]})");
    // Run directly rather than through StandinProcess, since this process is expected to exit
    // instead of serving. The timeout bounds the wait if it starts after all.
    ProcessResult r = run_process({STANDIN_BIN, "orvix", "--port", "0", "--script", path_text(file)}, {.timeout_seconds = 20});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("'status' must be an integer"), std::string::npos) << r.err;
}

// Builds a push event with every field filled, so tests vary only the id and the device. The
// entity id follows from the event id: "e1" gives "v-e1".
Json event(const std::string& id, const std::string& device) {
    return {{"event_id", id},          {"event_type", "upsert"},     {"entity_type", "vault"}, {"entity_id", "v-" + id},
            {"entity_version", 1},     {"payload_json", "{}"},       {"source_device_id", device}, {"parent_event_id", nullptr}};
}

// A client that pushes event after event keeps its connection: every push is answered over it,
// however many come.
TEST_F(OrvixStandin, PushesOneAfterAnotherShareOneConnection) {
    const std::string ada = sign_in()["access_token"];
    const int fd = connect_to(std::stoi(url().substr(url().rfind(':') + 1)));
    ASSERT_GE(fd, 0);
    // The ids run from k0 to k19 and never repeat. A repeated id would be counted as a duplicate,
    // and accepted would be 0 instead of 1.
    for (int i = 0; i < 20; ++i) {
        const std::string body =
            Json{{"device_id", "dev-a"}, {"events", Json::array({event("k" + std::to_string(i), "dev-a")})}}.dump();
        // Written by hand so that no client library can quietly reconnect. HTTP/1.1 keeps the
        // connection open unless told otherwise, and Content-Length lets the server find the end
        // of the body without a close.
        const std::string request = "POST /api/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ada +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size())) << i;
        std::string reply;
        char buf[4096];
        auto receive = [&] {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
            return n > 0;
        };
        std::size_t head = std::string::npos;
        // The search runs before each read, so nothing more is read once the blank line has
        // arrived. If the server closes first, receive returns false and head stays npos, which
        // the next check reports.
        while ((head = reply.find("\r\n\r\n")) == std::string::npos && receive()) {
        }
        ASSERT_NE(head, std::string::npos) << "the connection closed before reply " << i;
        const std::size_t length_at = reply.find("Content-Length: ");
        ASSERT_NE(length_at, std::string::npos) << reply;
        // 16 is the length of "Content-Length: ", so the number starts there, and stoul stops at
        // the carriage return after it.
        const std::size_t length = std::stoul(reply.substr(length_at + 16));
        // The reply is complete at headers, four bytes of blank line, and body: with head at 100
        // and a length of 30, that is 134 bytes. Reading until the close would wait for the
        // receive limit instead, as the connection stays open.
        while (reply.size() < head + 4 + length && receive()) {
        }
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << i << ": " << reply;
        EXPECT_EQ(Json::parse(reply.substr(head + 4, length))["accepted"], 1) << i;
    }
    ::close(fd);
}

// Follows events through a store file. They belong to the signed-in user, are handed to that
// user's other devices but not back to the one that sent them, and survive a restart.
TEST_F(OrvixStandin, SyncKeepsEventsPerUserAndHandsThemToOtherDevices) {
    fs::path store = dir_.path() / "sync.db";
    server_.reset();
    start({"--store", path_text(store)});
    std::string ada = sign_in("ada@example.com")["access_token"];
    std::string bob = sign_in("bob@example.com")["access_token"];

    Json pushed = post(url(), "/api/sync/push", {{"device_id", "dev-a"}, {"events", Json::array({event("e1", "dev-a"), event("e2", "dev-a")})}}, bearer(ada));
    EXPECT_EQ(pushed["accepted"], 2);
    // The same event id comes again from another device of the same user. It is counted as a
    // duplicate instead of failing the push, so a client may repeat a push without storing an
    // event twice.
    pushed = post(url(), "/api/sync/push", {{"device_id", "dev-b"}, {"events", Json::array({event("e1", "dev-a")})}}, bearer(ada));
    EXPECT_EQ(pushed["accepted"], 0);
    EXPECT_EQ(pushed["duplicates"], 1);

    // The two empty pulls have different causes: dev-a gets nothing because the events came from
    // it, and bob gets nothing because they belong to ada.
    EXPECT_TRUE(post(url(), "/api/sync/pull", {{"device_id", "dev-a"}}, bearer(ada))["events"].empty());
    EXPECT_TRUE(post(url(), "/api/sync/pull", {{"device_id", "dev-b"}}, bearer(bob))["events"].empty());
    Json events = post(url(), "/api/sync/pull", {{"device_id", "dev-b"}}, bearer(ada))["events"];
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event_id"], "e1");
    EXPECT_EQ(events[0]["payload_json"], "{}");
    EXPECT_EQ(events[0]["parent_event_id"], nullptr);
    // since_event_id takes the store's own id field, an integer, not the text event_id. The pull
    // starts strictly after it: with e1's id given, only e2 comes back.
    Json after = post(url(), "/api/sync/pull", {{"device_id", "dev-b"}, {"since_event_id", events[0]["id"]}}, bearer(ada))["events"];
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["event_id"], "e2");

    // The store file outlives the process; the user id follows the address.
    server_.reset();
    start({"--store", path_text(store)});
    ada = sign_in("ada@example.com")["access_token"];
    // dev-c has pushed nothing, so both events stored before the restart are due to it.
    EXPECT_EQ(post(url(), "/api/sync/pull", {{"device_id", "dev-c"}}, bearer(ada))["events"].size(), 2u);

    // Texts that look like SQL are stored as data.
    Json odd = event("x'); DROP TABLE pushed_events; --", "dev-a");
    post(url(), "/api/sync/push", {{"device_id", "dev-a"}, {"events", Json::array({odd})}}, bearer(ada));
    // Two earlier events and the odd one make three. Had the text run as SQL, the table and the
    // earlier events would be gone.
    EXPECT_EQ(post(url(), "/api/sync/pull", {{"device_id", "dev-c"}}, bearer(ada))["events"].size(), 3u);
}

// Puts tokens in the three places they can turn up in a request: a header, free text and a named
// field. It then checks both that the log holds no secret part and that the rest of each request
// is still readable.
TEST_F(OrvixStandin, LogMasksEveryTokenAndKeepsTheWireForm) {
    Json pair = sign_in();
    std::string access = pair["access_token"], refresh = pair["refresh_token"];
    post(url(), "/api/orvix/ask", {{"text", "my token is " + access}, {"pc_context", Json::object()}}, bearer(access));
    post(url(), "/auth/refresh", {{"refresh_token", refresh}});
    std::string text = read_file(log_);
    // The first five characters, "tvat_" or "tvrt_", are cut off before searching. The mask keeps
    // the prefix in free text, so it is the part after it that must not appear anywhere in the
    // log.
    EXPECT_EQ(text.find(access.substr(5)), std::string::npos);
    EXPECT_EQ(text.find(refresh.substr(5)), std::string::npos);
    EXPECT_EQ(mode_of(log_), 0600u);

    auto asks = logged(log_, "/api/orvix/ask");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0]["method"], "POST");
    EXPECT_EQ(asks[0]["headers"]["Authorization"], "Bearer ***");
    EXPECT_EQ(asks[0]["headers"]["Content-Type"], "application/json");
    // Inside free text just the token is masked and its prefix stays, so a reader can see which
    // kind it was. A field that is itself a token, like refresh_token below, becomes "***" as a
    // whole.
    EXPECT_EQ(asks[0]["body"]["text"], "my token is tvat_***");
    EXPECT_EQ(asks[0]["body"]["pc_context"], Json::object());
    auto refreshes = logged(log_, "/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0]["body"]["refresh_token"], "***");
}

// One request that must be refused: the name appears in failure messages, and the body is plain
// text so that it can be malformed JSON.
struct BadRequest {
    const char* name;
    const char* path;
    std::string body;
    long status;
};

// Every refusal has a 4xx status and a JSON detail, and the stand-in goes on answering.
void expect_refusals(const std::string& url, const HttpHeaders& headers, const std::vector<BadRequest>& cases) {
    for (const auto& c : cases) {
        HttpHeaders h = headers;
        h.emplace_back("Content-Type", "application/json");
        HttpResponse r = http_request({.method = "POST", .url = join_url(url, c.path), .headers = h, .body = c.body, .timeout_seconds = 20});
        EXPECT_EQ(r.status, c.status) << c.name;
        Json reply = try_parse_json(r.body);
        EXPECT_TRUE(reply.is_object() && reply["detail"].is_string()) << c.name << ": " << r.body;
    }
}

TEST_F(OrvixStandin, BadRequestsGetDetailAndNeverStopIt) {
    std::string access = sign_in()["access_token"];
    // A hundred thousand opening brackets. A parser that recursed once per level without a limit
    // could run out of stack, so the expected outcome is a 400 and a process that still answers.
    std::string deep(100000, '[');
    // The expected status tells how far a request got: 400 when the body cannot be parsed, 422
    // when it parses but has the wrong shape, 404 for an unknown path and 413 for size. The last
    // body is 16777217 bytes, one more than 16 MiB.
    expect_refusals(url(), bearer(access),
                    {{"not JSON", "/api/orvix/ask", "garbage{", 400},
                     {"empty body", "/api/orvix/ask", "", 400},
                     {"too deep", "/api/orvix/ask", deep, 400},
                     {"array body", "/api/orvix/ask", "[1]", 422},
                     {"text missing", "/api/orvix/ask", "{}", 422},
                     {"text a number", "/api/orvix/ask", R"({"text": 5})", 422},
                     {"num_rounds a text", "/api/orvix/ask", R"({"text": "a", "num_rounds": "3"})", 422},
                     {"specialists not integers", "/api/orvix/ask", R"({"text": "a", "specialist_ids": ["x"]})", 422},
                     {"results not a list", "/api/orvix/continue", R"({"original_query": "q", "execution_results": {}, "iteration": 1})", 422},
                     {"event not an object", "/api/sync/push", R"({"device_id": "d", "events": [1]})", 422},
                     {"version a text", "/api/sync/push", R"({"device_id": "d", "events": [{"event_id": null, "event_type": "upsert", "entity_type": "v", "entity_id": "1", "entity_version": "1", "payload_json": "{}", "source_device_id": "d", "parent_event_id": null}]})", 422},
                     {"since a text", "/api/sync/pull", R"({"device_id": "d", "since_event_id": "4"})", 422},
                     {"email missing", "/auth/login", "{}", 422},
                     {"email not an address", "/auth/login", R"({"email": "nobody"})", 422},
                     {"refresh token a number", "/auth/refresh", R"({"refresh_token": 7})", 422},
                     {"unknown path", "/api/nothing", "{}", 404},
                     {"too large", "/api/orvix/ask", std::string(16 * 1024 * 1024 + 1, ' '), 413}});
    EXPECT_EQ(raw_exchange(server_->port(), "\x01\x02 not http at all\r\n\r\n"), "HTTP/1.1 400 Bad Request");
    // The same limits as the bridge: a foreign Host and a huge announced length are refused at once.
    EXPECT_EQ(raw_exchange(server_->port(), "POST /auth/refresh HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2\r\n\r\n{}"),
              "HTTP/1.1 403 Forbidden");
    // Only the headers are sent, with no body behind them, so the 413 must follow from the
    // announced length.
    EXPECT_EQ(raw_exchange(server_->port(), "POST /api/orvix/ask HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n"),
              "HTTP/1.1 413 Payload Too Large");
    // Twenty nines exceed the largest unsigned 64-bit value, 18446744073709551615, so the length
    // cannot be held in such an integer. The reply is not read; the ask that follows shows whether
    // the process survived.
    raw_send(server_->port(), "POST /api/orvix/ask HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n");
    long status = 0;
    post(url(), "/api/orvix/ask", {{"text", "still there?"}}, bearer(access), &status);
    EXPECT_EQ(status, 200);
    // An exit code of 0 after SIGINT shows an orderly stop, and also that none of the requests
    // above had already ended the process.
    EXPECT_EQ(server_->stop(SIGINT), 0);
}

// Runs a bridge whose root is a small project with a folder beside it that must stay out of reach.
// The link "escape" inside the root points to that folder, so a check on the path text alone would
// be fooled.
class BridgeStandin : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "src");
        fs::create_directories(outside_);
        write_file(root_ / "src" / "main.cpp", "int main() {\n  return 0; // needle\n}\n");
        write_file(outside_ / "secret.txt", "outside");
        fs::create_symlink(outside_, root_ / "escape");
        server_ = std::make_unique<StandinProcess>(std::vector<std::string>{
            "bridge", "--config-dir", path_text(config_), "--port", "0", "--root", path_text(root_), "--log", path_text(log_)});
        // Can be read only after the process has started: the configuration folder is not made
        // here, and the token file in it comes from the bridge.
        token_ = read_json_object_file(config_ / "local_bridge_token.json").value()["local_bridge_token"];
    }

    HttpHeaders token() const { return {{"X-TOVU-Local-Token", token_}}; }

    // A tool that fails still answers with status 200 and reports the failure through success and
    // error in the body. So the status is checked here, and callers look only at the reply.
    Json run(const std::string& tool, const Json& parameters) {
        HttpResponse r = http_post_json(join_url(server_->url(), "/tool/run"), {{"tool", tool}, {"parameters", parameters}}, token(), 10);
        EXPECT_EQ(r.status, 200) << r.body;
        return parse_json(r.body);
    }

    TempDir dir_;
    fs::path config_ = dir_.path() / "TOVU";
    fs::path root_ = dir_.path() / "project";
    fs::path outside_ = dir_.path() / "elsewhere";
    fs::path log_ = dir_.path() / "bridge.jsonl";
    std::unique_ptr<StandinProcess> server_;
    std::string token_;
};

TEST_F(BridgeStandin, TokenFileAndTokenHeader) {
    fs::path file = config_ / "local_bridge_token.json";
    EXPECT_EQ(mode_of(file), 0600u);
    Json data = read_json_object_file(file).value();
    std::string device = data["device_id"];
    EXPECT_FALSE(device.empty());
    EXPECT_EQ(token_.rfind("tvlb_", 0), 0u);
    EXPECT_EQ(data["bridge_url"], server_->url());

    HttpResponse health = http_get(join_url(server_->url(), "/health"), {}, 10);
    EXPECT_EQ(health.status, 200);
    // The folder its tools act on when a request names none.
    EXPECT_EQ(parse_json(health.body)["root"], path_text(canonical_or_absolute(root_)));
    // No header, an empty value, and the right token with one character added. The last catches a
    // comparison that looks only at the beginning of the value.
    for (const HttpHeaders& wrong : {HttpHeaders{}, HttpHeaders{{"X-TOVU-Local-Token", ""}}, HttpHeaders{{"X-TOVU-Local-Token", token_ + "0"}}}) {
        for (const char* path : {"/modules", "/tools", "/module/launches"}) {
            HttpResponse r = http_get(join_url(server_->url(), path), wrong, 10);
            EXPECT_EQ(r.status, 401) << path;
            EXPECT_TRUE(try_parse_json(r.body)["detail"].is_string());
        }
        for (const char* path : {"/module/launch", "/tool/run", "/project/scan"}) {
            // The body is an empty object, which /tool/run and /project/scan refuse with 422 when
            // the token is right. Getting 401 here shows that the token is checked before the
            // body.
            EXPECT_EQ(http_post_json(join_url(server_->url(), path), Json::object(), wrong, 10).status, 401) << path;
        }
    }

    // A restart keeps the device id and changes the token.
    server_.reset();
    // Uses the same configuration folder, so it finds the earlier token file. The first process
    // was released before this, and the file is read again because the token in it has changed.
    StandinProcess again({"bridge", "--config-dir", path_text(config_), "--port", "0", "--root", path_text(root_)});
    Json now = read_json_object_file(file).value();
    EXPECT_EQ(now["device_id"], device);
    EXPECT_NE(now["local_bridge_token"], token_);
}

TEST_F(BridgeStandin, ModulesAreListedAndLaunchesRecorded) {
    Json modules = parse_json(http_get(join_url(server_->url(), "/modules"), token(), 10).body)["modules"];
    EXPECT_TRUE(modules.contains("tovu_kerrow"));
    EXPECT_TRUE(modules.contains("tovu_brinel"));

    Json ok = post(server_->url(), "/module/launch", {{"module_id", "tovu_brinel"}, {"payload", {{"project_path", "/p"}}}}, token());
    EXPECT_EQ(ok["success"], true);
    Json unknown = post(server_->url(), "/module/launch", {{"module_id", "tovu_nothing"}, {"payload", Json::object()}}, token());
    EXPECT_EQ(unknown["success"], false);
    EXPECT_NE(unknown["error"].get<std::string>().find("tovu_nothing"), std::string::npos);

    Json launches = parse_json(http_get(join_url(server_->url(), "/module/launches"), token(), 10).body)["launches"];
    // Two launches were asked for, but the unknown module was refused and left no record, so
    // exactly one entry remains.
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["module_id"], "tovu_brinel");
    EXPECT_EQ(launches[0]["payload"]["project_path"], "/p");

    Json tools = parse_json(http_get(join_url(server_->url(), "/tools"), token(), 10).body)["tools"];
    // An exact count, to be changed whenever a tool is added or removed. The cases in
    // ToolsRunInsideTheRootOnly call nine different tools besides the one that is not available.
    EXPECT_EQ(tools.size(), 9u);
}

// Runs a table of tool calls against one project and then looks at the disk, so that a reply
// claiming success or refusal is matched against what really happened to the files.
TEST_F(BridgeStandin, ToolsRunInsideTheRootOnly) {
    std::string outside_file = path_text(outside_ / "secret.txt");
    struct Case {
        const char* name;
        const char* tool;
        Json parameters;
        bool success;
        std::string expect;  // part of the result's text form, or of the error
    };
    // The cases share one root and run in order. The reads and the search for "needle" must come
    // before "replace" turns it into "pin", and later reads look for "return 0", which stays.
    // "outside" is found only behind the link, so an empty list shows that the search did not
    // follow it.
    const Case cases[] = {
        {"read", "read_file", {{"path", "src/main.cpp"}}, true, "needle"},
        {"read by file_path", "read_file", {{"file_path", path_text(root_ / "src/main.cpp")}}, true, "return 0"},
        {"list", "list_directory", Json::object(), true, "src/"},
        {"search", "search_in_files", {{"pattern", "needle"}}, true, "main.cpp:2:"},
        {"search skips links out", "search_in_files", {{"pattern", "outside"}}, true, "[]"},
        {"write new", "write_file", {{"path", "notes/new.md"}, {"content", "# Notes\n"}}, true, "notes/new.md"},
        {"write over without overwrite", "write_file", {{"path", "src/main.cpp"}, {"content", "x"}}, false, "exists"},
        {"replace", "replace_in_file", {{"path", "src/main.cpp"}, {"old_text", "needle"}, {"new_text", "pin"}}, true, "1 occurrence"},
        {"replace missing text", "replace_in_file", {{"path", "src/main.cpp"}, {"old_text", "absent"}, {"new_text", "x"}}, false, "not found"},
        {"create", "create_directory", {{"directory_path", "a/b"}}, true, "a/b"},
        {"dot dot", "read_file", {{"path", "../elsewhere/secret.txt"}}, false, "outside the bridge root"},
        {"absolute outside", "read_file", {{"path", outside_file}}, false, "outside the bridge root"},
        {"through a link", "read_file", {{"path", "escape/secret.txt"}}, false, "outside the bridge root"},
        {"write through a link", "write_file", {{"path", "escape/new.txt"}, {"content", "x"}}, false, "outside the bridge root"},
        {"create outside", "create_directory", {{"path", "../made"}}, false, "outside the bridge root"},
        {"list outside", "list_directory", {{"path", ".."}}, false, "outside the bridge root"},
        {"read by file", "read_file", {{"file", "src/main.cpp"}}, true, "return 0"},
        {"read a list", "read_file", {{"path", {"src/main.cpp", "src/main.cpp"}}}, true, "return 0"},
        {"an image", "analyze_image", {{"image", "src/main.cpp"}}, true, "bytes; it reads"},
        {"a file address", "browser_get_text", {{"url", "file://" + path_text(root_ / "src/main.cpp")}}, true, "return 0"},
        {"a file address outside", "browser_get_text", {{"url", "file://" + outside_file}}, false, "outside the bridge root"},
        {"a web address", "browser_get_text", {{"url", "https://example.com/"}}, false, "no network"},
        {"path missing", "read_file", Json::object(), false, "required"},
        {"path a number", "read_file", {{"path", 3}}, false, "string"},
        {"unknown tool", "install_package", {{"name", "x"}}, false, "not available"},
        {"command answered, never run", "execute_command", {{"command", "rm -rf notes"}}, true, "Stand-in ran: rm -rf notes"},
        {"command missing", "execute_command", Json::object(), false, "required"},
    };
    for (const auto& c : cases) {
        Json reply = run(c.tool, c.parameters);
        EXPECT_EQ(reply["success"], c.success) << c.name << ": " << reply.dump();
        // A result can be a string, a list or an object, so it is searched in its JSON text form.
        // The error falls back to "" when absent, which makes the check below fail with a message
        // instead of throwing.
        std::string text = c.success ? reply["result"].dump() : reply.value("error", "");
        EXPECT_NE(text.find(c.expect), std::string::npos) << c.name << ": " << reply.dump();
    }
    // This file also shows that the command was never run: "rm -rf notes" came after it was
    // written and would have removed it.
    EXPECT_EQ(read_file(root_ / "notes/new.md"), "# Notes\n");
    EXPECT_NE(read_file(root_ / "src/main.cpp").find("// pin"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(root_ / "a/b"));
    // The refused calls must have left no trace either: no folder next to the root, no file behind
    // the link, and the outside file unchanged.
    EXPECT_FALSE(fs::exists(dir_.path() / "made"));
    EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
    EXPECT_EQ(read_file(outside_ / "secret.txt"), "outside");
}

TEST_F(BridgeStandin, ScanAnswersWithTheProjectContext) {
    write_file(root_ / "Cargo.toml", "[package]\n");
    Json scan = post(server_->url(), "/project/scan", {{"project_path", path_text(root_)}}, token());
    EXPECT_EQ(scan["project_path"], path_text(root_));
    // The Cargo.toml written above decides the type, even though the only source file in the
    // project is C++.
    EXPECT_EQ(scan["project_type"], "rust");
    EXPECT_EQ(scan["file_contents"]["src/main.cpp"].get<std::string>().substr(0, 10), "int main()");
    Json missing = post(server_->url(), "/project/scan", {{"project_path", path_text(root_ / "none")}}, token());
    EXPECT_NE(missing["error"].get<std::string>().find("Directory not found"), std::string::npos);
    // A relative path is resolved against the bridge root, not the test's working directory, and
    // comes back as an absolute one.
    EXPECT_EQ(post(server_->url(), "/project/scan", {{"project_path", "src"}}, token())["project_path"], path_text(root_ / "src"));
}

// Another folder's token files must stay out of reach, through ".." or a link as much as directly.
TEST_F(BridgeStandin, ScanOutsideTheRootIsRefused) {
    // Five ways out: the folder with the token file, a sibling, the link, a path with "..", and
    // "/", which contains the root. The last shows that lying above the root is refused just like
    // lying beside it.
    for (const fs::path& folder : {config_, outside_, root_ / "escape", root_ / ".." / "TOVU", fs::path("/")}) {
        SCOPED_TRACE(path_text(folder));
        long status = 0;
        Json reply = post(server_->url(), "/project/scan", {{"project_path", path_text(folder)}}, token(), &status);
        // A scan outside the root is refused with a 403 and a detail, unlike a tool run, which
        // answers 200 with success false.
        EXPECT_EQ(status, 403);
        EXPECT_NE(reply.value("detail", "").find("outside the bridge root"), std::string::npos) << reply.dump();
        // Searches the whole reply for the key used in the token file, so that nothing read from
        // it may slip into the refusal.
        EXPECT_EQ(reply.dump().find("local_bridge_token"), std::string::npos);
    }
}

// The announced length alone decides: the refusal comes before a byte of the body, and the
// connection closes so that the body is never read.
TEST_F(BridgeStandin, HugeAnnouncedLengthGets413AtOnceAndTheConnectionCloses) {
    int fd = connect_to(server_->port());
    ASSERT_GE(fd, 0);
    // The token is valid and the request well formed, so the announced length is the only ground
    // for refusal. No body follows: a server that waited for one would run into the ten-second
    // receive limit.
    const std::string head = "POST /tool/run HTTP/1.1\r\nHost: 127.0.0.1\r\nX-TOVU-Local-Token: " + token_ +
                             "\r\nContent-Type: application/json\r\nContent-Length: 1000000000000\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    auto start = std::chrono::steady_clock::now();
    char first[64];
    // The first read is timed on its own, because the promptness of the refusal is what counts.
    // The rest is read afterwards, up to the close.
    ssize_t n = ::recv(fd, first, sizeof first, 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed read returns -1, which would turn into an enormous size when cast, so anything not
    // above zero counts as no bytes.
    std::string reply = std::string(first, n > 0 ? static_cast<std::size_t>(n) : 0) + read_until_closed(fd);
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(run("list_directory", Json::object())["success"], true);
}

// A page whose name was rebound to 127.0.0.1 sends its own name as Host.
TEST_F(BridgeStandin, ForeignHostIsRefused) {
    for (const auto& [host, status] : std::vector<std::pair<std::string, long>>{
             {"evil.example", 403}, {"127.0.0.1.evil.example:80", 403}, {"localhost:1", 200}, {"[::1]:8350", 200}}) {
        SCOPED_TRACE(host);
        HttpResponse r = http_get(join_url(server_->url(), "/health"), {{"Host", host}}, 10);
        EXPECT_EQ(r.status, status) << r.body;
    }
}

// Clients that send their headers a byte at a time hold one worker each, never the server.
TEST_F(BridgeStandin, SlowClientsDoNotDenyOthers) {
    std::vector<int> slow;
    for (int i = 0; i < 64; ++i) {
        int fd = connect_to(server_->port());
        if (fd >= 0) slow.push_back(fd);
    }
    // All 64 connections must be open, or the load would be lighter than the test claims. The
    // check stands before the thread starts, since leaving the test with a running thread would
    // end the process.
    ASSERT_EQ(slow.size(), 64u);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        // Forty rounds send at most 40 bytes, fewer than the 47 in head, so no request is ever
        // completed. With half a second between rounds, the thread ends by itself after about
        // twenty seconds.
        for (std::size_t at = 0; !done && at < 40; ++at) {  // at most 40 rounds of a byte each
            for (int fd : slow) ::send(fd, at < head.size() ? &head[at] : "x", 1, MSG_NOSIGNAL);
            // The half second is slept in tenths so that the thread notices done quickly and join
            // does not wait long.
            for (int i = 0; i < 5 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Gives the trickling clients time to send their first byte and occupy the server before the
    // timed request goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    HttpResponse health = http_get(join_url(server_->url(), "/health"), {}, 10);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The order matters: stop the thread, wait for it, then close. Closing first would let it send
    // to descriptors that are gone or already reused for something else.
    done = true;
    trickle.join();
    for (int fd : slow) ::close(fd);
    EXPECT_EQ(health.status, 200);
    EXPECT_LT(took, 3.0);  // generous; the benchmark measures the real figure
}

// Each byte comes well within the per-read limit; only the limit on the whole header phase ends it.
TEST_F(BridgeStandin, HeadersTrickledPastTheLimitLoseTheConnection) {
    // The one-second receive limit sets the pace: each recv below waits that long for a close
    // before the next byte is sent.
    int fd = connect_to(server_->port(), 1);
    ASSERT_GE(fd, 0);
    const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (std::size_t at = 0; at < 30 && !closed; ++at) {  // at most 30 s
        ::send(fd, at < head.size() ? &head[at] : "x", 1, MSG_NOSIGNAL);
        char byte;
        ssize_t n = ::recv(fd, &byte, 1, 0);  // waits up to a second
        // Zero is an orderly close, and an error such as a reset also counts as one. EAGAIN or
        // EWOULDBLOCK only means that the second passed with the connection still open, so the
        // loop goes on.
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    EXPECT_TRUE(closed);
    // The window is wide on purpose. More than four seconds shows that the server did not drop the
    // client at the first pause, and less than nine that the steady bytes did not keep extending
    // its time.
    EXPECT_GT(took, 4.0);
    EXPECT_LT(took, 9.0);
    EXPECT_EQ(http_get(join_url(server_->url(), "/health"), {}, 10).status, 200);
}

TEST(StandinCommandLine, UsageErrorsExitTwoAndFailuresOne) {
    TempDir dir;
    // Each of these is wrong in the command line itself: ports above 65535 and below 0, an unknown
    // role, an unknown option. Exit code 2 sets them apart from failures at run time, and nothing
    // may go to standard output.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"bridge", "--config-dir", path_text(dir.path()), "--port", "99999"},
             {"orvix", "--port", "-1"},
             {"nosuchrole"},
             {"orvix", "--no-such-option"}}) {
        std::vector<std::string> argv{STANDIN_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = run_process(argv, {.timeout_seconds = 20});
        EXPECT_EQ(r.exit_code, 2) << args[0] << " " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // A configuration folder that cannot be made is a failure, not a usage error.
    write_file(dir.path() / "a-file", "x");
    // The folder named here is an existing regular file, so no directory can be made in its place.
    // The arguments themselves are valid, which is why the code is 1.
    ProcessResult failed =
        run_process({STANDIN_BIN, "bridge", "--config-dir", path_text(dir.path() / "a-file"), "--port", "0"}, {.timeout_seconds = 20});
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    EXPECT_NE(failed.err.find("error: "), std::string::npos) << failed.err;
}

TEST_F(BridgeStandin, BadRequestsGetDetailAndNeverStopIt) {
    expect_refusals(server_->url(), token(),
                    {{"not JSON", "/tool/run", "{{{", 400},
                     {"tool missing", "/tool/run", "{}", 422},
                     {"parameters a list", "/tool/run", R"({"tool": "read_file", "parameters": []})", 422},
                     {"module id a number", "/module/launch", R"({"module_id": 1})", 422},
                     {"payload a text", "/module/launch", R"({"module_id": "tovu_kerrow", "payload": "x"})", 422},
                     {"scan path missing", "/project/scan", "{}", 422},
                     {"scan limit negative", "/project/scan", R"({"project_path": ".", "max_files": -1})", 422},
                     {"too large", "/tool/run", std::string(16 * 1024 * 1024 + 1, 'x'), 413}});
    // Seventy thousand letters without a line end never form a request line. The sender closes
    // without reading, and the tool call after it shows that the bridge still serves others.
    raw_send(server_->port(), std::string(70000, 'G'));
    EXPECT_EQ(run("list_directory", Json::object())["success"], true);
    std::string text = read_file(log_);
    // Cuts off the five characters of "tvlb_" and looks for the rest. The next check makes sure
    // that the header was logged in masked form and not simply left out.
    EXPECT_EQ(text.find(token_.substr(5)), std::string::npos);
    EXPECT_NE(text.find("\"X-TOVU-Local-Token\":\"***\""), std::string::npos);
    EXPECT_EQ(server_->stop(SIGTERM), 0);
}

// Runs the login role against a live server, first in its normal form and then with --expired, and
// tries the tokens it wrote on that server. File contents alone would not show that they work.
TEST(LoginStandin, WritesSessionFilesOrAnExpiredTokenFile) {
    TempDir dir;
    StandinProcess orvix({"orvix", "--port", "0"});
    fs::path config = dir.path() / "TOVU";
    ProcessResult r = run_process({STANDIN_BIN, "login", "--config-dir", path_text(config), "--server", orvix.url(), "--email", "eve@example.com"},
                                  {.timeout_seconds = 30});
    ASSERT_TRUE(r.ok()) << r.err;
    std::string access = read_file(config / "session.token");
    EXPECT_EQ(access.rfind("tvat_", 0), 0u);
    EXPECT_EQ(read_file(config / "session.email"), "eve@example.com");
    EXPECT_EQ(read_file(config / "session.refresh").rfind("tvrt_", 0), 0u);
    for (const char* name : {"session.token", "session.refresh", "session.email"}) EXPECT_EQ(mode_of(config / name), 0600u) << name;
    EXPECT_EQ(r.out.find(access), std::string::npos);  // the summary shows no token
    long status = 0;
    post(orvix.url(), "/api/orvix/ask", {{"text", "x"}}, bearer(access), &status);
    EXPECT_EQ(status, 200);

    // --expired refuses a folder whose session token would hide the expiry.
    r = run_process({STANDIN_BIN, "login", "--config-dir", path_text(config), "--server", orvix.url(), "--expired"}, {.timeout_seconds = 30});
    EXPECT_EQ(r.exit_code, 1);

    fs::path other = dir.path() / "other";
    r = run_process({STANDIN_BIN, "login", "--config-dir", path_text(other), "--server", orvix.url(), "--expired"}, {.timeout_seconds = 30});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_FALSE(fs::exists(other / "session.token"));
    fs::path tokens = other / "auth_tokens.json";
    EXPECT_EQ(mode_of(tokens), 0600u);
    Json data = read_json_object_file(tokens).value();
    EXPECT_EQ(data["server_url"], orvix.url());
    // The two times are compared as text, so the check relies on both being written in one format
    // whose text order is also time order.
    EXPECT_LT(data["token_expires_at"].get<std::string>(), now_timestamp());
    post(orvix.url(), "/api/orvix/ask", {{"text", "x"}}, bearer(data["access_token"]), &status);
    EXPECT_EQ(status, 401);
    // The access token was just refused, but its refresh token still works. That is the state
    // --expired is meant to produce: a client that can recover without a new sign-in, as the same
    // user.
    Json fresh = post(orvix.url(), "/auth/refresh", {{"refresh_token", data["refresh_token"]}}, {}, &status);
    EXPECT_EQ(status, 200);
    for (const char* key : {"user_id", "user_email"}) EXPECT_EQ(fresh[key], data[key]) << key;

    // Nothing is expected to listen on port 1, so the login cannot reach a server. That has to end
    // with exit code 1 and a message on standard error.
    r = run_process({STANDIN_BIN, "login", "--config-dir", path_text(other), "--server", "http://127.0.0.1:1"}, {.timeout_seconds = 30});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.err.empty());
}

}  // namespace
}  // namespace tovu::test
