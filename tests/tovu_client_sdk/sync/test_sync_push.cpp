// The outgoing queue and the push: event identity, the wire form of each event, failures.
#include <gtest/gtest.h>

#include "support/cancel_later.hpp"
#include "support/loopback_server.hpp"
#include "support/silent_listener.hpp"
#include "tovu_client_sdk/sync/relay_service.hpp"
#include "tovu_client_sdk/sync/sync_fixture.hpp"
#include "tovu_client_sdk/sync/sync_peer.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu::test {
namespace {

// Sets a default reply before any device exists, so a test scripts just the replies that differ. A
// reply queued with enqueue is used up by one request to its path; after that the default answers
// again.
class SyncPushTest : public SyncTest {
protected:
    SyncPushTest() { server.set_default("", {}); }
    LoopbackServer server;
};

TEST_F(SyncPushTest, EventIdsAreDeterministicPerDevice) {
    SyncDevice a("dev-A", server.url());
    SyncDevice b("dev-B", server.url());
    // The id is the first 32 hex digits of a SHA-256 over type, entity, operation, version and
    // device id, joined by colons. Equal input on one device therefore repeats the id, while the
    // device id keeps two devices' changes at the same version apart.
    const std::string id = a.engine().generate_event_id("vault", "v1", "upsert", 3);
    EXPECT_EQ(id, sha256_hex("vault:v1:upsert:3:dev-A").substr(0, 32));
    // A version given as numeric text hashes like the number, so "3" and 3 name the same event;
    // text that is no number throws instead of yielding an id.
    EXPECT_EQ(id, a.engine().generate_event_id("vault", "v1", "upsert", Json("3")));
    EXPECT_NE(id, b.engine().generate_event_id("vault", "v1", "upsert", 3));
    EXPECT_THROW(a.engine().generate_event_id("vault", "v1", "upsert", Json("abc")), Error);
}

TEST_F(SyncPushTest, SameChangeQueuedTwiceKeepsTheFirstPayload) {
    SyncDevice a("dev-A", server.url());
    const std::string first = a.engine().create_sync_event(
        {.entity_type = "vault", .entity_id = "v1", .operation = "upsert", .payload = {{"n", 1}}, .version = 2});
    // Both calls use version 2 on the same device, so they produce the same event id. The second
    // call returns that id and leaves the stored row alone, payload included.
    const std::string second = a.engine().create_sync_event(
        {.entity_type = "vault", .entity_id = "v1", .operation = "upsert", .payload = {{"n", 2}}, .version = 2});
    EXPECT_EQ(first, second);
    Json rows = a.rows("SELECT * FROM sync_events");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["payload_json"], "{\"n\": 1}");
    EXPECT_EQ(rows[0]["source_device_id"], "dev-A");
    EXPECT_EQ(rows[0]["entity_version"], 2);

    // add_event takes the version from the payload and hands back the existing row.
    EXPECT_EQ(a.client().add_event("upsert", "vault", "v1", {{"version", 2}, {"n", 3}}), rows[0]["id"]);
    // A version that is not a number is refused before a row is written, which the unchanged count
    // below confirms.
    EXPECT_THROW(a.client().add_event("upsert", "vault", "v9", {{"version", "x"}}), Error);
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM sync_events"), 1);
}

TEST_F(SyncPushTest, EachRowTravelsAloneWithItsFallbacks) {
    // The doubled slash at the end of the base URL must not reach the request path: the requests
    // are looked up below under exactly /api/sync/push.
    SyncDevice a("dev-A", server.url() + "//");
    // Written with plain SQL because create_sync_event would fill in the ids and versions; here
    // the columns can hold the NULL, zero and empty values that the push has to replace.
    a.exec("INSERT INTO sync_events (user_id, event_type, entity_type, entity_id, payload_json, event_id, "
           "source_device_id, parent_event_id, entity_version) VALUES "
           "('local', 'upsert', 'vault', 'v1', '{\"a\": \"é\"}', 'e1', 'dev-X', 'p0', 7), "
           "('local', 'delete', 'project', 'p1', '', NULL, NULL, NULL, 0), "
           "('local', 'upsert', 'vault_page', 'pg', '{}', 'e3', '', NULL, NULL), "
           "('someone-else', 'upsert', 'vault', 'v2', '{}', 'e4', NULL, NULL, 1)");
    // Three of the four rows go out; the row of 'someone-else' is neither sent nor counted in the
    // total.
    Json result = a.client().push_events();
    EXPECT_EQ(result.dump(), R"({"status":"ok","pushed":3,"total":3})");

    auto requests = server.requests_to("/api/sync/push");
    ASSERT_EQ(requests.size(), 3u);
    // Compared as text, so key order and escaping matter too. The payload travels as a string
    // inside the JSON, hence the escaped quotes, and é stays plain UTF-8. A source device already
    // stored in the row is kept, even though dev-A is the one pushing.
    EXPECT_EQ(requests[0].body,
              R"({"device_id":"dev-A","events":[{"event_id":"e1","event_type":"upsert","entity_type":"vault",)"
              R"("entity_id":"v1","entity_version":7,"payload_json":"{\"a\": \"é\"}","source_device_id":"dev-X",)"
              R"("parent_event_id":"p0"}]})");
    // The fallbacks at work: an empty payload becomes {}, version 0 becomes 1 and a NULL source
    // device becomes the pushing device. A missing event id or parent has no substitute and is
    // sent as null.
    EXPECT_EQ(requests[1].body,
              R"({"device_id":"dev-A","events":[{"event_id":null,"event_type":"delete","entity_type":"project",)"
              R"("entity_id":"p1","entity_version":1,"payload_json":"{}","source_device_id":"dev-A",)"
              R"("parent_event_id":null}]})");
    // A NULL version is treated like 0, and an empty source device like a NULL one.
    EXPECT_EQ(Json::parse(requests[2].body)["events"][0]["entity_version"], 1);
    EXPECT_EQ(Json::parse(requests[2].body)["events"][0]["source_device_id"], "dev-A");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].has_header("Authorization"));
    // One kept connection carries the whole push.
    EXPECT_EQ(requests[1].remote_port, requests[0].remote_port);
    EXPECT_EQ(requests[2].remote_port, requests[0].remote_port);
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM sync_events WHERE pushed = 0"), 1);  // the other owner's row
}

TEST_F(SyncPushTest, EmptyQueueMakesNoRequest) {
    SyncDevice a("dev-A", server.url());
    // The engine reports accepted rows as "sent", while the client's push_events reports them as
    // "pushed"; "total" is the number of rows tried in both.
    EXPECT_EQ(a.engine().push_events().dump(), R"({"status":"ok","sent":0,"total":0})");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncPushTest, FailedSendIsRecordedAndTheOthersGoOn) {
    SyncDevice a("dev-A", server.url());
    for (const char* id : {"v1", "v2", "v3"}) {
        a.engine().create_sync_event({.entity_type = "vault", .entity_id = id, .operation = "upsert"});
    }
    std::string long_body;
    // Each é takes two bytes in UTF-8, so the body is 2500 characters but 5000 bytes. This tells a
    // limit counted in characters from one counted in bytes, which could also split a character.
    for (int i = 0; i < 2500; ++i) long_body += "é";
    // Events go out in queue order, one request each: v1 gets this reply, v2 the 500 below, and v3
    // the default once the queue is empty.
    server.enqueue("/api/sync/push", {});
    server.enqueue("/api/sync/push", {.status = 500, .content_type = "text/plain", .body = long_body});
    EXPECT_EQ(a.engine().push_events().dump(), R"({"status":"ok","sent":2,"total":3})");

    Json rows = a.rows("SELECT entity_id, pushed, retry_count, last_error FROM sync_events ORDER BY id");
    EXPECT_EQ(rows[0]["pushed"], 1);
    EXPECT_EQ(rows[2]["pushed"], 1);
    EXPECT_EQ(rows[1]["pushed"], 0);
    EXPECT_EQ(rows[1]["retry_count"], 1);
    const std::string error = rows[1]["last_error"];
    // The stored error starts with the status, and the limit of 2000 characters includes that
    // prefix, not just the body.
    EXPECT_EQ(error.rfind("HTTP 500", 0), 0u);
    EXPECT_EQ(utf8_length(error), 2000u);

    // The row that failed waits out its back-off; then the next push tries only it.
    EXPECT_EQ(a.engine().push_events().dump(), R"({"status":"ok","sent":0,"total":0})");
    // Moves the device's own clock, so no real time passes. After one failure the row is due again
    // once exactly kPushBackoffStart has gone by.
    a.clock().advance(kPushBackoffStart);
    EXPECT_EQ(a.engine().push_events().dump(), R"({"status":"ok","sent":1,"total":1})");
    EXPECT_EQ(Json::parse(server.requests_to("/api/sync/push").back().body)["events"][0]["entity_id"], "v2");
}

// A push and then a pull, each stopped from a second thread, end long before any time limit.
void expect_push_and_pull_stopped(SyncDevice& a) {
    for (bool pull : {false, true}) {
        SCOPED_TRACE(pull ? "pull" : "push");
        // Each round needs its own handle, since the one from the push has already been cancelled
        // when the pull starts.
        CancelHandle cancel = make_cancel_handle();
        test::Stopwatch watch;
        // Has to be set up before the call below, which blocks this thread until the handle is
        // cancelled.
        test::CancelLater stopper(cancel);
        if (pull) {
            EXPECT_THROW(a.engine().pull_and_apply(std::nullopt, 200, cancel), CancelledError);
        } else {
            EXPECT_THROW(a.engine().push_events(100, cancel), CancelledError);
        }
        EXPECT_LT(watch.seconds(), 3.0);
    }
}

TEST_F(SyncPushTest, CancelStopsThePushAndThePullWithoutCountingAFailure) {
    SilentListener hung;
    SyncDevice a("dev-A", hung.url());
    a.engine().create_sync_event({.entity_type = "vault", .entity_id = "v1", .operation = "upsert"});
    a.engine().create_sync_event({.entity_type = "vault", .entity_id = "v2", .operation = "upsert"});
    // One cancelled push covers both the row being sent and the row still behind it. Neither may
    // gain a retry, because a counted failure would put it into back-off although the user merely
    // stopped the sync.
    expect_push_and_pull_stopped(a);
    Json rows = a.rows("SELECT pushed, retry_count FROM sync_events ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    for (const Json& row : rows) {
        EXPECT_EQ(row["pushed"], 0);
        EXPECT_EQ(row["retry_count"], 0);
    }
}

// A push or pull with an expired token first refreshes it: Stop ends that wait as well.
TEST_F(SyncPushTest, CancelEndsTheTokenRefreshBeforeAPushOrPull) {
    SilentListener refresh_service;
    SyncDevice a("dev-A", server.url());
    // The expiry lies far in the past, which forces a refresh, and the refresh goes to the silent
    // service while the push address points at the working server. An empty request list there
    // shows that the wait was ended during the refresh, before any event was sent.
    write_file(a.config() / "auth_tokens.json",
               Json{{"access_token", "old"}, {"refresh_token", "r"}, {"token_expires_at", "2000-01-01T00:00:00Z"},
                    {"server_url", refresh_service.url()}}.dump());
    a.engine().create_sync_event({.entity_type = "vault", .entity_id = "v1", .operation = "upsert"});
    expect_push_and_pull_stopped(a);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncPushTest, UnreachableServiceCountsAFailureOnEveryRow) {
    SyncDevice a("dev-A", server.url());
    a.engine().create_sync_event({.entity_type = "vault", .entity_id = "v1", .operation = "upsert"});
    a.engine().create_sync_event({.entity_type = "vault", .entity_id = "v2", .operation = "upsert"});
    // Stopped after the device took its URL, so each send fails without any HTTP status. The first
    // failure does not end the push: the second row is tried and counted as well.
    server.stop();
    EXPECT_EQ(a.client().push_events().dump(), R"({"status":"ok","pushed":0,"total":2})");
    // A NULL last_error does not pass this comparison either, so a sum of 2 means that both rows
    // recorded an error text along with their retry.
    EXPECT_EQ(a.value("SELECT SUM(retry_count) FROM sync_events WHERE last_error <> ''"), 2);
    EXPECT_EQ(a.client().get_sync_status()["pending"], 2);
}

TEST_F(SyncPushTest, TokenTravelsOnlyWhenThereIsOne) {
    SyncDevice a("dev-A", server.url());
    a.engine().create_sync_event({.entity_type = "vault", .entity_id = "v1", .operation = "upsert"});
    a.engine().push_events();
    a.engine().pull_and_apply();
    for (const auto& request : server.requests()) EXPECT_FALSE(request.has_header("Authorization")) << request.path;

    server.clear_requests();
    // The newline at the end of the token must be gone by the time it reaches the header, as the
    // exact comparison below demands.
    a.sign_in("tok-123\n");
    a.engine().create_sync_event({.entity_type = "vault", .entity_id = "v2", .operation = "upsert"});
    a.engine().push_events();
    a.engine().pull_and_apply();
    // One push and one pull: v1 was accepted in the first half and is not sent again, so the push
    // carries v2 alone.
    ASSERT_EQ(server.requests().size(), 2u);
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
}

TEST_F(SyncPushTest, StatusCountsEveryOwner) {
    SyncDevice a("dev-A", server.url());
    // Pending depends on pushed alone: the 'other' row counts although it is applied and a push
    // would skip its owner, and the third row counts just towards the total.
    a.exec("INSERT INTO sync_events (user_id, event_type, entity_type, pushed, applied) VALUES "
           "('local', 'upsert', 'vault', 0, 0), ('other', 'upsert', 'vault', 0, 1), ('local', 'upsert', 'vault', 1, 0)");
    Json status = a.client().get_sync_status();
    EXPECT_EQ(status.dump(), Json({{"status", "ok"},
                                   {"db_path", a.store().db_path().string()},
                                   {"pending", 2},
                                   {"total", 3},
                                   {"failed", 0},
                                   {"waiting", 0}})
                                 .dump());
    EXPECT_EQ(SyncClientTestPeer::pending_events(a.client()).size(), 2u);
}

}  // namespace
}  // namespace tovu::test

namespace tovu::test {
namespace {

TEST_F(SyncPushTest, OnlyATwoHundredsReplyWithJsonOrNothingAcceptsAnEvent) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool accepted;
    };
    // A row marked as pushed is not sent again, so a wrong acceptance would lose the event. That
    // is why a 200 with an HTML page counts as a failure, and why a redirect does too, even with
    // an empty body.
    const std::vector<Case> cases = {
        {"200 with JSON", {.status = 200, .body = R"({"ok": true})"}, true},
        {"201 empty", {.status = 201, .body = ""}, true},
        {"204", {.status = 204, .body = ""}, true},
        {"308 redirect", {.status = 308, .content_type = "text/plain", .body = ""}, false},
        {"302 redirect", {.status = 302, .content_type = "text/html", .body = "<a href=x>moved</a>"}, false},
        {"captive portal 200 page", {.status = 200, .content_type = "text/html", .body = "<html>Sign in</html>"}, false},
        {"399", {.status = 399, .body = "{}"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice a("dev-A", server.url());
        a.engine().create_sync_event({.entity_type = "vault", .entity_id = "v1", .operation = "upsert"});
        server.enqueue("/api/sync/push", c.reply);
        EXPECT_EQ(a.engine().push_events()["sent"], c.accepted ? 1 : 0);
        // An accepted event leaves last_error NULL, so this column separates "no error" from an
        // error with an empty text.
        Json row = a.rows("SELECT pushed, retry_count, last_error IS NOT NULL AS failed FROM sync_events")[0];
        EXPECT_EQ(row["pushed"], c.accepted ? 1 : 0);
        EXPECT_EQ(row["retry_count"], c.accepted ? 0 : 1);
        EXPECT_EQ(row["failed"], c.accepted ? 0 : 1);
        // Each round queues the same change on dev-A and so gets the same event id. If the store
        // carried over, the old row would be found instead of a new one, and the row read above
        // would belong to an earlier case.
        tovu::testing::reset_shared_store();
    }
}

TEST_F(SyncTest, RefusedOldestRowsWaitThenParkWithoutBlockingNewerOnesAndComeBackWithRetry) {
    // The service refuses an event when this predicate returns true, here for ids that start with
    // "bad-".
    RelayService service([](const Json& event) { return event["entity_id"].get<std::string>().rfind("bad-", 0) == 0; });
    SyncDevice a("dev-A", service.url());
    // One push takes at most 100 rows, oldest first. A hundred refused rows fill it completely and
    // leave "good", the 101st, for the next push.
    for (int i = 0; i < 100; ++i) {
        a.engine().create_sync_event({.entity_type = "vault", .entity_id = "bad-" + std::to_string(i), .operation = "upsert"});
    }
    a.engine().create_sync_event({.entity_type = "vault", .entity_id = "good", .operation = "upsert"});

    EXPECT_EQ(a.client().push_events().dump(), R"({"status":"ok","pushed":0,"total":100})");
    Json status = a.client().get_sync_status();
    EXPECT_EQ(status["waiting"], 100);
    EXPECT_EQ(status["failed"], 0);
    // The refused rows wait, so the newer row goes at once.
    EXPECT_EQ(a.client().push_events().dump(), R"({"status":"ok","pushed":1,"total":1})");
    ASSERT_EQ(service.events().size(), 1u);
    EXPECT_EQ(service.events()[0]["entity_id"], "good");

    // Each wait doubles; the rows are not tried before it is over.
    std::chrono::seconds wait = kPushBackoffStart;
    // Starts at 2 because the push above was the first failure. The wait before failure n is
    // kPushBackoffStart times 2^(n-2), so 64 times the start before the eighth. The plain doubling
    // matches the engine only while that stays within kPushBackoffCap.
    for (std::int64_t failure = 2; failure <= kPushParkAfter; ++failure) {
        // Checks both sides of the limit: one second early nothing is tried, and at the exact
        // second all 100 rows are.
        a.clock().advance(wait - std::chrono::seconds(1));
        EXPECT_EQ(a.client().push_events()["total"], 0) << failure;
        a.clock().advance(std::chrono::seconds(1));
        EXPECT_EQ(a.client().push_events()["total"], 100) << failure;
        wait *= 2;
    }
    status = a.client().get_sync_status();
    // At kPushParkAfter failures a row moves from waiting to failed, yet it stays pending because
    // it has not been delivered.
    EXPECT_EQ(status["failed"], 100);
    EXPECT_EQ(status["waiting"], 0);
    EXPECT_EQ(status["pending"], 100);
    EXPECT_EQ(a.value("SELECT MIN(retry_count) || '-' || MAX(retry_count) FROM sync_events WHERE pushed = 0"), "8-8");
    // A day is longer than the longest back-off, so a total of 0 means the rows are parked rather
    // than still waiting.
    a.clock().advance(std::chrono::hours(24));
    EXPECT_EQ(a.client().push_events()["total"], 0);

    const auto first_bad = a.value("SELECT MIN(id) FROM sync_events WHERE pushed = 0").get<std::int64_t>();
    EXPECT_EQ(a.client().retry(first_bad).dump(), R"({"status":"ok","retried":1})");
    // Retry by id throws both for a row that is not held back and for an id that does not exist;
    // without an id it releases whatever is held back and reports how many.
    EXPECT_THROW(a.client().retry(first_bad), Error);  // no longer parked
    EXPECT_THROW(a.client().retry(999999), Error);
    EXPECT_EQ(a.client().get_sync_status()["failed"], 99);
    EXPECT_EQ(a.client().retry(std::nullopt).dump(), R"({"status":"ok","retried":99})");
    EXPECT_EQ(a.client().push_events()["total"], 100);
    // One more failure puts the rows back to waiting instead of failed, so retry also started
    // their failure count afresh; with the old count they would park again at once.
    EXPECT_EQ(a.client().get_sync_status()["waiting"], 100);
}

// A sync the user starts means now: rows waiting in their back-off go at once, and all of them,
// not a hundred; a script's push keeps the back-off; retry --all releases waiting rows too.
TEST_F(SyncPushTest, SyncNowAndRetrySendWaitingRowsAtOnceAndAScriptsPushWaits) {
    SyncDevice a("dev-A", server.url());
    // The rows split into three groups: v0 to v99 fail in the first push, v100 to v199 go in the
    // second, and v200 to v249 are left for sync_now together with the hundred still waiting,
    // which makes its 150.
    for (int i = 0; i < 250; ++i) {
        a.engine().create_sync_event({.entity_type = "vault", .entity_id = "v" + std::to_string(i), .operation = "upsert"});
    }
    server.set_default("/api/sync/push", {.status = 503, .body = "down"});
    EXPECT_EQ(a.client().push_events().dump(), R"({"status":"ok","pushed":0,"total":100})");
    EXPECT_EQ(a.client().get_sync_status()["waiting"], 100);

    // The network is back; a push in a script's loop still waits for the back-off.
    server.set_default("/api/sync/push", {.body = "{}"});
    server.clear_requests();
    EXPECT_EQ(a.client().push_events().dump(), R"({"status":"ok","pushed":100,"total":100})");
    // Taken before sync_now adds its own requests, so the size and first entry checked later
    // belong to the second push alone.
    const auto sent_by_push = server.requests_to("/api/sync/push");
    EXPECT_EQ(a.client().get_sync_status()["waiting"], 100);

    Json now = a.client().sync_now();
    EXPECT_EQ(now["push"].dump(), R"({"status":"ok","pushed":150,"total":150})");
    EXPECT_EQ(now["pull"]["status"], "ok");
    Json status = a.client().get_sync_status();
    EXPECT_EQ(status["pending"], 0);
    EXPECT_EQ(status["waiting"], 0);
    // The first push's rows were the newer ones, not the waiting ones.
    ASSERT_EQ(sent_by_push.size(), 100u);
    EXPECT_EQ(Json::parse(sent_by_push[0].body)["events"][0]["entity_id"], "v100");

    // A row that keeps failing is tried once per Sync now, not again and again.
    a.engine().create_sync_event({.entity_type = "vault", .entity_id = "late", .operation = "upsert"});
    server.set_default("/api/sync/push", {.status = 503, .body = "down"});
    EXPECT_EQ(a.client().sync_now()["push"]["total"], 1);
    EXPECT_EQ(a.client().sync_now()["push"]["total"], 1);
    // The failed sync_now calls still put the row into back-off, so an ordinary push finds nothing
    // due until the retry below releases it.
    EXPECT_EQ(a.client().push_events()["total"], 0);
    server.set_default("/api/sync/push", {.body = "{}"});
    EXPECT_EQ(a.client().retry(std::nullopt).dump(), R"({"status":"ok","retried":1})");
    EXPECT_EQ(a.client().push_events().dump(), R"({"status":"ok","pushed":1,"total":1})");
}

// After n failures the wait is the start value times 2^(n-1), limited by the cap: 4 failures give
// 8 times the start. The huge count checks that the doubling stops at the cap instead of
// overflowing.
TEST(SyncBackoff, DoublesFromAFewSecondsUpToAnHour) {
    EXPECT_EQ(detail::push_backoff(1), kPushBackoffStart);
    EXPECT_EQ(detail::push_backoff(2), kPushBackoffStart * 2);
    EXPECT_EQ(detail::push_backoff(4), kPushBackoffStart * 8);
    EXPECT_EQ(detail::push_backoff(30), kPushBackoffCap);
    EXPECT_EQ(detail::push_backoff(1000000), kPushBackoffCap);
}

}  // namespace
}  // namespace tovu::test
