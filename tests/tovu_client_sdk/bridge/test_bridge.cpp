// The local bridge client and the module launcher against a scripted loopback bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>


#include "support/cancel_later.hpp"
#include "support/loopback_server.hpp"
#include "support/silent_listener.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/bridge/client.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/modules.hpp"
#include "tovu_client_sdk/projects.hpp"
#include "tovu_client_sdk/tools.hpp"

namespace tovu {

// Calls _headers directly, so that a test can compare the exact map the client builds. A server's
// record would also hold the headers that the transport adds by itself.
struct BridgeClientTestPeer {
    static BridgeHeaders headers(BridgeClient& client, bool use_token, const BridgeHeaders& extra = {}) {
        return client._headers(use_token, extra);
    }
};

}  // namespace tovu

namespace tovu {
namespace {

// gtest builds a new fixture for each test, so the configuration folder, the port and the recorded
// requests are not carried over from one test to the next. A path without a scripted reply gets
// the server's 404, which is enough for tests that look only at the request.
class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() {
        // TempConfig names this folder without creating it.
        std::filesystem::create_directories(temp.config());
        auth = std::make_shared<TOVUAuth>(temp.config());
    }
    void write_token_file(const std::string& json) { test::write_file(temp.config() / "local_bridge_token.json", json); }

    // Declared first and so destroyed last: the folder and the environment settings outlast the
    // server and the auth object that work with them.
    test::TempConfig temp;
    test::LoopbackServer server;
    std::shared_ptr<TOVUAuth> auth;
};

TEST_F(BridgeTest, TrailingSlashesOfTheBaseAreDropped) {
    BridgeClient client(server.url() + "///", auth);
    EXPECT_EQ(client.base_url(), server.url());
    client.get("/modules");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/modules");
}

// One client serves the whole table while the file changes beneath it. The step from tok-1 to
// tok-2 therefore fails if the client keeps the token it first read. A missing, empty or
// unreadable token means no header at all, not an empty one.
TEST_F(BridgeTest, TokenHeaderOnlyWhenATokenExists) {
    struct Case {
        const char* label;
        const char* file;  // nullptr: no token file
        const char* token;  // nullptr: no header expected
    };
    const Case cases[] = {
        {"no file", nullptr, nullptr},
        {"empty token", R"({"device_id": "d", "local_bridge_token": ""})", nullptr},
        {"no member", R"({"device_id": "d"})", nullptr},
        {"not JSON", "{", nullptr},
        {"token", R"({"device_id": "d", "local_bridge_token": "tok-1"})", "tok-1"},
        {"rewritten token", R"({"local_bridge_token": "tok-2"})", "tok-2"},
    };
    BridgeClient client(server.url(), auth);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Removing the file first keeps a case without one independent of its place in the table.
        std::filesystem::remove(temp.config() / "local_bridge_token.json");
        if (c.file) write_token_file(c.file);
        server.clear_requests();
        client.get("/tools");
        client.post("/tool/run", Json::object());
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.has_header(kBridgeTokenHeader), c.token != nullptr) << request.path;
            // The braces keep EXPECT_EQ's own if/else from pairing with the outer if, which
            // compilers warn about as a dangling else.
            if (c.token) { EXPECT_EQ(request.header(kBridgeTokenHeader), c.token); }
        }
    }
}

// A token is on disk, so its absence from the requests is a decision of the client. health()
// leaves it out by itself, while get() does so because use_token is false.
TEST_F(BridgeTest, HealthNeverSendsTheToken) {
    write_token_file(R"({"local_bridge_token": "secret"})");
    BridgeClient client(server.url(), auth);
    client.health();
    client.get("/modules", {.use_token = false, .timeout_seconds = 20, .extra_headers = {}});
    for (const auto& request : server.requests()) EXPECT_FALSE(request.has_header(kBridgeTokenHeader)) << request.path;
    EXPECT_EQ(server.requests().at(0).path, "/health");
}

// Only an absolute folder in a 2xx JSON object counts; a bridge that says nothing, or anything
// else, leaves the folder unknown (and the policy then holds a request that names none).
TEST_F(BridgeTest, ActingFolderComesFromTheHealthReplyOrNowhere) {
    struct Case {
        const char* name;
        test::ScriptedReply reply;
        std::optional<std::string> folder;
    };
    const Case cases[] = {
        {"absolute root", {200, "application/json", R"({"status": "ok", "root": "/home/kim"})"}, "/home/kim"},
        {"no root", {200, "application/json", R"({"status": "ok"})"}, std::nullopt},
        {"relative root", {200, "application/json", R"({"root": "kim"})"}, std::nullopt},
        {"root not text", {200, "application/json", R"({"root": ["/"]})"}, std::nullopt},
        {"error status", {500, "application/json", R"({"root": "/home/kim"})"}, std::nullopt},
        {"a page", {200, "text/html", "<html>/home/kim</html>"}, std::nullopt},
    };
    write_token_file(R"({"local_bridge_token": "secret"})");
    BridgeClient client(server.url(), auth);
    for (const auto& c : cases) {
        // Each case queues one reply and makes one call that uses it up, so the next case cannot
        // meet a leftover.
        server.enqueue("/health", c.reply);
        EXPECT_EQ(client.acting_folder(), c.folder) << c.name;
    }
    for (const auto& request : server.requests()) EXPECT_FALSE(request.has_header(kBridgeTokenHeader));
    // With the port closed there is no reply to judge. The call must then give nullopt too,
    // instead of letting the transport error out.
    server.stop();
    EXPECT_EQ(client.acting_folder({}, 1), std::nullopt);
}

// The caller's value under the token's name must give way to the one from the file, while X-Trace
// passes through. With use_token off the extra headers come back unchanged, and a client without
// an auth object adds no token even when asked to.
TEST_F(BridgeTest, TokenReplacesAnExtraHeaderOfThatName) {
    write_token_file(R"({"local_bridge_token": "real"})");
    BridgeClient client(server.url(), auth);
    BridgeHeaders headers = BridgeClientTestPeer::headers(client, true, {{kBridgeTokenHeader, "forged"}, {"X-Trace", "1"}});
    EXPECT_EQ(headers, (BridgeHeaders{{kBridgeTokenHeader, "real"}, {"X-Trace", "1"}}));
    EXPECT_EQ(BridgeClientTestPeer::headers(client, false, {{"X-Trace", "1"}}), (BridgeHeaders{{"X-Trace", "1"}}));
    BridgeClient without_auth(server.url(), nullptr);
    EXPECT_TRUE(BridgeClientTestPeer::headers(without_auth, true).empty());
}

TEST_F(BridgeTest, PathsMustStayOnTheBridgesHost) {
    write_token_file(R"({"local_bridge_token": "secret"})");
    BridgeClient client(server.url(), auth);
    EXPECT_THROW(client.get("@example.org/x"), Error);
    EXPECT_THROW(client.post(".example.org/x", Json::object()), Error);
    // The refusal has to come before the exchange; throwing after the request went out would
    // already have sent the token.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(BridgeTest, PostSendsJsonOrNoBody) {
    BridgeClient client(server.url(), auth);
    // The non-ASCII letter checks that text survives the trip. The body is parsed before it is
    // compared, so either spelling of the letter in JSON, raw or escaped, would pass.
    client.post("/project/scan", Json{{"project_path", "/p/ü"}});
    // Leaving out the JSON argument must give an empty body, not "null" or "{}".
    client.post("/project/scan");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(parse_json(requests[0].body), (Json{{"project_path", "/p/ü"}}));
    EXPECT_TRUE(requests[1].body.empty());
}

// Draws the line that callers rely on: a reply of whatever status is returned for them to judge,
// and an exception means that no usable reply came. The 500 with plain text keeps both its status
// and its body.
TEST_F(BridgeTest, StatusesAreDataTransportFailuresAreErrors) {
    BridgeClient client(server.url(), auth);
    server.enqueue("/modules", {.status = 500, .content_type = "text/plain", .body = "boom", .delay = {}, .drop = false});
    HttpResponse response = client.get("/modules");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "boom");

    // The reply is held for 2.5 seconds against a limit of 1 second, so the client gives up well
    // before the answer is due.
    server.enqueue("/slow", {.status = 200, .content_type = "application/json", .body = "{}",
                             .delay = std::chrono::milliseconds(2500), .drop = false});
    EXPECT_THROW(client.get("/slow", {.use_token = true, .timeout_seconds = 1, .extra_headers = {}}), TransportError);

    // From here on the port is closed, so the failure comes from connecting and not from waiting.
    server.stop();
    EXPECT_THROW(client.health(), TransportError);
}

// The "modules" member is handed on as it is, even when it is a list, and its neighbour "x" is
// dropped. A missing member, an error status, text that is not JSON and a JSON value that is not
// an object all become an empty map.
TEST_F(BridgeTest, ListModulesPassesTheCatalogueOrAnEmptyMap) {
    struct Case {
        const char* label;
        int status;
        const char* body;
        Json expected;
    };
    const Case cases[] = {
        {"catalogue", 200, R"({"modules": {"tovu_kerrow": {"name": "Kerrow"}}, "x": 1})",
         Json{{"tovu_kerrow", {{"name", "Kerrow"}}}}},
        {"catalogue as a list", 200, R"({"modules": ["a"]})", Json::array({"a"})},
        {"no member", 200, R"({"other": 1})", Json::object()},
        {"error status", 500, R"({"modules": {"a": 1}})", Json::object()},
        {"not JSON", 200, "<html>", Json::object()},
        {"not an object", 200, "[1, 2]", Json::object()},
    };
    write_token_file(R"({"local_bridge_token": "tok"})");
    ModuleManager modules(temp.config(), auth, server.url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server.enqueue("/modules", {.status = c.status, .content_type = "application/json", .body = c.body, .delay = {}, .drop = false});
        EXPECT_EQ(modules.list_modules(), c.expected);
    }
    // Checked after the table, over the requests of all its cases: the kind of reply must not
    // change how the catalogue is asked for.
    for (const auto& request : server.requests_to("/modules")) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header(kBridgeTokenHeader), "tok");
    }
    // A bridge that is down gives the same empty map as one without modules, so a caller cannot
    // tell the two apart from this result.
    server.stop();
    EXPECT_EQ(modules.list_modules(), Json::object());
}

TEST_F(BridgeTest, LaunchModuleReturnsTheReplyOrAFailureMap) {
    // The slash at the end of the base must not double the one that begins the path, since
    // requests_to() compares paths exactly.
    ModuleManager modules(temp.config(), auth, server.url() + "/");
    // The reply already reports a failure and has a member of its own. Getting it back unchanged
    // shows that launch_module does not rewrite what a bridge says in a 200 with a JSON object.
    Json reply = Json{{"success", false}, {"error", "already running"}, {"extra", {1, 2}}};
    server.enqueue("/module/launch", {.status = 200, .content_type = "application/json", .body = reply.dump(), .delay = {}, .drop = false});
    EXPECT_EQ(modules.launch_module("tovu_kerrow", Json{{"project_path", "/p"}}), reply);
    auto sent = server.requests_to("/module/launch");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // Compared as text, which also fixes the member order and the compact form.
    EXPECT_EQ(sent[0].body, R"({"module_id":"tovu_kerrow","payload":{"project_path":"/p"}})");

    // Three ways for a reply to be unusable: an error status with valid JSON, a 200 whose body
    // does not parse, and a 200 whose JSON is a string and not an object. Each must give success
    // false and some error text, not an exception.
    for (auto [status, body] : {std::pair{503, "{}"}, std::pair{200, "not json"}, std::pair{200, "\"text\""}}) {
        SCOPED_TRACE(body);
        server.enqueue("/module/launch", {.status = status, .content_type = "application/json", .body = body, .delay = {}, .drop = false});
        Json failed = modules.launch_module("tovu_brinel", Json::object());
        EXPECT_EQ(failed["success"], false);
        EXPECT_FALSE(failed.value("error", "").empty());
    }

    server.stop();
    Json down = modules.launch_module("tovu_brinel", Json::object());
    EXPECT_EQ(down["success"], false);
    // The error must name the path that was called, so that the message shows which step failed.
    EXPECT_NE(down.value("error", "").find("/module/launch"), std::string::npos) << down.dump();
}

TEST(BridgeAddress, OnlyLoopbackNamesCountAsLoopback) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:8350", true},         {"http://localhost:1/", true},
        {"https://LOCALHOST", true},             {"http://[::1]:8350", true},
        {"http://127.0.0.1.example.org", false}, {"http://example.org/127.0.0.1", false},
        {"http://127.0.0.1@example.org", false}, {"http://example.org#@127.0.0.1", false},
        {"http://10.0.0.5:8350", false},         {"not an address", false},
    };
    for (const auto& [url, loopback] : cases) {
        EXPECT_EQ(is_loopback_host(url_host(url)), loopback) << url;
    }
}

// An edited sdk_config.json must not send the bridge token to another host.
TEST_F(BridgeTest, RemoteAddressIsRefusedBeforeAnythingIsSent) {
    // Puts a token in place, so that the client has something to hold back.
    write_token_file(R"({"local_bridge_token": "tok"})");
    // Looks like loopback at the start, but the host is bridge.example.org, since what stands
    // before the @ is user info.
    const std::string remote = "http://127.0.0.1@bridge.example.org:8350";
    BridgeClient client(remote, auth);
    try {
        client.post("/tool/run", Json::object());
        FAIL() << "not refused";
    } catch (const TransportError& e) {
        EXPECT_EQ(std::string(e.what()), remote_bridge_refusal(remote));
        // The message has to name the setting that permits a remote bridge, so that a user who
        // wants one can find it.
        EXPECT_NE(std::string(e.what()).find("allow_remote_bridge"), std::string::npos);
    }
    // health() carries no token and is refused all the same: the rule is about the address, not
    // about what would be sent.
    EXPECT_THROW(client.health(), TransportError);
    ModuleManager modules(temp.config(), auth, remote);
    // ModuleManager turns the same refusal into its usual results: the text goes into the failure
    // map, and the catalogue is empty.
    EXPECT_EQ(modules.launch_module("tovu_kerrow", Json::object())["error"], remote_bridge_refusal(remote));
    EXPECT_EQ(modules.list_modules(), Json::object());
}

// Stopping is not a failure of the bridge: it is never folded into a failure map.
TEST_F(BridgeTest, CancelledLaunchEndsAHungBridgeCallWithTheCancelledError) {
    // The kernel accepts the connection and nothing ever answers, so the call hangs in its wait
    // for a reply until the stopper fires after its default 200 ms.
    test::SilentListener hung;
    write_token_file(R"({"local_bridge_token": "tok"})");
    ModuleManager modules(temp.config(), auth, hung.url());
    CancelHandle cancel = make_cancel_handle();
    test::Stopwatch watch;
    test::CancelLater stopper(cancel);
    // A cancelled launch must throw where other failures return a map; otherwise a caller would
    // report a broken bridge after the user pressed Stop.
    EXPECT_THROW(modules.launch_module("tovu_kerrow", Json::object(), cancel), CancelledError);
    EXPECT_LT(watch.seconds(), 3.0);
}

}  // namespace
}  // namespace tovu

namespace tovu {
namespace {

// The calls that wait on the bridge or the service end within moments of their cancellation
// handle, against a listener that never answers, instead of waiting out their limits.
TEST(BridgeCancellation, EveryWaitEndsWhenItsHandleIsTriggered) {
    test::TempConfig temp;
    std::filesystem::create_directories(temp.config());
    test::SilentListener silent;
    // The token expired in 2000, so asking for the access token has to start a refresh, and
    // server_url sends that refresh to the silent listener, where it hangs. The file is written
    // before TOVUAuth is made.
    test::write_file(temp.config() / "auth_tokens.json",
                     Json{{"access_token", "old"}, {"refresh_token", "r"}, {"token_expires_at", "2000-01-01T00:00:00Z"},
                          {"server_url", silent.url()}}
                         .dump());
    auto auth = std::make_shared<TOVUAuth>(temp.config());
    struct Case {
        const char* name;
        std::function<void(const CancelHandle&)> call;
    };
    // The lambdas capture by reference, so auth, temp and silent must outlive the table. Each
    // builds the objects it needs inside the call, which keeps the cases apart except for the
    // shared auth.
    const std::vector<Case> cases{
        {"token refresh", [&](const CancelHandle& cancel) { auth->access_token_state(cancel); }},
        {"list_modules", [&](const CancelHandle& cancel) { ModuleManager(temp.config(), auth, silent.url()).list_modules(cancel); }},
        {"list_tools", [&](const CancelHandle& cancel) {
             BridgeClient bridge(silent.url(), auth);
             list_bridge_tools(bridge, cancel);
         }},
        {"scan_project", [&](const CancelHandle& cancel) {
             ProjectManager(temp.config(), nullptr, auth, silent.url()).scan_project(path_text(temp.root()), cancel);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new handle: one that is already triggered would end the next call
        // before it waited at all.
        CancelHandle cancel = make_cancel_handle();
        test::Stopwatch watch;
        {
            // The inner scope joins the cancelling thread before the time is read and before the
            // next case begins.
            test::CancelLater later(cancel);
            EXPECT_THROW(c.call(cancel), CancelledError);
        }
        // The handle fires after 200 ms; the rest of the 5 seconds is room for a busy machine.
        EXPECT_LT(watch.seconds(), 5.0);
    }
}

}  // namespace
}  // namespace tovu
