// The pull: how each kind of reply ends, the limit, and hostile replies of any length.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "support/hostile_server.hpp"
#include "support/loopback_server.hpp"
#include "tovu_client_sdk/sync/sync_fixture.hpp"
#include "tovu_client_sdk/common/text.hpp"

namespace tovu::test {
namespace {

// Scripts replies of a loopback server, lets a device pull them, and compares the returned map and
// the device's database with what each reply deserves. A test builds a SyncDevice on the server's
// address and queues a reply through pull_with, which runs one whole pull_and_apply. Result maps
// are often compared as dumped text, so a changed member order fails as surely as a changed count.
// Failures are checked twice, in the map and in the tables, because a pull that reports an error
// must also leave the rows alone.
class SyncPullTest : public SyncTest {
protected:
    SyncPullTest() { server.set_default("", {}); }
    LoopbackServer server;

    // The reply has to be queued before the pull starts, because the pull blocks until it has an
    // answer. Each call uses up one scripted reply.
    Json pull_with(SyncDevice& device, ScriptedReply reply) {
        server.enqueue("/api/sync/pull", std::move(reply));
        return device.engine().pull_and_apply();
    }
};

// The result is well-formed JSON, for example nested(3) is "[[[]]]", so a refusal of it can only
// come from its depth and not from its syntax.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Reads what is left of the request after its head (unread bytes would reset the connection at
// close, and the client could lose the end of the reply).
void drain_request(int fd) {
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

// A 200 reply's head: with a length, or ended by closing the connection.
std::string reply_head(std::optional<std::size_t> length) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
    if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
    return head + "\r\n";
}

// A deletion of a project with the service's sequence number, and a member of padding.
std::string project_event(int id, const std::string& pad) {
    const std::string n = std::to_string(id);
    return R"({"id": )" + n + R"(, "event_id": "ev-)" + n + R"(", "entity_type": "project", "entity_id": "p)" + n +
           R"(", "event_type": "delete", "pad": ")" + pad + "\"}";
}

TEST_F(SyncPullTest, RepliesWithoutEventsAreEmptySuccesses) {
    SyncDevice a("dev-A", server.url());
    for (const char* body : {"{}", "null", "[]", "\"\"", "0", "false", R"({"events": null})", R"({"events": []})",
                             R"({"events": {}, "other": 1})"}) {
        EXPECT_EQ(pull_with(a, {.body = body}).dump(), R"({"status":"ok","applied":0,"conflicts":0,"total":0,"new":0})")
            << body;
    }
    Json request = Json::parse(server.requests_to("/api/sync/pull").front().body);
    EXPECT_EQ(request.dump(), R"({"device_id":"dev-A","limit":500})");
}

TEST_F(SyncPullTest, FailuresEndInTheErrorMap) {
    SyncDevice a("dev-A", server.url());
    a.exec("INSERT INTO vaults (id, name) VALUES ('keep', 'mine')");
    struct Case {
        const char* name;
        ScriptedReply reply;
        const char* message_start;
    };
    const std::string deep_events = R"({"events": )" + nested(10000) + "}";
    // The raw bytes entry gives its length of 4 because a plain C string would end at the zero
    // byte. Each entry's last text is only the start of the expected message, as the rest may
    // vary.
    std::vector<Case> cases = {
        {"server error", {.status = 503, .body = "busy"}, "HTTP 503"},
        {"client error", {.status = 404, .body = ""}, "HTTP 404"},
        {"not JSON", {.body = "<html>"}, "sync pull reply is not JSON"},
        {"not UTF-8", {.body = "{\"events\": [{\"event_id\": \"\xff\xfe\"}]}"}, "sync pull reply is not JSON"},
        {"raw bytes", {.body = std::string("\xff\xfe\x00\x01", 4)}, "sync pull reply is not JSON"},
        {"nested 10000 deep", {.body = nested(10000)}, "sync pull reply is not JSON"},
        {"events nested 10000 deep", {.body = deep_events}, "sync pull reply is not JSON"},
        {"a list", {.body = "[1, 2]"}, "sync pull reply is not a JSON object"},
        {"a text", {.body = "\"events\""}, "sync pull reply is not a JSON object"},
        {"events not a list", {.body = R"({"events": 5})"}, "sync pull reply member 'events' is not a list"},
        {"events a map", {.body = R"({"events": {"a": 1}})"}, "sync pull reply member 'events' is not a list"},
        {"dropped", {.drop = true}, "POST"},
    };
    for (auto& c : cases) {
        Json result = pull_with(a, c.reply);
        ASSERT_EQ(result["status"], "error") << c.name;
        const std::string message = result["message"];
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.name << ": " << message;
        EXPECT_TRUE(is_valid_utf8(message)) << c.name;
        // The expected map borrows the message just received, so this line pins everything else:
        // the four zero counts, the member order and the absence of extra members.
        EXPECT_EQ(result.dump(), Json({{"status", "error"}, {"message", message}, {"applied", 0}, {"conflicts", 0},
                                       {"total", 0}, {"new", 0}})
                                     .dump())
            << c.name;
    }
    // A failed reply's body may be anything; what reaches the message is valid UTF-8.
    Json bad = pull_with(a, {.status = 500, .body = "\xff\xfe oops"});
    // Dumping a string that is not valid UTF-8 throws, so a raw copy of the body in the message
    // would break whoever prints the result.
    EXPECT_NO_THROW(bad.dump());

    // With the server gone there is no HTTP status at all, and the pull must still return a map
    // instead of throwing. The two queries after it cover every failure above as well.
    server.stop();
    EXPECT_EQ(a.engine().pull_and_apply()["status"], "error");
    EXPECT_EQ(a.value("SELECT name FROM vaults WHERE id = 'keep'"), "mine");
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM sync_events"), 0);
}

// A reply is read as it arrives: the cap bounds each event and each other member, never the reply.
// A service that ignores the page size and hands out 100 MB in one reply is read whole.
TEST_F(SyncPullTest, AReplyOfAnyLengthIsAppliedAsItArrives) {
    SyncDevice a("dev-A", server.url());
    constexpr int kEvents = 5000;
    const std::string pad(20 * 1024, 'x');
    HostileServer hostile([&](int fd, const HostileServer& srv) {
        drain_request(fd);
        if (!srv.send_all(fd, reply_head(std::nullopt) + R"({"events": [)")) return;
        for (int id = 1; id <= kEvents; ++id) {
            if (!srv.send_all(fd, (id > 1 ? "," : "") + project_event(id, pad))) return;
        }
        srv.send_all(fd, R"(], "has_more": false, "latest_event_id": 5000})");
    });
    SyncDevice b("dev-B", hostile.url());
    EXPECT_EQ(b.engine().pull_and_apply().dump(),
              R"({"status":"ok","applied":5000,"conflicts":0,"total":5000,"new":5000})");
    EXPECT_GT(hostile.sent(), std::size_t{100000000});
    EXPECT_EQ(b.value("SELECT COUNT(*) FROM sync_events WHERE applied = 1"), kEvents);
    EXPECT_EQ(b.value("SELECT since_event_id FROM sync_positions"), kEvents);

    // Any other member over the cap is still refused, and so is a body that is no object.
    std::string body = R"({"events": [], "pad": ")" + std::string(kLargeReplyBytes, 'x') + "\"}";
    Json result = pull_with(a, {.body = std::move(body)});
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["message"], "reply too large: a value is over 64 MiB");
}

// One event over the cap ends the pull with an error that names it; the events before it stay
// applied, the position stops before it, nothing of it or after it is applied.
TEST_F(SyncPullTest, AnEventOverTheCapIsNamedAndNothingOfItIsApplied) {
    HostileServer hostile([&](int fd, const HostileServer& srv) {
        drain_request(fd);
        std::string text = reply_head(std::nullopt) + R"({"events": [)" + project_event(1, "") + "," +
                           project_event(2, "") + R"(, {"id": 3, "event_id": "ev-3", "entity_type": "project", )" +
                           R"("entity_id": "p3", "event_type": "upsert", "payload": {"name": ")";
        if (!srv.send_all(fd, text)) return;
        const std::string piece(1 << 20, 'y');
        for (int i = 0; i < 65; ++i) {
            if (!srv.send_all(fd, piece)) return;
        }
        srv.send_all(fd, R"("}}, )" + project_event(4, "") + "]}");
    });
    SyncDevice b("dev-B", hostile.url());
    Json result = b.engine().pull_and_apply();
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["message"],
              "reply too large: event 3 of the reply (event_id ev-3) is over 64 MiB; events up to service event 2 "
              "were applied");
    EXPECT_EQ(b.rows("SELECT event_id FROM sync_events ORDER BY event_id").dump(),
              R"([{"event_id":"ev-1"},{"event_id":"ev-2"}])");
    EXPECT_EQ(b.value("SELECT COUNT(*) FROM projects"), 0);
    EXPECT_EQ(b.value("SELECT since_event_id FROM sync_positions"), 2);
}

// A reply cut in the middle of an event (the connection lost, a service that stopped) keeps what
// came whole, batches beyond the first included, with the position at the last of them; the next
// pull resumes from there.
TEST_F(SyncPullTest, AReplyCutShortKeepsWhatCameWholeAndTheNextPullResumes) {
    std::atomic<int> connections{0};
    HostileServer hostile([&](int fd, const HostileServer& srv) {
        drain_request(fd);
        const bool first = connections++ == 0;
        const int from = first ? 1 : 1201;
        const int to = first ? 1200 : 1300;
        std::string text = R"({"events": [)";
        for (int id = from; id <= to; ++id) text += (id > from ? "," : "") + project_event(id, "");
        if (first) {
            text += R"(, {"id": 1201, "event_id": "ev-12)";  // and then nothing more
            srv.send_all(fd, reply_head(text.size() + 1000) + text);
            return;
        }
        text += "]}";
        srv.send_all(fd, reply_head(text.size()) + text);
    });
    SyncDevice b("dev-B", hostile.url());
    Json cut = b.engine().pull_and_apply();
    EXPECT_EQ(cut["status"], "error") << cut;
    EXPECT_EQ(b.value("SELECT COUNT(*) FROM sync_events"), 1200);
    EXPECT_EQ(b.value("SELECT since_event_id FROM sync_positions"), 1200);

    EXPECT_EQ(b.engine().pull_and_apply().dump(), R"({"status":"ok","applied":100,"conflicts":0,"total":100,"new":100})");
    EXPECT_EQ(b.value("SELECT COUNT(*) FROM sync_events"), 1300);
    EXPECT_EQ(b.value("SELECT since_event_id FROM sync_positions"), 1300);
}

TEST_F(SyncPullTest, HandlesEveryEventOfAReplyAndSendsNoneBack) {
    SyncDevice a("dev-A", server.url());
    Json events = Json::array();
    for (int i = 0; i < 1250; ++i) {
        events.push_back({{"event_id", "ev-" + std::to_string(i)}, {"entity_type", "project"},
                          {"entity_id", "p" + std::to_string(i)}, {"event_type", "delete"}});
    }
    Json result = pull_with(a, {.body = Json{{"events", events}}.dump()});
    EXPECT_EQ(result.dump(), R"({"status":"ok","applied":1250,"conflicts":0,"total":1250,"new":1250})");
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM sync_events WHERE applied = 1 AND pushed = 1"), 1250);
    EXPECT_EQ(a.value("SELECT MAX(entity_id) FROM sync_events WHERE event_id = 'ev-1249'"), "p1249");
    EXPECT_EQ(a.client().get_sync_status()["pending"], 0);
    // A reply without has_more is the whole answer: one request.
    EXPECT_EQ(server.requests_to("/api/sync/pull").size(), 1u);
}

TEST_F(SyncPullTest, BadEventsCountAsConflictsAndTheRestGoOn) {
    SyncDevice a("dev-A", server.url());
    a.exec("INSERT INTO vault_pages (id, vault_id, content, version) VALUES ('page', 'v', 'mine', 9)");
    const std::string big(20 * 1024 * 1024, 'x');
    Json events = Json::array({
        5,                                                                    // not an object
        {{"entity_type", "vault"}, {"entity_id", "v1"}, {"version", "abc"}},  // version not a number
        {{"entity_type", "vault"}, {"entity_id", "v2"}, {"payload", "[1]"}},  // payload not a map
        {{"entity_type", "vault_page"}, {"entity_id", "page"}, {"version", 3}, {"payload", {{"content", big}}}},
        {{"entity_type", "vault"}, {"entity_id", "v3"}, {"event_id", "ok-1"}},
    });
    Json result = pull_with(a, {.body = Json{{"events", events}}.dump()});
    // The first three events are malformed and the fourth is version 3 against a local 9, which
    // makes 4 conflicts. The good event stands last to prove that none of them ends the loop.
    EXPECT_EQ(result.dump(), R"({"status":"ok","applied":1,"conflicts":4,"total":5,"new":1})");
    EXPECT_EQ(a.value("SELECT content FROM vault_pages WHERE id = 'page'"), "mine");
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM sync_conflicts"), 1);  // only the older page is a real conflict
    // The one row belongs to v3; the refused events for v1 and v2 left no vault behind.
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM vaults"), 1);
}

Json page_of(std::initializer_list<int> ids, std::optional<bool> has_more) {
    Json events = Json::array();
    for (int id : ids) {
        events.push_back({{"id", id}, {"event_id", "ev-" + std::to_string(id)}, {"entity_type", "project"},
                          {"entity_id", "p"}, {"event_type", "delete"}});
    }
    Json reply{{"events", events}, {"latest_event_id", ids.size() ? Json(*(ids.end() - 1)) : Json(nullptr)}};
    if (has_more) reply["has_more"] = *has_more;
    return reply;
}

// A pull asks for what follows the position it reached, follows the service's pages, and keeps
// the position per account and service address; a service that starts over is read anew.
TEST_F(SyncPullTest, PositionIsKeptPerAccountAndServiceAndPagesAreFollowed) {
    SyncDevice a("dev-A", server.url());
    write_file(a.config() / "auth_tokens.json", R"({"user_id": "kim"})");
    auto bodies = [&] {
        std::vector<std::string> out;
        for (const auto& r : server.requests_to("/api/sync/pull")) out.push_back(r.body);
        server.clear_requests();
        return out;
    };
    server.enqueue("/api/sync/pull", {.body = page_of({1, 2}, true).dump()});
    server.enqueue("/api/sync/pull", {.body = page_of({3}, false).dump()});
    EXPECT_EQ(a.engine().pull_and_apply(std::nullopt, 2).dump(),
              R"({"status":"ok","applied":3,"conflicts":0,"total":3,"new":3})");
    EXPECT_EQ(bodies(), (std::vector<std::string>{R"({"device_id":"dev-A","limit":2})",
                                                  R"({"device_id":"dev-A","since_event_id":2,"limit":2})"}));

    // The next pull starts where this one ended, and so does the next program.
    server.enqueue("/api/sync/pull", {.body = page_of({}, false).dump()});
    a.restart();
    EXPECT_EQ(a.engine().pull_and_apply()["total"], 0);
    EXPECT_EQ(bodies(), (std::vector<std::string>{R"({"device_id":"dev-A","since_event_id":3,"limit":500})"}));

    // Another account, or another service, has read nothing yet.
    write_file(a.config() / "auth_tokens.json", R"({"user_id": "lee"})");
    a.engine().pull_and_apply();
    write_file(a.config() / "auth_tokens.json", R"({"user_id": "kim"})");
    LoopbackServer other;
    other.set_default("/api/sync/pull", {.body = "{}"});
    SyncEngine elsewhere({.store = a.client().store(),
                          .auth = std::make_shared<TOVUAuth>(a.config()),
                          .server_url = other.url() + "/",
                          .user_id = "local",
                          .device_id = "dev-A"});
    elsewhere.pull_and_apply();
    EXPECT_EQ(bodies(), (std::vector<std::string>{R"({"device_id":"dev-A","limit":500})"}));
    EXPECT_EQ(other.requests_to("/api/sync/pull").at(0).body, R"({"device_id":"dev-A","limit":500})");

    // A service whose history ends before the position was set up anew: its events are read
    // from the start, once, and the position follows it.
    server.enqueue("/api/sync/pull", {.body = Json{{"events", Json::array()}, {"latest_event_id", 1}}.dump()});
    server.enqueue("/api/sync/pull", {.body = page_of({1}, false).dump()});
    EXPECT_EQ(a.engine().pull_and_apply()["total"], 1);
    EXPECT_EQ(bodies(), (std::vector<std::string>{R"({"device_id":"dev-A","since_event_id":3,"limit":500})",
                                                  R"({"device_id":"dev-A","limit":500})"}));
    server.enqueue("/api/sync/pull", {.body = page_of({}, false).dump()});
    a.engine().pull_and_apply();
    EXPECT_EQ(bodies(), (std::vector<std::string>{R"({"device_id":"dev-A","since_event_id":1,"limit":500})"}));
}

// A page that brings nothing new past the position ends the pull even when the service says
// more follow, and a service without ids is asked once, as before.
TEST_F(SyncPullTest, PagesThatDoNotMoveThePositionEndThePull) {
    SyncDevice a("dev-A", server.url());
    server.set_default("/api/sync/pull", {.body = page_of({1, 2}, true).dump()});
    a.engine().pull_and_apply();
    EXPECT_EQ(a.engine().pull_and_apply()["applied"], 2);
    EXPECT_EQ(server.requests_to("/api/sync/pull").size(), 3u);
    server.set_default("/api/sync/pull", {.body = R"({"events": [{"event_id": "x", "entity_type": "project"}], "has_more": true})"});
    server.clear_requests();
    a.engine().pull_and_apply();
    EXPECT_EQ(server.requests_to("/api/sync/pull").size(), 1u);
}

TEST_F(SyncPullTest, ClientPullPassesOnlyDigitsAsSince) {
    SyncDevice a("dev-A", server.url());
    for (const char* since : {"42", "", "4a", " 42", "-1"}) EXPECT_EQ(a.client().pull_events("", since), Json::array());
    EXPECT_EQ(a.client().pull_events(), Json::array());
    auto requests = server.requests_to("/api/sync/pull");
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].body, R"({"device_id":"dev-A","since_event_id":42,"limit":500})");
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].body, R"({"device_id":"dev-A","limit":500})");

    server.stop();
    EXPECT_EQ(a.client().pull_events("", "1"), Json::array());
}

}  // namespace
}  // namespace tovu::test
