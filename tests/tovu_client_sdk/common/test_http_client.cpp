#include <gtest/gtest.h>

#include <cctype>

#include "support/silent_listener.hpp"
#include "support/loopback_server.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/http_client.hpp"

namespace tovu {
namespace {

using test::LoopbackServer;
using test::ScriptedReply;
using test::SilentListener;

TEST(HttpClient, ReturnsStatusHeadersAndBodyOfEveryReply) {
    LoopbackServer server;
    server.enqueue("/created", ScriptedReply{.status = 201, .content_type = "text/plain", .body = "made"});
    server.enqueue("/missing", ScriptedReply{.status = 404, .content_type = "application/json", .body = R"({"detail": "no"})"});

    HttpResponse created = http_get(server.url() + "/created", {{"X-Probe", "one"}}, 5);
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, "made");
    EXPECT_EQ(created.header("CONTENT-TYPE").rfind("text/plain", 0), 0u);
    EXPECT_EQ(created.header("X-Not-There"), "");

    // An error status is data, not an exception.
    HttpResponse missing = http_get(server.url() + "/missing", {}, 5);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"detail": "no"})");

    auto seen = server.requests_to("/created");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("X-Probe"), "one");
}

TEST(HttpClient, PostsJsonInCompactFormWithItsContentType) {
    LoopbackServer server;
    server.enqueue("/echo", ScriptedReply{.status = 200, .body = R"({"ok": true})"});
    Json body = {{"b", 1}, {"a", "ü"}};
    HttpResponse reply = http_post_json(server.url() + "/echo", body, {{"X-Extra", "1"}}, 5);
    EXPECT_EQ(reply.status, 200);

    auto seen = server.requests_to("/echo");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Extra"), "1");
    EXPECT_EQ(seen[0].body, R"({"b":1,"a":"ü"})");  // member order kept
}

TEST(HttpClient, CallerContentTypeIsNotDoubled) {
    LoopbackServer server;
    server.enqueue("/t", ScriptedReply{});
    http_post_json(server.url() + "/t", Json::object(), {{"content-type", "application/json; charset=utf-8"}}, 5);
    auto seen = server.requests_to("/t");
    ASSERT_EQ(seen.size(), 1u);
    int types = 0;
    for (const auto& [name, value] : seen[0].headers) {
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "content-type") ++types;
    }
    EXPECT_EQ(types, 1);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json; charset=utf-8");
}

TEST(HttpClient, ServerThatNeverAnswersEndsInTransportError) {
    SilentListener silent;
    EXPECT_THROW(http_post_json(silent.url() + "/auth/refresh", Json::object(), {}, 0.3), TransportError);
    EXPECT_THROW(http_get(silent.url() + "/health", {}, 0.3), TransportError);
}

TEST(HttpClient, RefusedConnectionEndsInTransportError) {
    SilentListener closed(false);
    EXPECT_THROW(http_get(closed.url() + "/health", {}, 2), TransportError);
}

TEST(HttpClient, TransportErrorNamesMethodAndAddressButNoHeaderValue) {
    const std::string secret = "Bearer s3cr3t-value-xyz";
    SilentListener closed(false);
    std::string url = closed.url() + "/api/orvix/ask";
    try {
        http_post_json(url, Json{{"q", 1}}, {{"Authorization", secret}, {"X-TOVU-Local-Token", "tok-123"}}, 2);
        FAIL() << "no transport error";
    } catch (const TransportError& e) {
        std::string message = e.what();
        EXPECT_NE(message.find("POST " + url), std::string::npos) << message;
        EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
        EXPECT_EQ(message.find("tok-123"), std::string::npos) << message;
    }
    SilentListener silent;
    try {
        http_get(silent.url() + "/x", {{"Authorization", secret}}, 0.3);
        FAIL() << "no transport error";
    } catch (const TransportError& e) {
        std::string message = e.what();
        EXPECT_NE(message.find("GET " + silent.url() + "/x"), std::string::npos) << message;
        EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
    }
}

TEST(HttpClient, MalformedAddressEndsInTransportError) {
    EXPECT_THROW(http_get("not a url", {}, 1), TransportError);
    EXPECT_THROW(http_get("file:///etc/passwd", {}, 1), TransportError);
}

TEST(JoinUrl, PutsExactlyOneSlashBetweenBaseAndPath) {
    EXPECT_EQ(join_url("http://h:1", "/auth/refresh"), "http://h:1/auth/refresh");
    EXPECT_EQ(join_url("http://h:1/", "/auth/refresh"), "http://h:1/auth/refresh");
    EXPECT_EQ(join_url("http://h:1//", "auth/refresh"), "http://h:1/auth/refresh");
    EXPECT_EQ(join_url("http://h:1/api", "x"), "http://h:1/api/x");
}

}  // namespace
}  // namespace tovu
