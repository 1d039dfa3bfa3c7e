/*
 * Exercises SharedStore against a real database in a temporary folder: projects, conversations,
 * messages, workflows, the sync queue, entity versions and device ids. The fixture opens a store
 * for each test, and its exec() writes past the store through a second connection, to plant rows
 * with tied times, NULLs or deletion marks that the store's own calls would not readily give. The
 * store is then asked through its public methods. Paged lists are checked against the full list or
 * a written-out order, so pages, counts and row numbers have to agree with one another.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/platform.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"
#include "tovu_client_sdk/store/migrate.hpp"
#include "tovu_client_sdk/common/device_id.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu {
namespace {

// Owns its store directly and does not fetch it from get_shared_store(), so tests do not share
// one. The configuration folder is declared first and therefore outlives the store.
class StoreTest : public ::testing::Test {
protected:
    // Opening the store also creates the schema, so exec() can insert rows straight away.
    void SetUp() override { store_ = std::make_unique<SharedStore>(cfg_.config()); }
    void TearDown() override { testing::reset_shared_store(); }
    // Commits at once on a connection that is closed again on return, so the store sees the change
    // on its next query. Several statements separated by semicolons may be passed together.
    void exec(const std::string& sql) {
        SQLite::Database db(store_->db_path().string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }
    test::TempConfig cfg_;
    std::unique_ptr<SharedStore> store_;
};

TEST_F(StoreTest, RegisteringOneFolderTwiceKeepsOneRowAndMovesItToTheTop) {
    fs::path base = cfg_.root() / "work";
    // The trailing slashes here and the "." in the third call must be normalised away, or the one
    // folder would get two ids.
    Json first = store_->register_project((base / "demo").string() + "//");
    store_->register_project((base / "other").string());
    // Registered again after "other", so first place in the list can come only from this repeated
    // call.
    Json again = store_->register_project((base / "." / "demo").string());
    EXPECT_EQ(first["id"], again["id"]);
    EXPECT_EQ(again["path"], (base / "demo").string());
    EXPECT_EQ(again["name"], "demo");
    // The id is worked out from the normalised path, which is why registering a folder again finds
    // the same row.
    EXPECT_EQ(again["id"], _uid_for_path((base / "demo").string()));
    Json list = store_->list_projects();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], first["id"]);
    // The times are compared as text, which works because the format sorts in time order.
    EXPECT_LE(list[0]["created_at"].get<std::string>(), list[0]["updated_at"].get<std::string>());
    // The root has no last path component to take a name from, and an empty name is accepted.
    EXPECT_EQ(store_->register_project("/")["name"], "");
}

TEST_F(StoreTest, ConversationsAndMessages) {
    // An empty title is treated as none and replaced by the default checked below.
    std::string untitled = store_->new_conversation(std::string(""));
    std::string titled = store_->new_conversation(std::string("Заметки"));
    Json list = store_->list_conversations();
    ASSERT_EQ(list.size(), 2u);
    // Newest first, even if both were created within the same clock tick.
    EXPECT_EQ(list[0]["id"], titled);
    EXPECT_EQ(list[1]["title"], "New Conversation");
    EXPECT_TRUE(list[1]["project_id"].is_null());
    // Checks the order of the members as well as their names; the Json type keeps them in
    // insertion order.
    EXPECT_EQ(std::vector<std::string>({"id", "title", "created_at", "project_id"}),
              [&] { std::vector<std::string> k; for (auto it = list[0].begin(); it != list[0].end(); ++it) k.push_back(it.key()); return k; }());

    EXPECT_EQ(store_->add_message(untitled, "user", "one")["status"], "ok");
    store_->add_message(untitled, "assistant", "two");
    // For messages a NULL in deleted hides the row just as 1 does, unlike for conversations, where
    // NULL counts as live. Both rows are dated 2000, so a row let through would take first place
    // and fail the checks on the contents too.
    exec("INSERT INTO messages (id, conversation_id, role, content, created_at, version, deleted) VALUES "
         "('n', '" + untitled + "', 'user', 'null-deleted', '2000-01-01', 1, NULL), "
         "('d', '" + untitled + "', 'user', 'deleted', '2000-01-01', 1, 1)");
    Json messages = store_->get_messages(untitled);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["content"], "one");
    EXPECT_EQ(messages[1]["role"], "assistant");
}

// The context pack's digest reads only the end of a conversation: it must be exactly the end of
// the whole list, messages stored within one tick, without a time and deleted ones included.
TEST_F(StoreTest, RecentMessagesAreTheEndOfTheList) {
    const std::string id = store_->new_conversation(std::string("long"));
    std::string sql = "INSERT INTO messages (id, conversation_id, role, content, created_at, version, deleted) VALUES ";
    // Of the 40 rows, i = 5, 16, 27 and 38 are deleted, which leaves 36. Six others (0, 7, 14 and
    // so on to 35) have no time, and the rest share three times, so ties are plentiful. The ids
    // run down from m97 to m58, so ordering by id and by insertion give different results.
    for (int i = 0; i < 40; ++i) {
        const std::string when = i % 7 == 0 ? "NULL" : "'2026-01-0" + std::to_string(1 + i % 3) + "T00:00:00'";
        sql += std::string(i ? ", " : "") + "('m" + std::to_string(97 - i) + "', '" + id + "', 'user', 'text " +
               std::to_string(i) + "', " + when + ", 1, " + (i % 11 == 5 ? "1" : "0") + ")";
    }
    exec(sql);
    const Json all = store_->get_messages(id);
    ASSERT_EQ(all.size(), 36u);
    // Covers nothing, part of the list, its exact length and more than there is.
    for (int limit : {0, 1, 5, 20, 36, 50}) {
        Json tail = Json::array();
        // The limit is clamped to the length before subtracting, since the unsigned result would
        // wrap around: 5 starts at index 31, 50 starts at 0.
        for (std::size_t i = all.size() - std::min<std::size_t>(all.size(), limit); i < all.size(); ++i) tail.push_back(all[i]);
        EXPECT_EQ(store_->recent_messages(id, limit), tail) << limit;
    }
    // Read back from the end a page at a time, the pages make up the whole list, in order.
    for (int limit : {1, 3, 5, 36, 50}) {
        Json read = Json::array();
        // Without a cursor the newest page is returned; from then on each page hands over the
        // cursor for the one before it.
        std::optional<MessageCursor> before;
        int pages = 0;
        do {
            MessagePage page = store_->message_page(id, before, limit);
            ASSERT_LE(page.rows.size(), static_cast<std::size_t>(limit));
            // Pages arrive newest first while the rows inside a page run oldest first, so each
            // page goes in front of what has been read.
            read.insert(read.begin(), page.rows.begin(), page.rows.end());
            before = page.earlier;
            // Stops a cursor that does not advance from looping forever. The smallest limit needs
            // 36 pages, well below this bound.
            ASSERT_LT(++pages, 100);
        } while (before);
        EXPECT_EQ(read, all) << limit;
        // Rounded up: a limit of 5 takes 40 / 5 = 8 pages. A limit of 36 takes one, so a page that
        // ends exactly at the oldest message must report nothing earlier and not send the caller
        // for an empty page.
        EXPECT_EQ(pages, (36 + limit - 1) / limit) << limit;
    }
    EXPECT_TRUE(store_->has_conversation(id));
    // This is the id of a message, which must not pass for a conversation; asking for its messages
    // gives an empty list and no error.
    EXPECT_FALSE(store_->has_conversation("m97"));
    EXPECT_EQ(store_->recent_messages("m97", 20), Json::array());
}

// A view opens at a conversation (or project) by asking for its row: the row must be where the
// list's own order puts it, ties in time and missing times included, so that a page read at that
// offset holds it.
TEST_F(StoreTest, RowOfAnEntryMatchesItsPlaceInThePagedLists) {
    // Newest time first, missing times last, and within a tie the later insertion first: d comes
    // before a, and e before c.
    exec("INSERT INTO conversations (id, title, created_at) VALUES "
         "('a', 'a', '2026-01-02T00:00:00Z'), ('b', 'b', '2026-01-01T00:00:00Z'), ('c', 'c', NULL), "
         "('d', 'd', '2026-01-02T00:00:00Z'), ('e', 'e', NULL), ('f', 'f', '2026-01-03T00:00:00Z')");
    Json listed = Json::array();
    // Two pages, offsets 0 and 4, the second holding just two rows.
    for (int offset = 0; offset < 6; offset += 4) {
        for (const auto& row : store_->list_conversations_page(offset, 4)) listed.push_back(row["id"]);
    }
    EXPECT_EQ(listed, Json::parse(R"(["f", "d", "a", "b", "e", "c"])"));
    // Pages late in the list are read from its other end: every page must still be that slice.
    // A view's model hands in the length it counted: the same slices and rows without a count.
    for (std::optional<int> counted : {std::optional<int>(), std::optional<int>(6)}) {
        // Goes past the end on purpose: offset 7 starts beyond the six rows, and limit 0 asks for
        // none. Both must give an empty page.
        for (int offset = 0; offset <= 7; ++offset) {
            for (int limit = 0; limit <= 7; ++limit) {
                Json slice = Json::array();
                // The end is clamped to the length, so offset 4 with limit 7 expects rows 4 and 5.
                for (int row = offset; row < std::min(offset + limit, 6); ++row) slice.push_back(listed[row]);
                Json page = Json::array();
                for (const auto& row : store_->list_conversations_page(offset, limit, "", counted)) page.push_back(row["id"]);
                EXPECT_EQ(page, slice) << "offset " << offset << ", limit " << limit;
            }
        }
        for (int row = 0; row < 6; ++row) EXPECT_EQ(store_->conversation_row(listed[row], "", counted), row) << listed[row];
        // An unknown id gives -1, which cannot be mistaken for the first row, 0.
        EXPECT_EQ(store_->conversation_row("missing", "", counted), -1);
    }
    EXPECT_EQ(store_->count_conversations(), 6);
    // Under a filter the rows are those of the filtered list.
    EXPECT_EQ(store_->count_conversations("d"), 1);
    // In the whole list d stands in row 1, behind f; with the filter it is the sole entry and so
    // row 0. The count passed in must be that of the filtered list.
    EXPECT_EQ(store_->conversation_row("d", "d", 1), 0);
    // The conversation exists but its title does not match, so under this filter it has no row.
    EXPECT_EQ(store_->conversation_row("a", "d", 1), -1);

    const fs::path base = cfg_.root() / "work";
    for (const char* name : {"p1", "p2", "p3"}) store_->register_project((base / name).string());
    // Gives the three projects one and the same time, so their order rests on the tie rule alone.
    exec("UPDATE projects SET updated_at = '2026-01-01T00:00:00Z'");
    Json projects = store_->list_projects_page(0, 10);
    ASSERT_EQ(projects.size(), 3u);
    // Rows of the paged list call the folder "root_path", while the result of register_project
    // calls it "path".
    EXPECT_EQ(projects[0]["root_path"], (base / "p3").string());  // the later registration first
    EXPECT_EQ(store_->list_projects_page(2, 10)[0]["root_path"], (base / "p1").string());
    EXPECT_EQ(store_->list_projects_page(1, 1)[0]["root_path"], (base / "p2").string());
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(store_->project_row(projects[row]["root_path"]), row);
        // A known length passed in must not change the answer.
        EXPECT_EQ(store_->project_row(projects[row]["root_path"], 3), row);
    }
    EXPECT_EQ(store_->count_projects(), 3);
    EXPECT_EQ(store_->project_row((base / "none").string()), -1);
}

// Deleted conversations (1) are in no list, whatever module wrote the row (NULL and 0 are live);
// a title filter keeps its rows in the list's order, and pages, counts and rows agree under it.
TEST_F(StoreTest, DeletedConversationsAreLeftOutAndAFilteredListPagesExactly) {
    // The live order is a, d, c, f, e: c and d share a time and the later insertion wins, and e
    // has no time and goes last. The three live titles with "plan" differ in case and position.
    exec("INSERT INTO conversations (id, title, created_at, deleted) VALUES "
         "('a', 'Release plan', '2026-01-05T00:00:00Z', NULL), ('b', 'gone plan', '2026-01-04T00:00:00Z', 1), "
         "('c', 'PLAN b', '2026-01-03T00:00:00Z', 0), ('d', 'notes', '2026-01-03T00:00:00Z', NULL), "
         "('e', '100% plan_x', NULL, 0), ('f', 'other', '2026-01-01T00:00:00Z', 0)");
    struct Case {
        std::string filter;
        std::vector<std::string> ids;
    };
    // The "_" filter is the telling one: as a wildcard it would match any title with at least one
    // character, so all five live rows, but as a plain character it is found in e alone. "gone"
    // matches just the deleted row and so finds nothing.
    const Case cases[] = {
        {"", {"a", "d", "c", "f", "e"}},
        {"plan", {"a", "c", "e"}},
        {"% plan_", {"e"}},   // wildcards match only themselves
        {"_", {"e"}},
        {"gone", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store_->count_conversations(c.filter), static_cast<int>(c.ids.size())) << c.filter;
        for (int offset = 0; offset <= 5; ++offset) {
            std::vector<std::string> page;
            for (const auto& row : store_->list_conversations_page(offset, 2, c.filter)) page.push_back(row["id"]);
            // Both ends are clamped so that the iterators stay inside the vector: with three ids,
            // offset 2 gives the range 2 to 3, and offset 5 an empty one.
            std::vector<std::string> slice(c.ids.begin() + std::min<std::size_t>(offset, c.ids.size()),
                                           c.ids.begin() + std::min<std::size_t>(offset + 2, c.ids.size()));
            EXPECT_EQ(page, slice) << c.filter << " at " << offset;
        }
        for (std::size_t row = 0; row < c.ids.size(); ++row) {
            EXPECT_EQ(store_->conversation_row(c.ids[row], c.filter), static_cast<int>(row)) << c.filter;
        }
        // Tried with each filter, including "gone", which the title of b does match: being deleted
        // outweighs the filter.
        EXPECT_EQ(store_->conversation_row("b", c.filter), -1);
    }
    EXPECT_EQ(store_->list_conversations().size(), 5u);
    EXPECT_FALSE(store_->has_conversation("b"));

    // Rename and delete touch live rows only; the delete marks the messages in the same step.
    store_->add_message("a", "user", "hi");
    EXPECT_TRUE(store_->rename_conversation("a", "Launch"));
    EXPECT_FALSE(store_->rename_conversation("b", "back"));
    EXPECT_TRUE(store_->delete_conversation("a"));
    // Deleting again finds no live row and reports false, so the result tells whether this call
    // made the change.
    EXPECT_FALSE(store_->delete_conversation("a"));
    EXPECT_TRUE(store_->get_messages("a").empty());
    SQLite::Database db(store_->db_path().string());
    // The row stays in the table with its last title; deleting sets a mark and does not remove it.
    EXPECT_EQ(db.execAndGet("SELECT title || ':' || deleted FROM conversations WHERE id = 'a'").getString(), "Launch:1");
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages WHERE conversation_id = 'a' AND deleted = 1").getInt(), 1);
    // None of the calls so far has queued a sync event.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sync_events").getInt(), 0);

    // Only an untitled conversation without messages takes its first request's title.
    const std::string fresh = store_->new_conversation();
    EXPECT_TRUE(store_->conversation_is_empty(fresh));
    EXPECT_TRUE(store_->title_new_conversation(fresh, "First"));
    // The first call replaced the default title, so the conversation no longer counts as untitled.
    EXPECT_FALSE(store_->title_new_conversation(fresh, "Second"));
    const std::string used = store_->new_conversation();
    store_->add_message(used, "user", "x");
    EXPECT_FALSE(store_->conversation_is_empty(used));
    // Still untitled, but it has a message, and that alone is enough to refuse the title.
    EXPECT_FALSE(store_->title_new_conversation(used, "Late"));
}

TEST_F(StoreTest, WorkflowDefinitionUpsertCarriesOverCreationSyncStateAndDeleted) {
    std::string id = store_->upsert_workflow_definition({.definition_id = "wf1", .name = "first", .workflow_json = {{"a", 1}}});
    EXPECT_EQ(id, "wf1");
    // Plants values that differ from those a fresh insert would give, so an upsert that replaced
    // the whole row would be noticed.
    exec("UPDATE workflow_definitions SET created_at = '2001-01-01', sync_state = 'synced', deleted = 0 WHERE id = 'wf1'");
    {
        // The surrounding spaces have to be trimmed before the id is stored. The variable lasts
        // for this block only.
        test::ScopedEnv module("TOVU_MODULE_ID", "  tovu_kerrow ");
        store_->upsert_workflow_definition(
            {.definition_id = "wf1", .name = "second", .workflow_json = {{"b", "é"}}, .description = "d", .version = 4});
    }
    {
    // A stepped statement keeps its read open. The block ends it before the store writes to the
    // same database again.
    SQLite::Database db(store_->db_path().string());
    SQLite::Statement q(db, "SELECT name, workflow_json, version, created_at, sync_state, deleted, created_module_id, "
                            "created_device_id, description FROM workflow_definitions WHERE id = 'wf1'");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "second");
    // The stored text has a space after the colon and keeps é as it is, without an escape
    // sequence.
    EXPECT_EQ(q.getColumn(1).getString(), "{\"b\": \"é\"}");
    EXPECT_EQ(q.getColumn(2).getInt(), 4);
    EXPECT_EQ(q.getColumn(3).getString(), "2001-01-01");
    EXPECT_EQ(q.getColumn(4).getString(), "synced");
    EXPECT_EQ(q.getColumn(5).getInt(), 0);
    // Holds the module set for the second upsert: unlike created_at, this column is not carried
    // over from the existing row.
    EXPECT_EQ(q.getColumn(6).getString(), "tovu_kerrow");
    EXPECT_EQ(q.getColumn(7).getString(), store_->get_or_create_device_id());
    EXPECT_EQ(q.getColumn(8).getString(), "d");
    }

    std::string fresh = store_->upsert_workflow_definition({.name = "new"});
    // Without a definition_id the store makes up an id of 36 characters and returns it, so the
    // caller needs the return value to find the row again.
    EXPECT_EQ(fresh.size(), 36u);
    exec("UPDATE workflow_definitions SET deleted = 1 WHERE id = '" + fresh + "'");
    Json defs = store_->list_workflow_definitions();
    // wf1 has deleted = 0 and is listed; the definition just marked with 1 is not.
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0]["id"], "wf1");
}

TEST_F(StoreTest, WorkflowRunsRecordTheDefinitionVersion) {
    store_->upsert_workflow_definition({.definition_id = "wf", .name = "n", .version = 7});
    // The caller passes no version: the run takes 7 from the definition as it stands when the run
    // is created.
    std::string with = store_->create_workflow_execution({.workflow_definition_id = "wf", .name = "r", .result_json = Json{{"ok", true}}});
    // A run may name a definition that does not exist. It is stored all the same, with version 1.
    store_->create_workflow_execution({.workflow_definition_id = "missing", .name = "r2", .status = "done", .error = "boom"});
    store_->ensure_workflow({.name = "draft", .graph = {{"nodes", Json::array()}}});

    SQLite::Database db(store_->db_path().string());
    EXPECT_EQ(db.execAndGet("SELECT workflow_definition_version FROM workflow_executions WHERE id = '" + with + "'").getInt(), 7);
    EXPECT_EQ(db.execAndGet("SELECT workflow_definition_version FROM workflow_executions WHERE name = 'r2'").getInt(), 1);
    EXPECT_EQ(db.execAndGet("SELECT module_id FROM workflow_executions WHERE name = 'r2'").getString(), "tovu_brinel");

    Json of_wf = store_->list_workflow_executions(std::string("wf"));
    ASSERT_EQ(of_wf.size(), 1u);
    EXPECT_EQ(of_wf[0]["result_json"], "{\"ok\": true}");
    // Two runs were created directly and the third comes from ensure_workflow, which therefore
    // stores its draft among the executions.
    EXPECT_EQ(store_->list_workflow_executions().size(), 3u);
    // An empty definition id means no filter; it does not look for runs whose definition is empty.
    EXPECT_EQ(store_->list_workflow_executions(std::string("")).size(), 3u);
    EXPECT_EQ(store_->list_workflows().size(), 3u);
}

TEST_F(StoreTest, SyncQueue) {
    // User and payload vary from call to call, while the entity stays the same, so the events
    // differ for the queue by event id.
    auto enqueue = [&](const std::string& event_id, const std::string& user, Json payload = Json::object()) {
        return store_->enqueue_sync_event({.user_id = user, .event_id = event_id, .event_type = "upsert",
                                           .entity_type = "vault", .entity_id = "v1", .payload = payload});
    };
    std::int64_t first = enqueue("e1", "local", {{"n", 1}});
    EXPECT_GT(first, 0);
    // A known event id adds nothing and returns 0, which no inserted row has as its id. The
    // payload read back below is still that of the first call, so a repeat does not overwrite.
    EXPECT_EQ(enqueue("e1", "local", {{"n", 2}}), 0);
    auto row = store_->get_sync_event_by_event_id("e1");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["payload_json"], "{\"n\": 1}");
    EXPECT_EQ((*row)["source_device_id"], store_->get_or_create_device_id());
    EXPECT_TRUE((*row)["parent_event_id"].is_null());
    EXPECT_FALSE(store_->get_sync_event_by_event_id(""));

    // Together with e1 this makes 150 pending events for "local", more than the 100 returned when
    // no limit is given. The event of the other user must not be among them.
    for (int i = 0; i < 149; ++i) enqueue("p" + std::to_string(i), "local");
    enqueue("other", "someone-else");
    Json pending = store_->list_pending_sync_events("local");
    ASSERT_EQ(pending.size(), 100u);
    // Oldest first, so when the limit cuts the queue short it is the newest events that wait.
    EXPECT_EQ(pending[0]["id"], first);
    EXPECT_LT(pending[0]["id"].get<int64_t>(), pending[99]["id"].get<int64_t>());

    store_->mark_sync_event_sent(first);
    // A sent event leaves the pending list, so another one moves up to first place.
    EXPECT_NE(store_->list_pending_sync_events("local", 1)[0]["id"], first);

    // A NULL count has to be read as 0. In SQL, NULL + 1 stays NULL, and the count would never
    // rise.
    exec("UPDATE sync_events SET retry_count = NULL WHERE id = " + std::to_string(first));
    // Of the 5000 characters the first 2000 are kept, all of them x; keeping the last 2000 would
    // bring in the y part.
    store_->increment_sync_event_retry(first, std::string(4000, 'x') + std::string(1000, 'y'));
    row = store_->get_sync_event_by_event_id("e1");
    EXPECT_EQ((*row)["retry_count"], 1);
    EXPECT_EQ((*row)["last_error"], std::string(2000, 'x'));

    // Marked by event id, whereas sending and retrying go by the row id that enqueue_sync_event
    // returned.
    store_->mark_sync_event_applied("e1");
    EXPECT_EQ((*store_->get_sync_event_by_event_id("e1"))["applied"], 1);
}

TEST_F(StoreTest, EntityVersionLookup) {
    // The vault gets no version, one page has a NULL version, and the artifact is marked deleted.
    exec("INSERT INTO vaults (id, updated_at) VALUES ('v', 'whatever');"
         "INSERT INTO vault_pages (id, vault_id, version) VALUES ('abc', 'v', 5), ('nul', 'v', NULL);"
         "INSERT INTO artifacts (id, version, deleted) VALUES ('art', 3, 1);"
         "INSERT INTO workflow_definitions (id, name, workflow_json, version) VALUES ('wf', 'n', '{}', 2);");
    struct Case { const char* type; const char* id; std::int64_t version; };
    // 0 stands for an unknown type, a blank or unknown id and a NULL version. A vault that exists
    // gives 1, and a deleted artifact still gives its 3. Spaces around type and id are trimmed and
    // singular and plural both work, but case counts: "Vault" is not recognised.
    for (const Case& c : {Case{"vault", "v", 1}, Case{"vaults", "none", 0}, Case{" vault_page ", " abc ", 5},
                          Case{"vault_pages", "nul", 0}, Case{"Vault", "v", 0}, Case{"artifact", "art", 3},
                          Case{"workflow_definitions", "wf", 2}, Case{"project", "v", 0}, Case{"", "v", 0},
                          Case{"vault", "  ", 0}}) {
        EXPECT_EQ(store_->get_entity_version(c.type, c.id), c.version) << c.type << "/" << c.id;
    }
}

TEST_F(StoreTest, DeviceAndModuleIds) {
    // Without a bridge the folder makes an id of its own once; every later call and another
    // process read the same one, and another folder gets another.
    const fs::path own_file = cfg_.config() / "device_id.json";
    // Reading alone makes no id: the source stays empty until an id is asked for through the
    // store.
    EXPECT_EQ(read_device_identity(cfg_.config()).source, "");
    const std::string own = store_->get_or_create_device_id();
    EXPECT_EQ(own.size(), 36u) << own;
    // The fallback text must not be what the store returns when it is able to make an id of its
    // own.
    EXPECT_NE(own, "unknown-device");
    EXPECT_TRUE(fs::exists(own_file));
    EXPECT_EQ(store_->get_or_create_device_id(), own);
    EXPECT_EQ(read_device_identity(cfg_.config()).source, "device_id.json");
    test::TempConfig other;
    EXPECT_NE(ensure_device_id(other.config()).id, own);

    // A bridge file that names an id wins; one that names none leaves the folder's own id.
    auto token_file = cfg_.config() / "local_bridge_token.json";
    // The bridge file is read afresh at each call, since the same store follows every rewrite. An
    // empty text, a number, an array and broken JSON all count as naming no id, and the id made
    // earlier comes back unchanged.
    for (auto [content, expected] : std::vector<std::pair<std::string, std::string>>{
             {R"({"device_id": "  abc \n"})", "abc"}, {"not json", own}, {R"({"device_id": ""})", own},
             {R"({"device_id": 5})", own}, {"[]", own}}) {
        test::write_file(token_file, content);
        EXPECT_EQ(store_->get_or_create_device_id(), expected) << content;
    }
    // The events made under the earlier id stay this device's own.
    test::write_file(token_file, R"({"device_id": "bridge-id"})");
    const DeviceIdentity identity = read_device_identity(cfg_.config());
    EXPECT_EQ(identity.source, "local_bridge_token.json");
    // The id in force comes first, then the folder's own. The "abc" from the loop above is absent,
    // as neither file holds it any longer.
    EXPECT_EQ(identity.own_ids, (std::vector<std::string>{"bridge-id", own}));
    {
        // A variable made up of spaces counts as not set, so the caller's default applies.
        test::ScopedEnv blank("TOVU_MODULE_ID", "   ");
        EXPECT_EQ(store_->current_module_id("tovu_vault"), "tovu_vault");
    }
    {
        test::ScopedEnv unset("TOVU_MODULE_ID", std::nullopt);
        // With neither a variable nor an argument, the method falls back to a default of its own.
        EXPECT_EQ(store_->current_module_id(), "tovu_workspace");
    }
}

// Uses no fixture, because the instances kept by get_shared_store() are themselves under test. The
// call without a folder depends on which folder was asked for last, so the order of the lines
// matters.
TEST(SharedStoreAccessor, OneInstancePerFolderAndTheLastAskedWithoutAFolder) {
    test::TempConfig cfg;
    test::TempDir other;
    auto a = get_shared_store(cfg.config());
    EXPECT_EQ(get_shared_store(), a);
    // The trailing slash must not lead to a second store on the same database.
    EXPECT_EQ(get_shared_store(fs::path(cfg.config().string() + "/")), a);
    auto b = get_shared_store(other.path() / "TOVU");
    EXPECT_NE(a, b);
    EXPECT_EQ(get_shared_store(), b);
    EXPECT_EQ(a->list_projects().size(), 0u);  // earlier holders keep a working store
    // One instance per folder: asking for the first folder again gives its own store back.
    EXPECT_EQ(get_shared_store(cfg.config()), a);
    // Asking for a known folder also makes it the current one again, although no store was
    // created.
    EXPECT_EQ(get_shared_store(), a);
    EXPECT_EQ(get_shared_store(other.path() / "TOVU"), b);
    // No TearDown does this here. It runs before the temporary folders are removed, so the next
    // test does not inherit a store on a folder that is gone.
    testing::reset_shared_store();
}

}  // namespace
}  // namespace tovu
