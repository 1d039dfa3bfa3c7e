// Two devices of one user exchanging events through one service that keeps what it is pushed
// and hands all of it out on every pull.
#include <gtest/gtest.h>

#include "tovu_client_sdk/sync/relay_service.hpp"
#include "tovu_client_sdk/sync/sync_fixture.hpp"

namespace tovu::test {
namespace {

TEST_F(SyncTest, EventTravelsFromOneDeviceToTheOtherAndNeverBack) {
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

    EXPECT_EQ(b.engine().pull_and_apply().dump(), R"({"status":"ok","applied":1,"conflicts":0,"total":1,"new":1})");
    EXPECT_EQ(b.value("SELECT title || ' ' || content || ' ' || version || ' ' || address FROM vault_pages"),
              "Hot latest answer 2 wiki/hot.md");
    // The service holds the event already: B sends nothing back.
    EXPECT_EQ(b.client().get_sync_status()["pending"], 0);
    EXPECT_EQ(b.client().push_events().dump(), R"({"status":"ok","pushed":0,"total":0})");
    Json relayed = service.events();
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0]["event_id"], id);
    EXPECT_EQ(b.value("SELECT pushed || applied FROM sync_events"), "11");

    // A knows its own event by its id; B as well at its next pull.
    EXPECT_EQ(a.engine().pull_and_apply().dump(), R"({"status":"ok","applied":1,"conflicts":0,"total":1,"new":0})");
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM vault_pages"), 0);
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM sync_events"), 1);
    EXPECT_EQ(b.engine().pull_and_apply()["applied"], 1);
    EXPECT_EQ(b.value("SELECT COUNT(*) FROM sync_events"), 1);
}

TEST_F(SyncTest, OlderRemoteVersionBecomesOneConflictWhateverTheDeliveries) {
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

    EXPECT_EQ(a.engine().pull_and_apply().dump(), R"({"status":"ok","applied":0,"conflicts":1,"total":1,"new":0})");
    // Delivered again: known by its id, so no second conflict row.
    EXPECT_EQ(a.engine().pull_and_apply().dump(), R"({"status":"ok","applied":1,"conflicts":0,"total":1,"new":0})");
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM sync_conflicts"), 1);
    EXPECT_EQ(a.value("SELECT local_version || '/' || remote_version || ' ' || local_payload_json || ' ' || "
                      "remote_payload_json FROM sync_conflicts"),
              "5/3 {\"id\": \"page-1\", \"vault_id\": \"vault-1\", \"rel_path\": null, \"title\": null, "
              "\"content\": \"newer here\"} {\"vault_id\": \"vault-1\", \"content\": \"older there\"}");
    EXPECT_EQ(a.value("SELECT content || version FROM vault_pages"), "newer here5");
    EXPECT_EQ(a.value("SELECT applied || pushed FROM sync_events"), "01");
}

}  // namespace
}  // namespace tovu::test
