// Two devices of one user exchanging events through one service that keeps what it is pushed
// and hands all of it out on every pull.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "tovu_client_sdk/sync/sync_fixture.hpp"

namespace tovu::test {
namespace {

class RelayService {
public:
    RelayService() {
        server_.Post("/api/sync/push", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            Json body = Json::parse(req.body);
            for (const auto& e : body["events"]) events_.push_back(e);
            res.set_content("{}", "application/json");
        });
        server_.Post("/api/sync/pull", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(Json{{"events", events_}}.dump(), "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RelayService() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    Json events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    Json events_ = Json::array();
};

TEST_F(SyncTest, EventTravelsFromOneDeviceToTheOtherAndBackOnce) {
    RelayService service;
    SyncDevice a("dev-A", service.url());
    SyncDevice b("dev-B", service.url());

    const std::string id = a.engine().create_sync_event(
        {.entity_type = "vault_page",
         .entity_id = "page-1",
         .operation = "upsert",
         .payload = {{"id", "page-1"}, {"vault_id", "vault-1"}, {"rel_path", "wiki/hot.md"}, {"title", "Hot"},
                     {"content", "latest answer"}},
         .version = 2});
    EXPECT_EQ(a.client().push_events()["pushed"], 1);

    EXPECT_EQ(b.engine().pull_and_apply().dump(), R"({"status":"ok","applied":1,"conflicts":0,"total":1})");
    EXPECT_EQ(b.value("SELECT title || ' ' || content || ' ' || version || ' ' || address FROM vault_pages"),
              "Hot latest answer 2 wiki/hot.md");
    EXPECT_EQ(b.client().get_sync_status()["pending"], 1);

    // B sends the recorded event on once, under A's id and device; a second push sends nothing.
    EXPECT_EQ(b.client().push_events().dump(), R"({"status":"ok","pushed":1,"total":1})");
    EXPECT_EQ(b.client().push_events().dump(), R"({"status":"ok","pushed":0,"total":0})");
    Json relayed = service.events();
    ASSERT_EQ(relayed.size(), 2u);
    EXPECT_EQ(relayed[1]["event_id"], id);
    EXPECT_EQ(relayed[1]["source_device_id"], "dev-A");
    EXPECT_EQ(relayed[1]["entity_version"], 2);
    EXPECT_EQ(b.value("SELECT pushed || applied FROM sync_events"), "11");

    // A knows both deliveries by their id; B as well at its next pull.
    EXPECT_EQ(a.engine().pull_and_apply().dump(), R"({"status":"ok","applied":2,"conflicts":0,"total":2})");
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM vault_pages"), 0);
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM sync_events"), 1);
    EXPECT_EQ(b.engine().pull_and_apply()["applied"], 2);
    EXPECT_EQ(b.value("SELECT COUNT(*) FROM sync_events"), 1);
}

TEST_F(SyncTest, OlderRemoteVersionBecomesOneConflictPerDelivery) {
    RelayService service;
    SyncDevice a("dev-A", service.url());
    SyncDevice b("dev-B", service.url());
    a.exec("INSERT INTO vault_pages (id, vault_id, content, version) VALUES ('page-1', 'vault-1', 'newer here', 5)");

    b.engine().create_sync_event({.entity_type = "vault_page",
                                  .entity_id = "page-1",
                                  .operation = "upsert",
                                  .payload = {{"vault_id", "vault-1"}, {"content", "older there"}},
                                  .version = 3});
    b.client().push_events();

    for (int delivery = 1; delivery <= 2; ++delivery) {
        EXPECT_EQ(a.engine().pull_and_apply().dump(), R"({"status":"ok","applied":0,"conflicts":1,"total":1})");
        EXPECT_EQ(a.value("SELECT COUNT(*) FROM sync_conflicts"), delivery);
    }
    EXPECT_EQ(a.value("SELECT local_version || '/' || remote_version || ' ' || remote_payload_json FROM sync_conflicts LIMIT 1"),
              "5/3 {\"vault_id\": \"vault-1\", \"content\": \"older there\"}");
    EXPECT_EQ(a.value("SELECT content || version FROM vault_pages"), "newer here5");
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM sync_events"), 0);
}

}  // namespace
}  // namespace tovu::test
