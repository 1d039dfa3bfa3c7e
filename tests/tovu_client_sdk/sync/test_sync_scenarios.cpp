// Devices of one user syncing through one service that keeps what it is pushed and hands all of it
// out on every pull: long histories, concurrent edits, pending edits, and settling conflicts.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tovu_client_sdk/sync/relay_service.hpp"
#include "tovu_client_sdk/sync/sync_fixture.hpp"
#include "tovu_client_sdk/sync/sync_peer.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu::test {
namespace {

class SyncScenario : public RelayedSyncTest {
protected:
    static void edit(SyncDevice& d, const std::string& page, const std::string& text) { edit_page(d, page, text); }
    static Json sync(SyncDevice& d) { return sync_fully(d); }
    static std::map<std::string, std::string> pages(SyncDevice& d) { return page_texts(d); }

    // The page texts that conflicts keep, over every side that lost.
    static std::multiset<std::string> kept_texts(SyncDevice& d) {
        std::multiset<std::string> out;
        for (const auto& c : d.client().conflicts(true)) {
            for (const auto& side : c["sides"]) {
                if (!side["current"].get<bool>()) out.insert(side["text"].get<std::string>());
            }
        }
        return out;
    }

    // The text of the one side of a listed conflict that lost, made on `device`.
    static std::string lost_text(const Json& conflict, const std::string& device) {
        for (const auto& side : conflict["sides"]) {
            if (!side["current"].get<bool>() && side["device_id"] == device) return side["text"];
        }
        return "(none)";
    }
};

TEST_F(SyncScenario, TwoThousandEventsReachTheOtherDeviceInOnePull) {
    auto a = device("dev-A");
    auto b = device("dev-B");
    for (int i = 0; i < 2000; ++i) edit(*a, "p" + std::to_string(i), "text " + std::to_string(i));
    sync(*a);
    ASSERT_EQ(service.events().size(), 2000u);

    // A service that keeps no position hands out its whole history: every event of it is
    // handled, many to a transaction, instead of 200 new ones a pull.
    EXPECT_EQ(b->engine().pull_and_apply().dump(), R"({"status":"ok","applied":2000,"conflicts":0,"total":2000,"new":2000})");
    EXPECT_EQ(b->engine().pull_and_apply().dump(), R"({"status":"ok","applied":2000,"conflicts":0,"total":2000,"new":0})");
    EXPECT_EQ(pages(*b), pages(*a));
    // Nothing that came from the service goes back to it.
    EXPECT_EQ(b->client().push_events()["total"], 0);
    EXPECT_EQ(service.events().size(), 2000u);
}

// Workflow definitions written through the repository, and events added by hand, are applied on
// the device that made them and travel: two devices that write one definition at once end with the
// same one, and the other is kept in a conflict row.
TEST_F(SyncScenario, WorkflowWritesAndAddedEventsTravelAndATieKeepsTheLoser) {
    auto a = device("dev-A");
    auto b = device("dev-B");
    a->store().upsert_workflow_definition({.definition_id = "wf", .name = "A", .workflow_json = {{"steps", 1}}});
    b->store().upsert_workflow_definition({.definition_id = "wf", .name = "B", .workflow_json = {{"steps", 2}}});
    // A second write on one device is a new version, not a second event at the same one.
    a->store().upsert_workflow_definition({.definition_id = "wf", .name = "A2", .workflow_json = {{"steps", 3}}});
    EXPECT_EQ(a->value("SELECT version FROM workflow_definitions WHERE id = 'wf'"), 2);

    a->client().add_event("upsert", "workflow_definition", "wf-x", {{"name", "X"}, {"version", 3}});
    b->client().add_event("upsert", "workflow_definition", "wf-x", {{"name", "Y"}, {"version", 3}});
    EXPECT_EQ(a->value("SELECT name || version FROM workflow_definitions WHERE id = 'wf-x'"), "X3");

    for (int round = 0; round < 2; ++round) {
        sync(*a);
        sync(*b);
    }
    const std::string query = "SELECT id || ' ' || name || ' ' || version || ' ' || workflow_json FROM workflow_definitions ORDER BY id";
    EXPECT_EQ(a->rows(query), b->rows(query));
    EXPECT_EQ(a->value("SELECT name FROM workflow_definitions WHERE id = 'wf'"), "A2");

    // The tie at version 3: one side won everywhere, the other is kept once.
    std::multiset<std::string> kept;
    for (SyncDevice* d : {a.get(), b.get()}) {
        for (const auto& c : d->client().conflicts(true)) {
            if (c.at("entity_id") != "wf-x") continue;
            for (const auto& side : c.at("sides")) {
                if (side.at("current") == false) kept.insert(Json::parse(side.at("text").get<std::string>()).value("name", ""));
            }
        }
    }
    const std::string winner = a->value("SELECT name FROM workflow_definitions WHERE id = 'wf-x'");
    const std::string loser = winner == "X" ? "Y" : "X";
    EXPECT_EQ(kept.count(loser), 1u) << a->client().conflicts(true).dump() << b->client().conflicts(true).dump();
    EXPECT_EQ(a->client().get_sync_status()["pending"], 0);
    EXPECT_EQ(b->client().get_sync_status()["pending"], 0);
}

TEST_F(SyncScenario, ConcurrentSameVersionEditsConvergeAndEachLoserIsKeptOnce) {
    auto a = device("dev-A");
    auto b = device("dev-B");
    const int kPages = 500;
    for (int i = 0; i < kPages; ++i) edit(*a, "p" + std::to_string(i), "first");
    sync(*a);
    sync(*b);
    for (int i = 0; i < kPages; ++i) {
        edit(*a, "p" + std::to_string(i), "A" + std::to_string(i));
        edit(*b, "p" + std::to_string(i), "B" + std::to_string(i));
    }
    sync(*a);
    // The service holds A's first versions and both edits; nobody sent back what it pulled.
    EXPECT_EQ(sync(*b)["total"], 3 * kPages);
    sync(*a);

    const auto on_a = pages(*a);
    EXPECT_EQ(on_a, pages(*b));
    std::multiset<std::string> kept = kept_texts(*a);
    kept.merge(kept_texts(*b));
    int a_won = 0;
    for (int i = 0; i < kPages; ++i) {
        const std::string id = "p" + std::to_string(i);
        const std::string ta = "A" + std::to_string(i);
        const std::string tb = "B" + std::to_string(i);
        // The greater event id wins on both devices.
        const std::string ea = a->engine().generate_event_id("vault_page", id, "upsert", 2);
        const std::string eb = b->engine().generate_event_id("vault_page", id, "upsert", 2);
        const std::string winner = ea > eb ? ta : tb;
        const std::string loser = ea > eb ? tb : ta;
        a_won += ea > eb;
        EXPECT_EQ(on_a.at(id), winner + " v2");
        // Both devices keep the text that lost, in one conflict each.
        EXPECT_EQ(kept.count(loser), 2u) << id;
    }
    EXPECT_GT(a_won, 0);
    EXPECT_LT(a_won, kPages);
    // Nothing more travels, and further syncs add no conflict.
    sync(*b);
    sync(*a);
    EXPECT_EQ(a->client().conflicts().size(), static_cast<std::size_t>(kPages));
    EXPECT_EQ(b->client().conflicts().size(), static_cast<std::size_t>(kPages));
    for (const auto& c : a->client().conflicts()) EXPECT_EQ(c["count"], 2);
    EXPECT_EQ(a->client().get_sync_status()["pending"], 0);
    EXPECT_EQ(b->client().get_sync_status()["pending"], 0);
}

// A page deleted on A while B, not knowing of it, edits it once or twice; C only listens, and
// hears of the deletion first. Each device ends with the page deleted or with the losing side kept
// in an open conflict, never with the page back as if nobody had deleted it; and all end alike.
TEST_F(SyncScenario, ADeletionAndAConcurrentEditEndInTheDeletionOrAConflict) {
    auto a = device("dev-A");
    auto b = device("dev-B");
    auto c = device("dev-C");
    const int kPages = 16;  // half edited once on B, half twice; enough for both ties' outcomes
    auto page = [](int i) { return "p" + std::to_string(i); };
    for (int i = 0; i < kPages; ++i) edit(*a, page(i), "first");
    sync(*a);
    sync(*b);
    sync(*c);
    for (int i = 0; i < kPages; ++i) {
        a->client().add_event("delete", "vault_page", page(i), Json::object());
        edit(*b, page(i), "B once");
        if (i % 2 == 1) edit(*b, page(i), "B twice");
    }
    EXPECT_EQ(a->value("SELECT MIN(version) FROM vault_pages WHERE deleted = 1"), 2);
    sync(*a);
    sync(*c);
    sync(*b);
    sync(*a);
    sync(*c);

    auto outcome = [&](SyncDevice& d) {
        std::set<std::string> in_conflict;
        for (const auto& conflict : d.client().conflicts()) in_conflict.insert(conflict["entity_id"].get<std::string>());
        std::map<std::string, std::string> out;
        for (const auto& row : d.rows("SELECT id, deleted, content || ' v' || version AS c FROM vault_pages")) {
            const std::string id = row["id"];
            const bool deleted = row["deleted"] == 1;
            EXPECT_TRUE(deleted || in_conflict.contains(id)) << id << ": " << row.dump();
            out[id] = deleted ? "deleted" : row["c"].get<std::string>();
        }
        return out;
    };
    const auto on_a = outcome(*a);
    EXPECT_EQ(on_a, outcome(*b));
    EXPECT_EQ(on_a, outcome(*c));
}

TEST_F(SyncScenario, PendingLocalEditOverwrittenByAHigherVersionSurvivesInAConflictRow) {
    auto a = device("dev-A");
    auto b = device("dev-B");
    edit(*a, "page", "shared start");
    sync(*a);
    sync(*b);
    edit(*b, "page", "B two");
    edit(*b, "page", "B three");
    sync(*b);
    edit(*a, "page", "A's unsent words");
    a->engine().pull_and_apply();

    EXPECT_EQ(pages(*a).at("page"), "B three v3");
    Json open = a->client().conflicts();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(lost_text(open[0], "dev-A"), "A's unsent words");
    EXPECT_EQ(open[0]["sides"][0]["text"], "B three");
    EXPECT_EQ(open[0]["count"], 2);
    EXPECT_EQ(open[0]["status"], "open");
}

TEST_F(SyncScenario, AnEditBeatenAtItsVersionIsKeptEvenWhenAHigherVersionArrivesFirst) {
    auto a = device("dev-A");
    auto b = device("dev-B");
    // A page on which B's change at version 2 beats A's.
    std::string page;
    for (int i = 0; page.empty(); ++i) {
        const std::string id = "page-" + std::to_string(i);
        if (b->engine().generate_event_id("vault_page", id, "upsert", 2) >
            a->engine().generate_event_id("vault_page", id, "upsert", 2)) {
            page = id;
        }
    }
    edit(*a, page, "start");
    sync(*a);
    sync(*b);
    edit(*b, page, "B two");
    edit(*a, page, "A two");
    sync(*a);
    sync(*b);  // B keeps its own version 2 and builds on it
    edit(*b, page, "B three");
    sync(*b);
    // A meets B's version 3 before B's version 2: its own version 2 is replaced first.
    std::vector<Json> from_b;
    for (const auto& e : service.events()) {
        if (e["source_device_id"] == "dev-B" && e["entity_id"] == page) from_b.push_back(e);
    }
    ASSERT_EQ(from_b.size(), 2u);
    EXPECT_TRUE(SyncEngineTestPeer::apply(a->engine(), from_b[1]));
    EXPECT_TRUE(SyncEngineTestPeer::apply(a->engine(), from_b[0]));

    EXPECT_EQ(pages(*a).at(page), "B three v3");
    Json kept = a->client().conflicts();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(lost_text(kept[0], "dev-A"), "A two");
    EXPECT_EQ(kept[0]["sides"][0]["text"], "B three");
}

TEST_F(SyncScenario, ResolvingEitherWayReachesTheOtherDeviceAndClosesItsConflicts) {
    for (const std::string keep : {"local", "remote"}) {
        SCOPED_TRACE(keep);
        RelayService relay;
        SyncDevice a("dev-A", relay.url());
        SyncDevice b("dev-B", relay.url());
        for (SyncDevice* d : {&a, &b}) d->exec("INSERT INTO vaults (id, name) VALUES ('vault-1', 'shared')");
        edit(a, "page", "start");
        sync(a);
        sync(b);
        // B moves two versions ahead while A's edit waits unsent: both end with an open conflict.
        edit(b, "page", "B two");
        edit(b, "page", "B three");
        sync(b);
        edit(a, "page", "A two");
        a.engine().pull_and_apply();
        sync(a);
        sync(b);
        Json on_a = a.client().conflicts();
        ASSERT_EQ(on_a.size(), 1u);
        ASSERT_EQ(b.client().conflicts().size(), 1u);

        Json settled = a.client().resolve(on_a[0]["conflict_id"], keep);
        EXPECT_EQ(settled["version"], 4);
        EXPECT_EQ(lost_text(on_a[0], "dev-A"), "A two");
        const std::string expected = std::string(keep == "local" ? "A two" : "B three") + " v4";
        EXPECT_EQ(pages(a).at("page"), expected);
        EXPECT_TRUE(a.client().conflicts().empty());
        EXPECT_EQ(a.client().conflicts(true)[0]["resolution"], keep);
        EXPECT_THROW(a.client().resolve(on_a[0]["conflict_id"], keep), Error);

        sync(a);
        sync(b);
        EXPECT_EQ(pages(b).at("page"), expected);
        EXPECT_TRUE(b.client().conflicts().empty());
        EXPECT_EQ(b.client().conflicts(true)[0]["resolution"], "superseded");
        sync(a);
        EXPECT_TRUE(a.client().conflicts().empty());
        tovu::testing::reset_shared_store();
    }
}

}  // namespace
}  // namespace tovu::test
