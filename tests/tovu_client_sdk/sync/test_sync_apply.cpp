// The apply step, one remote event at a time, as one table of cases on one database.
#include <gtest/gtest.h>

#include <functional>

#include "support/loopback_server.hpp"
#include "tovu_client_sdk/sync/sync_fixture.hpp"
#include "tovu_client_sdk/sync/sync_peer.hpp"

namespace tovu::test {
namespace {

// Says how apply must end for a case: applied means it returns true, conflict means it returns
// false and adds one row to sync_conflicts, error means it throws Error. Applied does not promise
// a changed record: the known event id and the unknown kind both count as applied although no
// entity is written.
enum class Outcome { applied, conflict, error };

// One row of the table. The loop runs the setup, hands over the event, checks the outcome, then
// runs the query and looks the event id up in sync_events. Members are filled by position, so a
// new member belongs at the end, with a default, or every case has to change.
struct ApplyCase {
    // Goes into the failure trace, which is the only way to tell which case of the loop broke.
    const char* name;
    std::string setup;  // statement run first ("" for none)
    // Passed to apply exactly as written, so stray spaces, missing keys and values of the wrong
    // type reach the engine as they would from a remote sender.
    Json event;
    // Drives three checks: the return value or exception, the change in the number of conflicts,
    // and, together with recorded, the row expected in sync_events.
    Outcome outcome;
    // Must give a single value, so cases that look at several columns join them with ||. In SQLite
    // one NULL operand makes the whole joined text NULL, which is why the workflow conflict case
    // wraps local_payload_json in IFNULL.
    std::string query;  // one value to check afterwards
    // Compared as JSON, so the type matters as well as the value: columns joined with || come back
    // as text ("1old"), while COUNT(*) and a bare version column come back as numbers (0, 8).
    Json expected;
    // Set it only for an applied event that carries an id. It stays false for conflicts, which the
    // loop recognises by their outcome, and for events without an id, which have no row to look
    // up.
    bool recorded = false;  // the event id is in the queue afterwards, applied and not yet pushed
};

// Events that are not applied are still recorded as known (unless they carry no id), so that a
// later delivery adds nothing.
bool recorded_unapplied(const ApplyCase& c) { return c.outcome == Outcome::conflict; }

// A statement prefix: the case appends one tuple with the values in this column order. Cases wrap
// it in std::string because two C strings cannot be joined with +. The created_at value 'T0' is a
// marker, so a query that still finds T0 after an update proves the original time was kept.
const char* kWorkflow = "INSERT INTO workflow_definitions (id, name, workflow_json, version, created_at) VALUES ";
// Leaves out sync_state, so the row gets the schema's default. The delete case relies on that when
// it expects "1 2 local": only the deleted flag has changed.
const char* kPage = "INSERT INTO vault_pages (id, vault_id, content, version, created_at) VALUES ";
// Has no deleted column, so the case that starts from a deleted artifact writes its own INSERT.
const char* kArtifact = "INSERT INTO artifacts (id, body, version) VALUES ";

// Builds the table. For workflows, pages and artifacts an incoming version below the stored one
// conflicts, while an equal or higher one is applied: 2 against 3 leaves "old" in place, 2 against
// 2 replaces it, 5 against 1 replaces it and stores 5. Deletes obey the same comparison, so a
// delete at version 2 leaves a page at version 5 undeleted.
std::vector<ApplyCase> cases() {
    // 20000 characters of well-formed, balanced brackets, so only the depth can make the parser
    // give up, not a syntax error. The case expects the same fallback as for broken text: an empty
    // map, and so the default name "TOVU Vault".
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    // All cases share one database, so each needs its own entity id and event id; a reused one
    // would meet rows left by an earlier case. The version cases pin how the number is read: a
    // zero entity_version gives way to version 4, " 8 " becomes 8 and beats 7, 2.9 becomes 2 and
    // loses to 3, and true becomes 1 and ties with 1. The text forms "abc" and "2.5" throw. When
    // both payload_json and payload are present, payload_json is used.
    return {
        {"known event id is skipped",
         "INSERT INTO sync_events (user_id, event_type, entity_type, event_id) VALUES ('local', 'upsert', 'vault', 'known')",
         {{"event_id", " known "}, {"entity_type", "vault"}, {"entity_id", "v-known"}},
         Outcome::applied, "SELECT COUNT(*) FROM vaults WHERE id = 'v-known'", 0},

        // Versions against each kind.
        {"workflow equal version replaces", std::string(kWorkflow) + "('wf-eq', 'old', '{}', 2, 'T0')",
         {{"event_id", "e-wf-eq"}, {"entity_type", "workflow_definition"}, {"entity_id", "wf-eq"}, {"entity_version", 2},
          {"payload", {{"name", "new"}, {"workflow", "{\"steps\": [\"é\"]}"}}}},
         Outcome::applied, "SELECT name || ' ' || workflow_json || ' ' || created_at || ' ' || sync_state FROM workflow_definitions WHERE id = 'wf-eq'",
         "new {\"steps\": [\"é\"]} T0 synced", true},
        {"workflow lower version conflicts", std::string(kWorkflow) + "('wf-low', 'old', '{}', 3, 'T0')",
         {{"event_id", "e-wf-low"}, {"entity_type", "workflow_definitions"}, {"entity_id", "wf-low"}, {"version", 2},
          {"payload", {{"name", "new"}}}},
         Outcome::conflict,
         "SELECT c.local_version || '/' || c.remote_version || ' ' || IFNULL(c.local_payload_json, 'null') || ' ' || "
         "c.remote_payload_json || ' ' || c.conflict_type || ' ' || c.status || ' ' || w.name FROM sync_conflicts c "
         "JOIN workflow_definitions w ON w.id = c.entity_id WHERE c.entity_id = 'wf-low'",
         "3/2 {\"id\": \"wf-low\", \"name\": \"old\", \"description\": null, \"project_id\": null, "
         "\"workflow_json\": {}} {\"name\": \"new\"} modify_modify open old"},
        {"workflow higher version", std::string(kWorkflow) + "('wf-hi', 'old', '{}', 1, 'T0')",
         {{"event_id", "e-wf-hi"}, {"entity_type", "workflow_definition"}, {"entity_id", "wf-hi"}, {"version", 5},
          {"payload", {{"workflow_json", "not json"}}}},
         Outcome::applied, "SELECT name || ' ' || workflow_json || ' ' || version FROM workflow_definitions WHERE id = 'wf-hi'",
         "workflow {} 5", true},
        {"vault with version 1 never conflicts", "INSERT INTO vaults (id, name) VALUES ('v-eq', 'old')",
         {{"event_id", "e-v-eq"}, {"entity_type", "vaults"}, {"entity_id", "v-eq"}, {"payload", {{"name", "new"}}}},
         Outcome::applied, "SELECT name || ' ' || vault_type || ' ' || sync_state FROM vaults WHERE id = 'v-eq'",
         "new global synced", true},
        {"vault with version 0 is older than an existing vault", "INSERT INTO vaults (id, name) VALUES ('v-zero', 'old')",
         {{"entity_type", "vault"}, {"entity_id", "v-zero"}, {"version", "0"}},
         Outcome::conflict, "SELECT name FROM vaults WHERE id = 'v-zero'", "old"},
        {"page equal version replaces and keeps created_at", std::string(kPage) + "('pg-eq', 'v', 'old', 4, 'T0')",
         {{"event_id", "e-pg-eq"}, {"entity_type", "vault_page"}, {"entity_id", "pg-eq"}, {"version", 4},
          {"payload", {{"vault_id", "v"}, {"rel_path", "notes/a.md"}, {"content", " one  two\tthree\n"}}}},
         Outcome::applied,
         "SELECT address || ' ' || page_type || ' ' || title || ' ' || word_count || ' ' || created_at || ' ' || "
         "created_module_id || ' ' || updated_device_id FROM vault_pages WHERE id = 'pg-eq'",
         "notes/a.md concept pg-eq 3 T0 sync dev-A", true},
        {"page text ending in a multi-byte space counts its words", std::string(kPage) + "('pg-wide', 'v', 'old', 1, 'T0')",
         {{"event_id", "e-pg-wide"}, {"entity_type", "vault_page"}, {"entity_id", "pg-wide"}, {"version", 2},
          {"payload", {{"vault_id", "v"}, {"content", "one two\u3000"}}}},
         Outcome::applied, "SELECT word_count FROM vault_pages WHERE id = 'pg-wide'", 2, true},
        {"page lower version conflicts", std::string(kPage) + "('pg-low', 'v', 'old', 4, 'T0')",
         {{"event_id", "e-pg-low"}, {"entity_type", "vault_pages"}, {"entity_id", "pg-low"}, {"version", 3},
          {"payload", {{"vault_id", "v"}, {"content", "new"}}}},
         Outcome::conflict, "SELECT content FROM vault_pages WHERE id = 'pg-low'", "old"},
        {"page higher version", std::string(kPage) + "('pg-hi', 'v', 'old', 1, 'T0')",
         {{"event_id", "e-pg-hi"}, {"entity_type", "vault_page"}, {"entity_id", "pg-hi"}, {"version", 2},
          {"payload", {{"vault_id", "v"}, {"content", 12}, {"created_device_id", "dev-B"}}}},
         Outcome::applied, "SELECT content || ' ' || version || ' ' || created_device_id FROM vault_pages WHERE id = 'pg-hi'",
         "12 2 dev-B", true},
        {"page without a vault is refused by the schema", "",
         {{"event_id", "e-pg-none"}, {"entity_type", "vault_page"}, {"entity_id", "pg-none"}},
         Outcome::error, "SELECT COUNT(*) FROM vault_pages WHERE id = 'pg-none'", 0},
        {"artifact equal version", std::string(kArtifact) + "('ar-eq', 'old', 2)",
         {{"event_id", "e-ar-eq"}, {"entity_type", "artifact"}, {"entity_id", "ar-eq"}, {"version", 2},
          {"payload", {{"body", "new"}}}},
         Outcome::applied, "SELECT body || ' ' || version FROM artifacts WHERE id = 'ar-eq'", "new 2", true},
        {"artifact lower version", std::string(kArtifact) + "('ar-low', 'old', 2)",
         {{"event_id", "e-ar-low"}, {"entity_type", "artifacts"}, {"entity_id", "ar-low"}, {"version", 1},
          {"payload", {{"body", "new"}}}},
         Outcome::conflict, "SELECT body FROM artifacts WHERE id = 'ar-low'", "old"},
        {"newer artifact over a deleted one", "INSERT INTO artifacts (id, body, version, deleted) VALUES ('ar-del', 'old', 1, 1)",
         {{"event_id", "e-ar-del"}, {"entity_type", "artifact"}, {"entity_id", "ar-del"}, {"version", 2},
          {"payload", {{"body", "back"}}}},
         Outcome::applied, "SELECT body || deleted FROM artifacts WHERE id = 'ar-del'", "back0", true},
        // An artifact made on another device arrives whole, not only as an update of one here.
        {"missing artifact is inserted", "",
         {{"event_id", "e-ar-none"}, {"entity_type", "artifact"}, {"entity_id", "ar-none"}, {"entity_version", 2},
          {"payload", {{"body", "x"}, {"title", "Notes"}, {"kind", "markdown"}}}},
         Outcome::applied, "SELECT body || title || kind || version || deleted FROM artifacts WHERE id = 'ar-none'",
         "xNotesmarkdown20", true},

        // Operations.
        {"delete keeps version and state", std::string(kPage) + "('pg-del', 'v', 'old', 2, 'T0')",
         {{"event_id", "e-pg-del"}, {"event_type", "delete"}, {"entity_type", "vault_page"}, {"entity_id", "pg-del"},
          {"version", 2}},
         Outcome::applied, "SELECT deleted || ' ' || version || ' ' || sync_state FROM vault_pages WHERE id = 'pg-del'",
         "1 2 local", true},
        {"older delete conflicts", std::string(kPage) + "('pg-del-low', 'v', 'old', 5, 'T0')",
         {{"event_type", "delete"}, {"entity_type", "vault_page"}, {"entity_id", "pg-del-low"}, {"version", 2}},
         Outcome::conflict, "SELECT deleted FROM vault_pages WHERE id = 'pg-del-low'", 0},
        {"tombstone deletes", std::string(kWorkflow) + "('wf-tomb', 'old', '{}', 1, 'T0')",
         {{"event_id", "e-wf-tomb"}, {"operation", " tombstone "}, {"entity_type", "workflow_definition"},
          {"entity_id", "wf-tomb"}},
         Outcome::applied, "SELECT deleted || name FROM workflow_definitions WHERE id = 'wf-tomb'", "1old", true},
        {"other operation upserts", "",
         {{"event_id", "e-v-ren"}, {"event_type", "rename"}, {"entity_type", "vault"}, {"entity_id", "v-ren"},
          {"payload", {{"name", "renamed"}}}},
         Outcome::applied, "SELECT name FROM vaults WHERE id = 'v-ren'", "renamed", true},
        {"unknown kind is recorded only", "",
         {{"event_id", "e-proj"}, {"event_type", "delete"}, {"entity_type", "project"}, {"entity_id", "p1"},
          {"payload", "[1, 2]"}},
         Outcome::applied, "SELECT payload_json FROM sync_events WHERE event_id = 'e-proj'", "[1, 2]", true},

        // Payloads.
        {"payload that is not JSON gives an empty map", "",
         {{"event_id", "e-v-bad"}, {"entity_type", "vault"}, {"entity_id", "v-bad"}, {"payload_json", "{oops"}},
         Outcome::applied, "SELECT vault_type || '|' || name || '|' || root_path FROM vaults WHERE id = 'v-bad'",
         "global|TOVU Vault|", true},
        {"payload nested too deep gives an empty map", "",
         {{"entity_type", "vault"}, {"entity_id", "v-deep"}, {"payload_json", deep}},
         Outcome::applied, "SELECT name FROM vaults WHERE id = 'v-deep'", "TOVU Vault"},
        {"payload text holding a map", "",
         {{"entity_type", "vault"}, {"entity_id", "v-text"}, {"payload_json", "{\"name\": \"from text\"}"},
          {"payload", {{"name", "ignored"}}}},
         Outcome::applied, "SELECT name FROM vaults WHERE id = 'v-text'", "from text"},
        {"payload that is a list", "",
         {{"event_id", "e-v-list"}, {"entity_type", "vault"}, {"entity_id", "v-list"}, {"payload", Json::array({1})}},
         Outcome::error, "SELECT COUNT(*) FROM vaults WHERE id = 'v-list'", 0},
        {"payload text holding a text", "",
         {{"entity_type", "vault"}, {"entity_id", "v-str"}, {"payload_json", "\"just text\""}},
         Outcome::error, "SELECT COUNT(*) FROM vaults WHERE id = 'v-str'", 0},

        // Versions in other forms.
        {"version as text", std::string(kArtifact) + "('ar-t', 'old', 7)",
         {{"entity_type", "artifact"}, {"entity_id", "ar-t"}, {"version", " 8 "}, {"payload", {{"body", "b"}}}},
         Outcome::applied, "SELECT version FROM artifacts WHERE id = 'ar-t'", 8},
        {"fraction is cut toward zero", std::string(kArtifact) + "('ar-f', 'old', 3)",
         {{"entity_type", "artifact"}, {"entity_id", "ar-f"}, {"version", 2.9}},
         Outcome::conflict, "SELECT remote_version FROM sync_conflicts WHERE entity_id = 'ar-f'", 2},
        {"true counts as one", std::string(kArtifact) + "('ar-b', 'old', 1)",
         {{"entity_type", "artifact"}, {"entity_id", "ar-b"}, {"version", true}, {"payload", {{"body", "b"}}}},
         Outcome::applied, "SELECT body FROM artifacts WHERE id = 'ar-b'", "b"},
        {"zero entity_version falls to version", std::string(kArtifact) + "('ar-z', 'old', 1)",
         {{"entity_type", "artifact"}, {"entity_id", "ar-z"}, {"entity_version", 0}, {"version", 4}},
         Outcome::applied, "SELECT version FROM artifacts WHERE id = 'ar-z'", 4},
        {"abc is not a version", std::string(kArtifact) + "('ar-abc', 'old', 1)",
         {{"event_id", "e-abc"}, {"entity_type", "artifact"}, {"entity_id", "ar-abc"}, {"version", "abc"}},
         Outcome::error, "SELECT body FROM artifacts WHERE id = 'ar-abc'", "old"},
        {"fraction as text is not a version", "",
         {{"entity_type", "vault"}, {"entity_id", "v-frac"}, {"version", "2.5"}},
         Outcome::error, "SELECT COUNT(*) FROM vaults WHERE id = 'v-frac'", 0},

        // Events without an id are applied and never recorded.
        {"event without an id", "",
         {{"event_id", "  "}, {"entity_type", "vault"}, {"entity_id", "v-noid"}},
         Outcome::applied, "SELECT COUNT(*) FROM sync_events WHERE entity_id = 'v-noid'", 0},
    };
}

// Runs the whole table on one device. Mostly EXPECT checks are used, so a failing case is reported
// and the later ones still run.
TEST_F(SyncTest, ApplyRemoteEvents) {
    // Declared before the device, which takes its URL, so it is also destroyed after the device.
    LoopbackServer server;
    SyncDevice a("dev-A", server.url());
    // The temporary vector lives until the loop ends, so the reference to each case stays valid.
    for (auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // Has to come before apply, since the setup provides the local row or the known event id
        // that the event is measured against.
        if (!c.setup.empty()) a.exec(c.setup);
        // Conflicts pile up from case to case, so only the difference across one apply call says
        // anything about this case.
        const auto conflicts_before = a.value("SELECT COUNT(*) FROM sync_conflicts").get<std::int64_t>();
        switch (c.outcome) {
            case Outcome::applied: EXPECT_TRUE(SyncEngineTestPeer::apply(a.engine(), c.event)); break;
            case Outcome::conflict: EXPECT_FALSE(SyncEngineTestPeer::apply(a.engine(), c.event)); break;
            // The exception must be an Error; any other type fails the case.
            case Outcome::error: EXPECT_THROW(SyncEngineTestPeer::apply(a.engine(), c.event), Error); break;
        }
        const auto conflicts_after = a.value("SELECT COUNT(*) FROM sync_conflicts").get<std::int64_t>();
        // A conflict must add exactly one row. An applied event and a refused one must add none,
        // so an error may not leave a half-written conflict behind.
        EXPECT_EQ(conflicts_after - conflicts_before, c.outcome == Outcome::conflict ? 1 : 0);
        // Runs after the error cases too, where it shows that the refused event left the stored
        // data as it was.
        EXPECT_EQ(a.value(c.query), c.expected);

        // The id is taken untrimmed, and a missing id becomes an empty string.
        const std::string event_id = c.event.is_object() && c.event.contains("event_id") ? c.event["event_id"].get<std::string>() : "";
        // Without an id there is nothing to look up. The known event is left out because its row
        // came from the setup, under the trimmed id 'known', and says nothing about what apply
        // records.
        if (event_id.empty() || event_id == " known ") continue;
        // These events name no source device, so the row is expected to carry the receiving
        // device's own id, dev-A.
        Json row = a.rows("SELECT pushed, applied, source_device_id FROM sync_events WHERE event_id = ?", {event_id});
        if (c.recorded || recorded_unapplied(c)) {
            // Stops the test here if the row is missing or doubled, because the next check reads
            // row[0].
            ASSERT_EQ(row.size(), 1u);
            // The service holds what it handed out: a recorded event is never sent back.
            EXPECT_EQ(row[0].dump(), c.recorded ? R"({"pushed":1,"applied":1,"source_device_id":"dev-A"})"
                                                : R"({"pushed":1,"applied":0,"source_device_id":"dev-A"})");
        } else {
            // Reached by refused events that have an id, such as e-abc, and by the blank id "  ".
            // A refused event leaves no row, so its id does not become known.
            EXPECT_TRUE(row.empty());
        }
    }
}

// Complements the table, whose events are sparse: here the event fills in its source device and
// parent, and both must be stored unchanged instead of being replaced by local values.
TEST_F(SyncTest, RecordedEventKeepsWhatItArrivedWith) {
    LoopbackServer server;
    SyncDevice a("dev-A", server.url());
    // The parent r0 was never delivered to this device, yet the event is applied and keeps the
    // reference.
    ASSERT_TRUE(SyncEngineTestPeer::apply(a.engine(), {{"event_id", "r1"}, {"event_type", "upsert"}, {"entity_type", "vault"},
                                                {"entity_id", "v1"}, {"entity_version", 3}, {"source_device_id", "dev-B"},
                                                {"parent_event_id", "r0"}, {"payload", {{"name", "Ж"}}}}));
    // The expected text below lists the columns in the order of this SELECT, so change both
    // together.
    Json row = a.rows("SELECT user_id, event_type, entity_type, entity_id, entity_version, payload_json, "
                      "source_device_id, parent_event_id, pushed, applied FROM sync_events WHERE event_id = 'r1'")[0];
    // The payload arrives as a map and is stored as text, with a space after the colon and the
    // Cyrillic letter unescaped; its quotes appear escaped here because that text is dumped as a
    // string inside the row. The user_id is "local" although the event names no user.
    EXPECT_EQ(row.dump(), R"({"user_id":"local","event_type":"upsert","entity_type":"vault","entity_id":"v1",)"
                          R"("entity_version":3,"payload_json":"{\"name\": \"Ж\"}","source_device_id":"dev-B",)"
                          R"("parent_event_id":"r0","pushed":1,"applied":1})");
    // Checked apart from the row above and only for being set, so the test does not depend on its
    // value.
    EXPECT_FALSE(a.value("SELECT applied_at FROM sync_events WHERE event_id = 'r1'").is_null());
}

}  // namespace
}  // namespace tovu::test

namespace tovu::test {
namespace {

// At one version the greater event id wins; a loser with the same content lost nothing.
TEST_F(SyncTest, SameVersionPicksTheGreaterEventIdAndKeepsOnlyLostContent) {
    // The deliveries build on each other and their order matters: m creates the vault, c repeats
    // its content, b brings other content and loses, z wins. The letters are chosen so that b
    // sorts below both earlier ids and z above all of them.
    LoopbackServer server;
    SyncDevice a("dev-A", server.url());
    // Gives no version, so all the events tie and the event id has to decide. Only the name
    // varies; root_path stays the same, so an equal name means equal content.
    auto vault = [](const std::string& id, const std::string& name) {
        return Json{{"event_id", id}, {"entity_type", "vault"}, {"entity_id", "v1"}, {"source_device_id", "dev-B"},
                    {"payload", {{"name", name}, {"root_path", "/b/vault"}}}};
    };
    // Counts rows in the table, one per record in conflict here, not the number of competing
    // contents inside it.
    auto conflicts = [&] { return a.value("SELECT COUNT(*) FROM sync_conflicts").get<std::int64_t>(); };
    // An assertion, since every later step compares against this first vault.
    ASSERT_TRUE(SyncEngineTestPeer::apply(a.engine(), vault("m", "first")));
    // Registered again under a smaller id with the same content: nothing to keep or count.
    EXPECT_TRUE(SyncEngineTestPeer::apply(a.engine(), vault("c", "first")));
    // A smaller id with other content loses, and what lost is kept here too, as on every device
    // that sees both.
    EXPECT_FALSE(SyncEngineTestPeer::apply(a.engine(), vault("b", "other")));
    // The one conflict comes from b; had c been kept as a loser as well, the total would be
    // higher.
    EXPECT_EQ(conflicts(), 1);
    EXPECT_EQ(a.value("SELECT name FROM vaults WHERE id = 'v1'"), "first");
    // A greater id wins, and what it replaced joins the record's one conflict.
    EXPECT_TRUE(SyncEngineTestPeer::apply(a.engine(), vault("z", "last")));
    EXPECT_EQ(a.value("SELECT name FROM vaults WHERE id = 'v1'"), "last");
    // The win of z returned true and still added no second row, because the vault already had an
    // open conflict.
    ASSERT_EQ(conflicts(), 1);
    Json open = a.client().conflicts();
    ASSERT_EQ(open.size(), 1u);
    // Three different contents competed: "first", "other" and "last". The repeated "first" from c
    // is not counted, or this would be 4.
    EXPECT_EQ(open[0]["count"], 3);
    // The side now in force is listed first.
    EXPECT_EQ(open[0]["sides"][0]["event_id"], "z");
    // Every delivery is recorded, whether it won, lost or only repeated known content: m, c, b and
    // z.
    EXPECT_EQ(a.value("SELECT COUNT(*) FROM sync_events"), 4);
}

}  // namespace
}  // namespace tovu::test
