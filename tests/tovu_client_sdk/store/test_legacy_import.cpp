/*
 * Tests the one-time import of an old release's files, two JSON files and two SQLite databases,
 * into the shared database. The fixture migrates a temporary folder; a test then places old files
 * in it, runs the import and checks the report, the rows and the flag in the migration state. A
 * finished import is recorded twice, by that flag and by a marker in the database, so a test that
 * wants another import has to clear both. Opening a SharedStore also runs the import, which is why
 * some tests clear the records before they write their old files. Two tests fork a child that
 * leaves an old database locked or half written.
 */
#include <gtest/gtest.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"
#include "tovu_client_sdk/store/migrate.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu {
namespace {

namespace fs = std::filesystem;

// The full report of an import that ran and took nothing. Tests compare it for equality, so an
// extra member such as a reason fails them just as a nonzero count does.
Json zero_counts() {
    return Json{{"projects", 0}, {"conversations", 0}, {"messages", 0}, {"sync_events", 0}, {"modules", 0}, {"status", "ok"}};
}

class LegacyImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir());
        // Creates the shared database without running the import. If it did run it, the first
        // import() of a test would report already_imported.
        ensure_migrated(dir());
    }
    // gtest calls this before the fixture's members are destroyed, so the process-wide store is
    // reset while config_ still exists.
    void TearDown() override { testing::reset_shared_store(); }

    // Old files lie directly in this folder, while the shared database is in its data subfolder.
    fs::path dir() const { return config_.config(); }
    void write(const char* name, const std::string& bytes) const { test::write_file(dir() / name, bytes); }

    // An old database file built from SQL.
    void old_db(const char* name, const std::string& sql) const {
        // An existing file is opened, not replaced, so a second CREATE TABLE of the same name
        // would throw. The connection closes on return and leaves no lock for the import to meet.
        SQLite::Database db((dir() / name).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(sql);
    }

    // Opens a new read-only connection for each call, so it sees committed data only and cannot
    // change what is under test. Rows come back as objects keyed by column name, which is why the
    // counts are selected AS n.
    Json query(const std::string& sql) const {
        SQLite::Database db(get_db_path(dir()).string(), SQLite::OPEN_READONLY);
        SQLite::Statement statement(db, sql);
        return rows_of(statement);
    }

    Json import() const { return import_legacy_if_needed(dir()); }
    // A state without the member counts as not imported.
    bool flag_set() const { return read_migration_state(dir()).value("legacy_import_v1", false); }
    // Erases one member from the state it has just read, so the others are written back unchanged.
    // The marker in the database stays, and alone it is enough to make the next import skip.
    void clear_flag() const {
        Json state = read_migration_state(dir());
        state.erase("legacy_import_v1");
        write_migration_state(dir(), state);
    }
    // As if this database had never had its import: no flag and no marker row.
    void forget_import() const {
        // Both records must go: with the flag alone cleared, the import finds the marker and puts
        // the flag back. IF EXISTS allows the call on a database that has no marker table yet.
        clear_flag();
        SQLite::Database db(get_db_path(dir()).string(), SQLite::OPEN_READWRITE);
        db.exec("DROP TABLE IF EXISTS legacy_import_marker");
    }

    test::TempConfig config_;
};

TEST_F(LegacyImportTest, FirstStartWithoutLegacyFilesSetsTheFlagOnce) {
    // Finding no old files still counts as a finished import, so the flag and its time are
    // written.
    EXPECT_EQ(import(), zero_counts());
    EXPECT_TRUE(flag_set());
    EXPECT_TRUE(read_migration_state(dir()).contains("legacy_import_at"));

    // Files that appear later are never imported.
    write("projects.json", R"([{"path": "/work/late"}])");
    EXPECT_EQ(import(), (Json{{"status", "skipped"}, {"reason", "already_imported"}}));
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM projects")[0]["n"], 0);
}

TEST_F(LegacyImportTest, ReportsNoDatabaseBeforeTheFirstMigration) {
    test::TempDir other;
    // This folder was never migrated, unlike the fixture's. The flag has to stay unset here, or
    // the old files would be skipped once the database exists.
    fs::path fresh = other.path() / "TOVU";
    EXPECT_EQ(import_legacy_if_needed(fresh), (Json{{"status", "skipped"}, {"reason", "no_db"}}));
    EXPECT_FALSE(read_migration_state(fresh).contains("legacy_import_v1"));
}

TEST_F(LegacyImportTest, ImportKeepsOtherStateMembers) {
    Json state = read_migration_state(dir());
    // Stands for any member the import does not know: it has to add its flag to the existing
    // state, not write a new one.
    state["other"] = "kept";
    write_migration_state(dir(), state);
    import();
    EXPECT_EQ(read_migration_state(dir())["other"], "kept");
}

TEST_F(LegacyImportTest, ProjectsAreImportedOncePerPathText) {
    SharedStore store(dir());
    store.register_project("/work/known");
    forget_import();  // opening the store ran the import already
    write("projects.json", R"([
        {"path": "  /work/alpha  ", "name": "ignored"},
        {"path": "/work/alpha"},
        {"path": "/work/known"},
        {"path": "C:/Users/me/beta"},
        {"path": "   "},
        {"name": "no path"},
        "not an object"
    ])");
    // Seven entries give two projects. The first is trimmed to /work/alpha, the second repeats it,
    // and /work/known is already in the table. The C: path is new; the blank path, the entry
    // without a path and the plain string are passed over.
    Json report = import();
    EXPECT_EQ(report["projects"], 2);

    // In byte order '/' sorts before 'C', so alpha is row 0 and beta is row 1.
    Json rows = query("SELECT id, user_id, name, root_path, created_at, updated_at FROM projects "
                      "WHERE root_path != '/work/known' ORDER BY root_path");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["root_path"], "/work/alpha");
    EXPECT_EQ(rows[0]["id"], _uid_for_path("/work/alpha"));
    // The name is the last part of the path; the entry's own name member is not used.
    EXPECT_EQ(rows[0]["name"], "alpha");
    EXPECT_EQ(rows[0]["user_id"], "local");
    EXPECT_EQ(rows[0]["created_at"], rows[0]["updated_at"]);
    // Forward slashes stay as written, and the id is computed on that very text.
    EXPECT_EQ(rows[1]["root_path"], "C:/Users/me/beta");
    EXPECT_EQ(rows[1]["id"], _uid_for_path("C:/Users/me/beta"));
    EXPECT_EQ(rows[1]["name"], "beta");
}

TEST_F(LegacyImportTest, ConversationsAndMessagesKeepTheirOldValues) {
    SharedStore store(dir());
    {
        SQLite::Database db(get_db_path(dir()).string(), SQLite::OPEN_READWRITE);
        // The text id '2' meets the old integer id 2 below. The existing row wins, so the old
        // title 'Second' is dropped.
        db.exec("INSERT INTO conversations (id, user_id, title) VALUES ('2', 'local', 'already here')");
    }
    forget_import();  // opening the store ran the import already
    old_db("conversations.db", R"(
        CREATE TABLE conversations (id INTEGER PRIMARY KEY, title TEXT, created_at TEXT);
        INSERT INTO conversations VALUES (1, '', NULL), (2, 'Second', '2021-05-01T10:00:00'), (3, 'Third', '2021-06-01');
        CREATE TABLE messages (id INTEGER PRIMARY KEY, conversation_id INTEGER, role TEXT, content TEXT, created_at TEXT);
        INSERT INTO messages VALUES (10, 1, 'assistant', 'ten', '2021-01-02'), (7, 1, 'user', 'seven', NULL),
                                    (3, 3, 'user', 'three', '2021-01-01');
    )");
    Json report = import();
    // Old conversations 1 and 3 are new and 2 is present, hence two; the three messages belong to
    // 1 and 3 and are all taken.
    EXPECT_EQ(report["conversations"], 2);
    EXPECT_EQ(report["messages"], 3);

    Json first = query("SELECT * FROM conversations WHERE id = '1'");
    ASSERT_EQ(first.size(), 1u);
    // An empty title gets this default, and a missing creation time is filled in and used for both
    // time columns. Conversation 3 has a date, so both of its columns take that date.
    EXPECT_EQ(first[0]["title"], "Conversation");
    EXPECT_EQ(first[0]["user_id"], "local");
    EXPECT_TRUE(first[0]["project_id"].is_null());
    ASSERT_TRUE(first[0]["created_at"].is_string());
    EXPECT_EQ(first[0]["created_at"], first[0]["updated_at"]);
    EXPECT_EQ(query("SELECT title FROM conversations WHERE id = '2'")[0]["title"], "already here");
    EXPECT_EQ(query("SELECT created_at, updated_at FROM conversations WHERE id = '3'")[0],
              (Json{{"created_at", "2021-06-01"}, {"updated_at", "2021-06-01"}}));

    // Inserted in ascending old id (3, 7, 10 — not in text order).
    Json messages = query("SELECT id, conversation_id, role, content, created_at, version, deleted FROM messages ORDER BY rowid");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["id"], "legacy-msg-3");
    // Unlike a conversation's, a message's missing creation time stays null.
    EXPECT_EQ(messages[1], (Json{{"id", "legacy-msg-7"}, {"conversation_id", "1"}, {"role", "user"}, {"content", "seven"},
                                 {"created_at", nullptr}, {"version", 1}, {"deleted", 0}}));
    EXPECT_EQ(messages[2]["id"], "legacy-msg-10");

    // A second import of the same files (into a database that forgot the first) finds everything in place.
    forget_import();
    // Message ids are built from the old ids (7 gives legacy-msg-7), so they come out the same on
    // every run and the rows are recognised as present.
    Json again = import();
    EXPECT_EQ(again["conversations"], 0);
    EXPECT_EQ(again["messages"], 0);
}

TEST_F(LegacyImportTest, ConversationDatabaseWithoutMessagesTable) {
    old_db("conversations.db", R"(
        CREATE TABLE conversations (id TEXT, title TEXT, created_at TEXT);
        INSERT INTO conversations VALUES ('c-1', 'One', '2020-01-01');
    )");
    // A missing messages table is not an error: the conversation is taken and the flag is set, so
    // this file is not read again.
    Json report = import();
    EXPECT_EQ(report["conversations"], 1);
    EXPECT_EQ(report["messages"], 0);
    EXPECT_EQ(report["status"], "ok");
    EXPECT_TRUE(flag_set());
}

TEST_F(LegacyImportTest, ConversationTableWithoutExpectedColumnsAddsNothing) {
    old_db("conversations.db", R"(
        CREATE TABLE conversations (id TEXT, name TEXT);
        INSERT INTO conversations VALUES ('c-1', 'One');
        CREATE TABLE messages (id INTEGER, conversation_id TEXT, role TEXT, content TEXT, created_at TEXT);
        INSERT INTO messages VALUES (1, 'c-1', 'user', 'hi', NULL);
    )");
    // The conversations table lacks title and created_at, so its row is not taken. The messages
    // table has every column, yet its row is not added either.
    Json report = import();
    EXPECT_EQ(report["conversations"], 0);
    EXPECT_EQ(report["messages"], 0);
}

TEST_F(LegacyImportTest, SyncCacheRowsTakeWhatTheOldTableHas) {
    old_db("sync_cache.db", R"(
        CREATE TABLE sync_events (id INTEGER PRIMARY KEY, event_type TEXT, entity_type TEXT, entity_id TEXT,
                                  payload_json TEXT, created_at TEXT, pushed INTEGER);
        INSERT INTO sync_events VALUES (1, 'vault.page.updated', 'vault_page', 'p-1', '{"a": 1}', '2020-01-01', 1),
                                       (2, 'workflow.created', 'workflow', 'w-1', '{"b": 2}', NULL, NULL);
    )");
    Json report = import();
    EXPECT_EQ(report["sync_events"], 2);
    Json rows = query("SELECT user_id, event_type, entity_type, entity_id, payload_json, created_at, pushed, event_id "
                      "FROM sync_events ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Json{{"user_id", "local"}, {"event_type", "vault.page.updated"}, {"entity_type", "vault_page"},
                             {"entity_id", "p-1"}, {"payload_json", R"({"a": 1})"}, {"created_at", "2020-01-01"},
                             {"pushed", 1}, {"event_id", nullptr}}));
    // A null time in a column that exists is kept as null, while a null pushed becomes 0.
    EXPECT_TRUE(rows[1]["created_at"].is_null());
    EXPECT_EQ(rows[1]["pushed"], 0);

    // A lost flag (the process ended before writing it) is put back from the database's marker:
    // the queue, which cannot tell imported rows apart, keeps one copy.
    clear_flag();
    EXPECT_EQ(import(), (Json{{"status", "skipped"}, {"reason", "already_imported"}}));
    EXPECT_TRUE(flag_set());
    // A second import of the same file would make this 4.
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sync_events")[0]["n"], 2);
}

TEST_F(LegacyImportTest, SyncCacheWithoutKnownColumnsGetsDefaults) {
    old_db("sync_cache.db", R"(
        CREATE TABLE sync_events (id INTEGER PRIMARY KEY, payload TEXT, payload_json TEXT, note TEXT);
        INSERT INTO sync_events VALUES (1, '{"from": "payload"}', '{"from": "payload_json"}', 'x');
        CREATE TABLE other (x);
    )");
    // A database with neither of the expected tables adds nothing and does not stop the import of
    // the other files.
    old_db("conversations.db", "CREATE TABLE unrelated (x)");
    EXPECT_EQ(import()["sync_events"], 1);
    Json row = query("SELECT event_type, entity_type, entity_id, payload_json, created_at, pushed FROM sync_events")[0];
    EXPECT_EQ(row["event_type"], "unknown");
    EXPECT_EQ(row["entity_type"], "unknown");
    EXPECT_EQ(row["entity_id"], "");
    // With both columns present, payload is preferred to payload_json.
    EXPECT_EQ(row["payload_json"], R"({"from": "payload"})");
    // The old table has no created_at column at all, so a time is filled in; a null in an existing
    // column would have stayed null.
    EXPECT_TRUE(row["created_at"].is_string());
    EXPECT_EQ(row["pushed"], 0);
}

TEST_F(LegacyImportTest, SyncCacheWithNeitherPayloadColumnAndWithNulls) {
    old_db("sync_cache.db", R"(
        CREATE TABLE sync_events (event_type TEXT, entity_type TEXT);
        INSERT INTO sync_events VALUES ('e', 't'), (NULL, NULL);
    )");
    // A null where the queue needs a value must not stop the whole import.
    EXPECT_EQ(import()["sync_events"], 2);
    Json rows = query("SELECT event_type, entity_type, payload_json FROM sync_events ORDER BY id");
    // The old table has no payload column, so each row gets an empty object.
    EXPECT_EQ(rows[0], (Json{{"event_type", "e"}, {"entity_type", "t"}, {"payload_json", "{}"}}));
    EXPECT_EQ(rows[1], (Json{{"event_type", "unknown"}, {"entity_type", "unknown"}, {"payload_json", "{}"}}));
}

TEST_F(LegacyImportTest, ModuleRegistryEntriesReplaceExistingOnes) {
    {
        SQLite::Database db(get_db_path(dir()).string(), SQLite::OPEN_READWRITE);
        db.exec(R"(INSERT INTO module_registry_entries (module_id, json, updated_at) VALUES ('kerrow', '{"old": 1}', 't'))");
    }
    write("modules_registry.json", R"({"kerrow": {"name": "Kerrow", "port": 8351, "tags": ["ä", "b"]},
                                       "broken": "a text", "brinel": {}, "list": [1]})");
    // Of four entries only the two objects count; the text and the list are passed over, and the
    // empty object is a valid entry.
    EXPECT_EQ(import()["modules"], 2);
    Json rows = query("SELECT module_id, json, updated_at FROM module_registry_entries ORDER BY module_id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["module_id"], "brinel");
    EXPECT_EQ(rows[0]["json"], "{}");
    // Compared as exact text: spaces follow colons and commas, and ä is stored as itself, not as
    // an escape.
    EXPECT_EQ(rows[1]["json"], R"({"name": "Kerrow", "port": 8351, "tags": ["ä", "b"]})");
    // The row that was there held 't', so a different value shows that the time was replaced along
    // with the JSON.
    EXPECT_NE(rows[1]["updated_at"], "t");
}

TEST_F(LegacyImportTest, MalformedSourcesArePassedOver) {
    struct Case {
        const char* file;
        std::string bytes;
    };
    // One bad file per case: broken JSON, JSON of the wrong shape, bytes that are not UTF-8, files
    // that are not databases and an empty file.
    const Case cases[] = {
        {"projects.json", "{not json"},
        {"projects.json", R"({"path": "/work/object-not-array"})"},
        {"projects.json", "\xff\xfe binary"},
        {"modules_registry.json", "[1, 2]"},
        {"modules_registry.json", "{oops"},
        {"conversations.db", "this is not an SQLite database, just text that is long enough to fill a header...."},
        {"sync_cache.db", std::string(4096, 'x')},
        {"conversations.db", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.bytes.substr(0, 20));
        // Removes the previous case's file, so each result belongs to one bad file alone.
        for (const char* name : {"projects.json", "modules_registry.json", "conversations.db", "sync_cache.db"}) {
            fs::remove(dir() / name);
        }
        // The previous round set the flag although it took nothing; without this, every round
        // after the first would report already_imported.
        forget_import();
        write(c.file, c.bytes);
        EXPECT_EQ(import(), zero_counts());
        // A malformed source is given up for good, whereas a locked one leaves the flag unset for
        // another try.
        EXPECT_TRUE(flag_set());
    }
}

TEST_F(LegacyImportTest, OldDatabaseLockedByAnotherProcessIsRetriedAtALaterStart) {
    write("projects.json", R"([{"path": "/work/alpha"}])");
    old_db("conversations.db", R"(
        CREATE TABLE conversations (id TEXT, title TEXT, created_at TEXT);
        INSERT INTO conversations VALUES ('c-1', 'One', '2020-01-01');
    )");

    // The child writes to ready once it holds the lock, and the parent writes to release when the
    // lock may go. No step depends on timing.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: holds an exclusive lock until told to let go.
        SQLite::Database db((dir() / "conversations.db").string(), SQLite::OPEN_READWRITE);
        // In rollback-journal mode an exclusive lock keeps out readers too, so the import cannot
        // even read the old database.
        db.exec("BEGIN EXCLUSIVE");
        db.exec("INSERT INTO conversations VALUES ('c-2', 'Two', NULL)");
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        // Undoes 'c-2', so the later import finds one conversation, not two.
        db.exec("ROLLBACK");
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the child holds the lock; without this wait the import could run first and
    // succeed.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    // One busy source puts off the whole import: projects.json is readable, yet its project is not
    // stored either.
    Json report = import();
    EXPECT_EQ(report["status"], "skipped");
    EXPECT_EQ(report["reason"], "source_busy");
    EXPECT_EQ(report["source"], "conversations.db");
    EXPECT_FALSE(flag_set());
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM projects")[0]["n"], 0);  // nothing half-imported

    (void)!::write(release[1], &byte, 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

    // The child has been waited for, so its lock is gone, and with the flag still unset the same
    // files are now imported in full.
    Json later = import();
    EXPECT_EQ(later["status"], "ok");
    EXPECT_EQ(later["projects"], 1);
    EXPECT_EQ(later["conversations"], 1);
    EXPECT_TRUE(flag_set());
}

// The old release killed mid-write: in rollback mode a hot journal stands beside its database (the
// file itself holds half of an uncommitted change); in WAL mode its last commits are only in the
// -wal file. Either way the import takes exactly the committed conversations, from a recovered
// copy, and the old release's files stay byte for byte as they were.
TEST_F(LegacyImportTest, OldDatabaseLeftMidWriteIsImportedFromARecoveredCopy) {
    for (const bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "uncheckpointed WAL" : "hot journal");
        // The second round needs both records of the first one cleared, and the rows deleted too:
        // it uses the same ids c-0 to c-49, which would otherwise be found present and counted as
        // 0.
        forget_import();
        SQLite::Database(get_db_path(dir()).string(), SQLite::OPEN_READWRITE).exec("DELETE FROM conversations");
        // The side files must go with the database, because SQLite would try to apply a leftover
        // journal or WAL to a new file of the same name.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(dir() / (std::string("conversations.db") + suffix));
        old_db("conversations.db", "CREATE TABLE conversations (id TEXT, title TEXT, created_at TEXT);");
        const pid_t child = ::fork();
        // SIGKILL runs no destructors, so SQLite neither rolls back nor checkpoints on close, and
        // the files stay as the last write left them.
        if (child == 0) {
            SQLite::Database db((dir() / "conversations.db").string(), SQLite::OPEN_READWRITE);
            // With automatic checkpoints off, commits stay in the -wal file. In the other round a
            // cache of two pages forces changed pages into the database file before any commit.
            db.exec(wal ? "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0" : "PRAGMA cache_size = 2");
            db.exec("BEGIN");
            for (int i = 0; i < 50; ++i) db.exec("INSERT INTO conversations VALUES ('c-" + std::to_string(i) + "', 'kept', '2020')");
            db.exec("COMMIT");
            if (!wal) {
                // Far more change than the cache holds, so that it spills into the file itself.
                db.exec("BEGIN");
                db.exec("UPDATE conversations SET title = 'never committed'");
                // About 400,000 bytes of text against a two-page cache.
                for (int i = 0; i < 2000; ++i) {
                    db.exec("INSERT INTO conversations VALUES ('u-" + std::to_string(i) + "', '" + std::string(200, 'u') + "', NULL)");
                }
            }
            ::raise(SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        // SQLite removes either file on a clean close, so its presence shows that the round really
        // starts from an interrupted write.
        ASSERT_TRUE(fs::exists(dir() / (wal ? "conversations.db-wal" : "conversations.db-journal")));
        // Holds name and content of the database and its side files, so the comparison also
        // notices a file that was added or removed.
        std::map<std::string, std::string> before;
        for (const auto& entry : fs::directory_iterator(dir())) {
            if (entry.path().filename().string().starts_with("conversations.db")) before[entry.path().filename()] = test::read_file(entry.path());
        }

        Json report = import();
        EXPECT_EQ(report["status"], "ok");
        EXPECT_EQ(report["conversations"], 50);
        // All 50 with the old title means the uncommitted UPDATE was undone. In the WAL round
        // these rows are found only if the -wal file is read too.
        EXPECT_EQ(query("SELECT COUNT(*) AS n FROM conversations WHERE title = 'kept'")[0]["n"], 50);
        std::map<std::string, std::string> after;
        for (const auto& entry : fs::directory_iterator(dir())) {
            if (entry.path().filename().string().starts_with("conversations.db")) after[entry.path().filename()] = test::read_file(entry.path());
        }
        EXPECT_TRUE(after == before) << "the old release's files changed";
        // The recovered copy is temporary and must be gone from the data folder once the import
        // ends.
        for (const auto& entry : fs::directory_iterator(dir() / "data")) {
            EXPECT_EQ(entry.path().filename().string().find("legacy-recovery"), std::string::npos);
        }
    }
}

TEST_F(LegacyImportTest, SharedDatabaseErrorUndoesTheImportAndLeavesTheFlagUnset) {
    write("projects.json", R"([{"path": "/work/alpha"}])");
    write("modules_registry.json", R"({"kerrow": {}})");
    {
        SQLite::Database db(get_db_path(dir()).string(), SQLite::OPEN_READWRITE);
        // Lets the import start normally and then fail on a write to the shared database itself.
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON module_registry_entries BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    // A failure of the shared database is thrown to the caller, unlike a bad or busy source, which
    // ends in a report.
    EXPECT_ANY_THROW(import());
    EXPECT_FALSE(flag_set());
    // Projects and modules stand or fall together: the refused module leaves no project behind.
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM projects")[0]["n"], 0);

    {
        SQLite::Database db(get_db_path(dir()).string(), SQLite::OPEN_READWRITE);
        db.exec("DROP TRIGGER refuse");
    }
    // Goes through the start-up call, which nests the import's report under legacy_import. The
    // failed attempt left neither record behind, so both files are taken now.
    Json report = ensure_shared_store_ready(dir())["legacy_import"];
    EXPECT_EQ(report["projects"], 1);
    EXPECT_EQ(report["modules"], 1);
    EXPECT_TRUE(flag_set());
}

}  // namespace
}  // namespace tovu
