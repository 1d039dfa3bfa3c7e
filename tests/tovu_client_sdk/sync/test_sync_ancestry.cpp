// What a version was built on, across devices: late deliveries are no conflict, edits of
// different lines merge to the same text and event everywhere, overlapping ones leave one
// conflict per record, and a settlement closes elsewhere only what it covered.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tovu_client_sdk/sync/relay_service.hpp"
#include "tovu_client_sdk/sync/sync_fixture.hpp"
#include "tovu_client_sdk/sync/sync_peer.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu::test {
namespace {

class SyncAncestry : public RelayedSyncTest {
protected:
    static std::int64_t open_conflicts(SyncDevice& d) {
        return d.value("SELECT COUNT(*) FROM sync_conflicts WHERE status = 'open'").get<std::int64_t>();
    }

    // The events of the service for one page, in the order it took them.
    Json events_of(const std::string& page) {
        Json out = Json::array();
        for (const auto& e : service.events()) {
            if (e["entity_id"] == page) out.push_back(e);
        }
        return out;
    }
};

std::string lines(std::initializer_list<const char*> all) {
    std::string text;
    for (const char* line : all) text += std::string(line) + "\n";
    return text;
}

// The fault: a newer version from one device reaches a third before the older version from
// another device that it was built on.
TEST_F(SyncAncestry, ALateOlderVersionFromAnotherDeviceIsNoConflict) {
    auto a = device("dev-A");
    auto b = device("dev-B");
    auto c = device("dev-C");
    edit_page(*a, "page", "one");
    sync_fully(*a);
    sync_fully(*c);
    edit_page(*a, "page", "two by A");
    sync_fully(*a);
    sync_fully(*b);
    edit_page(*b, "page", "three by B, on A's two");
    sync_fully(*b);

    Json history = events_of("page");
    auto by_version = [&](int v) {
        for (const auto& e : history) {
            if (e["entity_version"] == v && e["source_device_id"] != "dev-C") return e;
        }
        return Json();
    };
    const Json two = by_version(2);
    const Json three = by_version(3);
    ASSERT_EQ(three["parent_event_id"], two["event_id"]);
    EXPECT_TRUE(SyncEngineTestPeer::apply(c->engine(), three));
    EXPECT_TRUE(SyncEngineTestPeer::apply(c->engine(), two));
    EXPECT_EQ(page_texts(*c).at("page"), "three by B, on A's two v3");
    EXPECT_EQ(open_conflicts(*c), 0);
    EXPECT_EQ(c->value("SELECT COUNT(*) FROM sync_events WHERE event_id = ?", {two["event_id"]}), 1);
}

// Two devices change different lines of one note from one version: both end with the merge,
// written once under one event id, and a third and fourth device get it whatever the order.
TEST_F(SyncAncestry, EditsOfDifferentLinesMergeToOneTextAndEventEverywhere) {
    auto a = device("dev-A");
    auto b = device("dev-B");
    const std::string start = lines({"# Plan", "", "first", "", "middle", "", "last"});
    edit_page(*a, "page", start);
    sync_fully(*a);
    sync_fully(*b);
    edit_page(*a, "page", lines({"# Plan", "", "first, said A", "", "middle", "", "last"}));
    edit_page(*b, "page", lines({"# Plan", "", "first", "", "middle", "", "last", "added by B"}));
    for (int round = 0; round < 2; ++round) {
        sync_fully(*a);
        sync_fully(*b);
    }
    const std::string merged = lines({"# Plan", "", "first, said A", "", "middle", "", "last", "added by B"}) + " v3";

    // A meets B's edit after its own went out; B meets A's in the same pull: both merge alike.
    EXPECT_EQ(page_texts(*a).at("page"), merged);
    EXPECT_EQ(page_texts(*b).at("page"), merged);
    std::set<std::string> merge_ids;
    for (const auto& e : events_of("page")) {
        if (e["entity_version"] == 3) merge_ids.insert(e["event_id"].get<std::string>());
    }
    EXPECT_EQ(merge_ids.size(), 1u) << "the two devices made different merges";

    Json history = events_of("page");
    auto c = device("dev-C");
    auto d = device("dev-D");
    for (const auto& e : history) SyncEngineTestPeer::apply(c->engine(), e);
    std::reverse(history.begin(), history.end());
    for (const auto& e : history) SyncEngineTestPeer::apply(d->engine(), e);
    EXPECT_EQ(page_texts(*c).at("page"), merged);
    EXPECT_EQ(page_texts(*d).at("page"), merged);
    for (SyncDevice* each : {a.get(), b.get(), c.get(), d.get()}) EXPECT_EQ(open_conflicts(*each), 0);
    sync_fully(*b);
    EXPECT_EQ(b->client().get_sync_status()["pending"], 0);
}

// Many notes at once, as a person with two machines edits: different lines merge, the same
// lines leave exactly one open conflict per note on each device, holding the text that lost.
TEST_F(SyncAncestry, FiveHundredNotesMergeOrLeaveOneConflictEach) {
    const int kNotes = 500;
    auto a = device("dev-A");
    auto b = device("dev-B");
    for (int i = 0; i < kNotes; ++i) edit_page(*a, "n" + std::to_string(i), lines({"top", "", "body", "", "end"}));
    sync_fully(*a);
    sync_fully(*b);
    for (int i = 0; i < kNotes; ++i) {
        const std::string id = "n" + std::to_string(i);
        const bool same_line = i % 2 == 1;
        edit_page(*a, id, lines({"top by A", "", "body", "", "end"}));
        edit_page(*b, id, same_line ? lines({"top by B", "", "body", "", "end"}) : lines({"top", "", "body", "", "end by B"}));
    }
    for (int round = 0; round < 2; ++round) {
        sync_fully(*a);
        sync_fully(*b);
    }
    EXPECT_EQ(page_texts(*a), page_texts(*b));
    const auto texts = page_texts(*a);
    for (int i = 0; i < kNotes; i += 2) {
        EXPECT_EQ(texts.at("n" + std::to_string(i)), lines({"top by A", "", "body", "", "end by B"}) + " v3");
    }
    for (SyncDevice* d : {a.get(), b.get()}) {
        Json open = d->client().conflicts();
        EXPECT_EQ(open.size(), static_cast<std::size_t>(kNotes / 2));
        EXPECT_EQ(open_conflicts(*d), kNotes / 2);
        for (const auto& c : open) {
            ASSERT_EQ(c["count"], 2);
            const std::string current = c["sides"][0]["text"];
            const std::string lost = c["sides"][1]["text"];
            EXPECT_NE(current, lost);
            EXPECT_TRUE(lost.starts_with("top by A") || lost.starts_with("top by B")) << lost;
        }
    }
}

// Three devices: a settlement on one closes on the others only the sides it was built on.
TEST_F(SyncAncestry, ASettlementClosesElsewhereOnlyWhatItCovered) {
    auto a = device("dev-A");
    auto b = device("dev-B");
    auto c = device("dev-C");
    edit_page(*a, "page", "start");
    for (SyncDevice* d : {a.get(), b.get(), c.get()}) sync_fully(*d);
    edit_page(*a, "page", "A's words");
    edit_page(*b, "page", "B's words");
    for (int round = 0; round < 2; ++round) {
        for (SyncDevice* d : {a.get(), b.get(), c.get()}) sync_fully(*d);
    }
    for (SyncDevice* d : {a.get(), b.get(), c.get()}) ASSERT_EQ(open_conflicts(*d), 1);
    const std::string first_loss = c->client().conflicts()[0]["sides"][1]["event_id"];

    // B and C clash again on the version everyone holds, and A has not heard of it.
    edit_page(*b, "page", "B again");
    edit_page(*c, "page", "C again");
    for (int round = 0; round < 2; ++round) {
        sync_fully(*b);
        sync_fully(*c);
    }
    Json on_c = c->client().conflicts();
    ASSERT_EQ(on_c.size(), 1u);
    ASSERT_EQ(on_c[0]["count"], 3);

    Json open_a = a->client().conflicts();
    ASSERT_EQ(open_a.size(), 1u);
    a->client().resolve(open_a[0]["conflict_id"], "local");
    EXPECT_EQ(open_conflicts(*a), 0);
    sync_fully(*a);
    sync_fully(*c);
    std::set<std::string> still_open;
    const Json after = c->client().conflicts();
    ASSERT_EQ(after.size(), 1u);
    for (const auto& side : after[0]["sides"]) {
        if (!side["current"].get<bool>()) still_open.insert(side["event_id"].get<std::string>());
    }
    EXPECT_FALSE(still_open.contains(first_loss)) << "the settlement covered it";
    EXPECT_FALSE(still_open.empty()) << "the later clash was not covered";
    EXPECT_EQ(open_conflicts(*c), 1);

    // Settled on one device after everyone synced: nothing is open anywhere.
    for (SyncDevice* d : {a.get(), b.get(), c.get()}) sync_fully(*d);
    for (const auto& conflict : c->client().conflicts()) c->client().resolve(conflict["conflict_id"], "remote");
    for (int round = 0; round < 2; ++round) {
        for (SyncDevice* d : {c.get(), a.get(), b.get()}) sync_fully(*d);
    }
    for (SyncDevice* d : {a.get(), b.get(), c.get()}) EXPECT_EQ(open_conflicts(*d), 0) << d->engine().device_id();
    EXPECT_EQ(page_texts(*a), page_texts(*b));
    EXPECT_EQ(page_texts(*a), page_texts(*c));
}

// One pull brings a version that merges with the local one, then a later version built on what
// it merged: the merge is written before the later version is looked at, so the later one merges
// on top of it instead of being written over by a merge that never saw it.
TEST_F(SyncAncestry, AMergeInAPullIsWrittenBeforeTheNextEventOfThatPull) {
    auto a = device("dev-A");
    auto b = device("dev-B");
    auto c = device("dev-C");
    edit_page(*a, "page", lines({"one", "", "two", "", "three"}));
    for (SyncDevice* d : {a.get(), b.get(), c.get()}) sync_fully(*d);
    edit_page(*c, "page", lines({"one by C", "", "two", "", "three"}));
    edit_page(*a, "page", lines({"one", "", "two", "", "three by A"}));
    sync_fully(*a);
    sync_fully(*b);
    edit_page(*b, "page", lines({"one", "", "two", "", "three by B, after A"}));
    sync_fully(*b);

    // C's pull holds A's version and then B's, built on A's.
    sync_fully(*c);
    const std::string expected = lines({"one by C", "", "two", "", "three by B, after A"});
    EXPECT_EQ(c->value("SELECT content FROM vault_pages WHERE id = 'page'"), expected);
    EXPECT_EQ(open_conflicts(*c), 0);
    for (int round = 0; round < 2; ++round) {
        for (SyncDevice* d : {a.get(), b.get(), c.get()}) sync_fully(*d);
    }
    for (SyncDevice* d : {a.get(), b.get()}) {
        EXPECT_EQ(d->value("SELECT content FROM vault_pages WHERE id = 'page'"), expected) << d->engine().device_id();
        EXPECT_EQ(open_conflicts(*d), 0);
    }
}

// Two devices that make the same text at the same version (as two that merge alike do) make
// twins under ids of their own; a settlement built on one of them settles the other as well.
TEST_F(SyncAncestry, ASettlementBuiltOnOneOfTwinVersionsSettlesBoth) {
    auto d = device("dev-D");
    auto event = [](const std::string& id, int version, const char* parent, const std::string& source, const std::string& text,
                    Json merged = nullptr) {
        Json payload{{"vault_id", "vault-1"}, {"rel_path", "page.md"}, {"title", "page"}, {"content", text}};
        if (!merged.is_null()) payload["merged_event_ids"] = merged;
        return Json{{"event_id", id},       {"event_type", "upsert"},        {"entity_type", "vault_page"},
                    {"entity_id", "page"},  {"entity_version", version},     {"payload_json", payload.dump()},
                    {"source_device_id", source}, {"parent_event_id", parent ? Json(parent) : Json(nullptr)}};
    };
    for (const Json& e : {event("base", 1, nullptr, "dev-A", "base\n"), event("z-left", 2, "base", "dev-A", "left\n"),
                          event("t0-same", 2, "base", "dev-B", "same\n"), event("t1-same", 2, "base", "dev-C", "same\n")}) {
        SyncEngineTestPeer::apply(d->engine(), e);
    }
    ASSERT_EQ(open_conflicts(*d), 1);
    SyncEngineTestPeer::apply(d->engine(), event("settled", 3, "z-left", "dev-A", "left\n", Json::array({"t1-same"})));
    EXPECT_EQ(open_conflicts(*d), 0) << d->client().conflicts().dump();
    EXPECT_EQ(d->value("SELECT content FROM vault_pages WHERE id = 'page'"), "left\n");

    // The side that lost is what a twin of the current version was built on.
    auto e = device("dev-E");
    for (const Json& x : {event("base", 1, nullptr, "dev-A", "base\n"), event("z-left", 2, "base", "dev-A", "left\n"),
                          event("y-merge", 3, "z-left", "dev-A", "merged\n"), event("s-side", 2, "base", "dev-B", "side\n")}) {
        SyncEngineTestPeer::apply(e->engine(), x);
    }
    ASSERT_EQ(open_conflicts(*e), 1);
    SyncEngineTestPeer::apply(e->engine(), event("b-twin", 3, "s-side", "dev-B", "merged\n", Json::array({"z-left"})));
    EXPECT_EQ(open_conflicts(*e), 0) << e->client().conflicts().dump();

    // The same text reached at another version by another path: a settlement built on the one
    // settles the other.
    auto f = device("dev-F");
    for (const Json& x : {event("base", 1, nullptr, "dev-A", "base\n"), event("z-left", 2, "base", "dev-A", "left\n"),
                          event("y-right", 3, "z-left", "dev-A", "right\n"), event("x-more", 4, "y-right", "dev-A", "more\n"),
                          event("s-side", 2, "base", "dev-B", "right\n")}) {
        SyncEngineTestPeer::apply(f->engine(), x);
    }
    ASSERT_EQ(open_conflicts(*f), 1) << f->client().conflicts().dump();
    SyncEngineTestPeer::apply(f->engine(), event("w-settled", 5, "x-more", "dev-A", "final\n"));
    EXPECT_EQ(open_conflicts(*f), 0) << f->client().conflicts().dump();
}

// A deletion and an edit of one version on two devices: the deletion wins, and the text the
// deleted note keeps is the deletion's on both, not whatever each device held before.
TEST_F(SyncAncestry, AWinningDeletionKeepsItsOwnTextEverywhere) {
    auto a = device("dev-A");
    auto b = device("dev-B");
    edit_page(*a, "page", "start\n");
    sync_fully(*a);
    sync_fully(*b);
    edit_page(*a, "page", "last text before the deletion\n");
    const std::string head = a->value("SELECT event_id FROM sync_events WHERE entity_id = 'page' AND entity_version = 2").get<std::string>();
    a->engine().create_and_apply_event({.entity_type = "vault_page", .entity_id = "page", .operation = "delete",
                                        .payload = {{"vault_id", "vault-1"}, {"rel_path", "page.md"}, {"title", "page"},
                                                    {"content", "last text before the deletion\n"}},
                                        .version = 3, .parent_event_id = head});
    edit_page(*b, "page", "B's edit\n");
    for (int round = 0; round < 2; ++round) {
        sync_fully(*a);
        sync_fully(*b);
    }
    EXPECT_EQ(a->rows("SELECT content, deleted, version FROM vault_pages WHERE id = 'page'"),
              b->rows("SELECT content, deleted, version FROM vault_pages WHERE id = 'page'"));
    EXPECT_EQ(b->value("SELECT content FROM vault_pages WHERE id = 'page'"), "last text before the deletion\n");
    // The edit that lost is kept.
    EXPECT_NE(b->client().conflicts().dump().find("B's edit"), std::string::npos) << b->client().conflicts().dump();
}

TEST_F(SyncAncestry, KeepBothLeavesBothTextsAsNotesOnEveryDevice) {
    auto a = device("dev-A");
    auto b = device("dev-B");
    edit_page(*a, "page", "start");
    sync_fully(*a);
    sync_fully(*b);
    edit_page(*a, "page", "A's text");
    edit_page(*b, "page", "B's text");
    for (int round = 0; round < 2; ++round) {
        sync_fully(*a);
        sync_fully(*b);
    }
    Json open = a->client().conflicts();
    ASSERT_EQ(open.size(), 1u);
    Json kept = a->client().resolve(open[0]["conflict_id"], "both");
    ASSERT_EQ(kept["copies"].size(), 1u);
    const std::string copy = kept["copies"][0];
    EXPECT_TRUE(copy.starts_with("page (conflict dev-B ")) << copy;
    EXPECT_TRUE(copy.ends_with(").md")) << copy;
    for (int round = 0; round < 2; ++round) {
        sync_fully(*a);
        sync_fully(*b);
    }
    for (SyncDevice* d : {a.get(), b.get()}) {
        EXPECT_EQ(d->value("SELECT content FROM vault_pages WHERE id = 'page'"), "A's text");
        EXPECT_EQ(d->value("SELECT content FROM vault_pages WHERE rel_path = ?", {copy}), "B's text");
        EXPECT_EQ(open_conflicts(*d), 0);
    }
    // Settled once: asking again is refused.
    EXPECT_THROW(a->client().resolve(open[0]["conflict_id"], "both"), Error);
}

}  // namespace
}  // namespace tovu::test
