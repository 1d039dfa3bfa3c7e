/*
 * Runs ensure_migrated on throwaway configuration folders and checks what it leaves behind: its
 * JSON report, the rows in schema_migrations and migration_lock, the backup folder and the file
 * modes. Many tests migrate once to bootstrap, change scripts, lock rows or files by hand, then
 * migrate again, so the second report shows the effect of that change alone. Scripts are added to
 * a private copy of the shipped folder, which a process-wide override makes the library read; the
 * fixture lifts that override after each test.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <set>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/program_files.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"
#include "tovu_client_sdk/store/migrate.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu {
namespace {

// SQLiteCpp opens read-only unless told otherwise, so a check can neither create a missing
// database nor change the one it reads. The query must yield a row, or execAndGet throws.
int count(const fs::path& db_path, const std::string& sql) {
    SQLite::Database db(db_path.string());
    return db.execAndGet(sql).getInt();
}

// How many migration scripts the program ships: every one runs on a new database.
std::size_t shipped_scripts() {
    std::size_t n = 0;
    // The comparison adds 1 or 0. The folder is the one in force at the time of the call, so after
    // scripts_copy() a test's own additions would count too.
    for (const auto& e : fs::directory_iterator(migrations_dir())) n += e.path().extension() == ".sql";
    return n;
}

class MigrateTest : public ::testing::Test {
protected:
    void TearDown() override {
        // These settings belong to the process, not to the fixture. Left in place, they would
        // carry this test's folders, removed with the fixture's members, into the next test.
        testing::set_migrations_dir(std::nullopt);
        testing::reset_shared_store();
    }
    // Call it at most once in a test: copy_file throws when the target exists, and a second call
    // would list the copy itself.
    fs::path scripts_copy() {
        fs::path dir = tmp_.path() / "migrations";
        fs::create_directories(dir);
        // The listing has to come before the override below, because migrations_dir() follows that
        // override.
        for (const auto& e : fs::directory_iterator(migrations_dir())) fs::copy_file(e.path(), dir / e.path().filename());
        testing::set_migrations_dir(dir);
        return dir;
    }
    test::TempConfig cfg_;
    test::TempDir tmp_;
};

// The scripts built into the library are the shipped files, every one, to the byte; a program that
// names a data folder without scripts, or one that holds its own, gets what it asked for.
TEST_F(MigrateTest, BuiltInScriptsAreTheShippedOnesAndAProgramsOwnFolderWins) {
    // Keyed by file name, so the order in which the folder is listed does not matter to the
    // comparison.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(migrations_dir())) {
        if (e.path().extension() == ".sql") files[e.path().filename().string()] = test::read_file(e.path());
    }
    std::map<std::string, std::string> built_in;
    for (const MigrationScript& script : migration_scripts()) {
        // An empty path shows that the text comes from the library itself and was not read from a
        // file.
        EXPECT_TRUE(script.file.empty()) << script.name;
        built_in[script.name] = script.text();
    }
    EXPECT_EQ(built_in, files);

    // A data folder without scripts falls back to the built-in set, whereas an overridden scripts
    // folder that is missing runs nothing.
    set_program_data_dir(tmp_.path() / "no-scripts-here");
    EXPECT_EQ(migration_scripts().size(), files.size());
    fs::create_directories(tmp_.path() / "own" / "migrations");
    test::write_file(tmp_.path() / "own" / "migrations" / "001_only.sql", "CREATE TABLE only_this (x);");
    set_program_data_dir(tmp_.path() / "own");
    const std::vector<MigrationScript> own = migration_scripts();
    // Reset before the assertions: a failed ASSERT leaves the test at once, and TearDown does not
    // undo this setting.
    set_program_data_dir(std::nullopt);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].version(), "001_only");
    EXPECT_EQ(own[0].text(), "CREATE TABLE only_this (x);");
}

TEST_F(MigrateTest, FirstRunBootstrapsThenLaterRunsApplyNothing) {
    fs::path config = cfg_.config();
    Json first = ensure_migrated(config);
    // The full list in order, so a newly shipped script has to be added here as well.
    EXPECT_EQ(first["migrations"], Json::parse(R"(["001_initial", "002_device_aware_vault_sync", "003_sync_backoff_and_conflicts", "004_conversation_deleted", "005_search_index", "006_sync_positions", "007_conflict_sides_and_ancestry", "008_page_file_writes", "009_record_identity", "010_page_file_versions"])"));
    EXPECT_EQ(first["backup"], "created");
    EXPECT_FALSE(first.contains("skipped"));
    EXPECT_EQ(first["db_path"], (config / "data" / "tovu_shared.db").string());
    int backups = 0;
    for (const auto& e : fs::directory_iterator(config / "backup")) {
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test. The folder is empty because a new configuration has no earlier files to save.
        EXPECT_EQ(e.path().filename().string().rfind("before_v5.2_", 0), 0u);
        EXPECT_TRUE(fs::is_empty(e.path()));
        ++backups;
    }
    EXPECT_EQ(backups, 1);

    Json second = ensure_migrated(config);
    // Compares the whole report, so an additional member such as "skipped" would fail too. A run
    // without work says null for the backup, not "created".
    EXPECT_EQ(second, (Json{{"db_path", first["db_path"]}, {"migrations", Json::array()}, {"backup", nullptr}}));
    EXPECT_EQ(count(get_db_path(config), "SELECT COUNT(*) FROM migration_lock"), 0);
    const auto scripts = static_cast<int>(shipped_scripts());
    EXPECT_EQ(count(get_db_path(config), "SELECT COUNT(*) FROM schema_migrations"), scripts);
    EXPECT_EQ(count(get_db_path(config), "SELECT COUNT(*) FROM schema_migrations WHERE applied_at GLOB '*T*'"), scripts);

    // With nothing to apply and no lock left, a run only reads: the database's bytes (its change
    // counter among them) stay as they were, and no journal is written.
    auto bytes = [&] {
        // Reads the raw file instead of asking SQLite, because a write that leaves the rows equal
        // would still alter the bytes.
        std::ifstream in(get_db_path(config), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();
    EXPECT_EQ(ensure_migrated(config), second);
    EXPECT_EQ(bytes(), before);
    EXPECT_FALSE(fs::exists(get_db_path(config).string() + "-journal"));
}

// A process that took the lock and was killed before releasing it: its row names a process that
// no longer exists.
std::string lock_of_killed_process(const fs::path& db_path) {
    // The child opens a connection of its own, as an SQLite connection must not be carried across
    // a fork. Its INSERT commits by itself, so the row is on disk before SIGKILL ends the process
    // without running any destructor.
    const pid_t child = ::fork();
    if (child == 0) {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO migration_lock VALUES ('singleton', '" + std::to_string(::getpid()) + "-0badc0de', '" +
                now_timestamp() + "')");
        ::raise(SIGKILL);
    }
    // Waiting also reaps the child. Until then it stays a zombie whose process id still exists,
    // and the lock would look as if its holder were alive.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    return std::to_string(child) + "-0badc0de";
}

TEST_F(MigrateTest, LiveLockSkipsTheRunAndStaleLocksAreTakenOver) {
    fs::path config = cfg_.config();
    ensure_migrated(config);
    ensure_migrated(config);  // the first run after bootstrap creates the lock table
    const fs::path db_path = get_db_path(config);
    // Taken after the bootstrap, so the shipped scripts are already recorded and the scripts added
    // below are the only ones pending.
    fs::path dir = scripts_copy();
    // An owner text is the process id, a dash and a hexadecimal part. This one names the test
    // process, which is certainly alive.
    const std::string me = std::to_string(::getpid()) + "-cafe0001";
    const std::string eleven_minutes_ago = format_timestamp(Clock::now() - std::chrono::minutes(11));
    struct Case {
        std::string name;
        // A function and not a text, because the killed holder must write its row when its case
        // comes up, not while the table is built.
        std::function<std::string()> leave_lock;  // returns the holder's owner text
        // Empty means that leave_lock has already inserted the row itself, so the loop adds none.
        std::string locked_at;
        bool taken_over;
    };
    // The first and third case have the same living owner and differ in age alone: fresh, the lock
    // is respected; eleven minutes old, it is taken over. The second is fresh but its process is
    // gone.
    const std::vector<Case> cases = {
        {"live holder, fresh", [&] { return me; }, now_timestamp(), false},
        {"killed holder", [&] { return lock_of_killed_process(db_path); }, "", true},
        {"live holder, eleven minutes old", [&] { return me; }, eleven_minutes_ago, true},
        {"owner and time unreadable", [] { return std::string("someone"); }, "x", true},
    };
    int script = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string owner = c.leave_lock();
        if (!c.locked_at.empty()) {
            SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
            SQLite::Statement insert(db, "INSERT INTO migration_lock VALUES ('singleton', ?, ?)");
            insert.bind(1, owner);
            insert.bind(2, c.locked_at);
            insert.exec();
        }
        // Each case needs a script that has not run yet, or there would be nothing to lock for.
        // The counter gives 003_more to 006_more; these do not clash with shipped scripts of the
        // same number, since the version is the whole file name without its extension.
        const std::string version = "00" + std::to_string(script++) + "_more";
        test::write_file(dir / (version + ".sql"), "CREATE TABLE t_" + version + " (x);");
        Json report = ensure_migrated(config);
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
        if (c.taken_over) {
            EXPECT_FALSE(report.contains("skipped"));
            EXPECT_EQ(report["migrations"], Json::array({version}));
            // The report passes on the former owner's text unchanged, even "someone", which holds
            // no process id.
            EXPECT_EQ(report["lock_taken_over"]["locked_by_process"], owner);
            EXPECT_EQ(count(db_path, "SELECT COUNT(*) FROM migration_lock"), 0);
        } else {
            EXPECT_EQ(report["skipped"], "lock_held");
            EXPECT_TRUE(report["migrations"].empty());
            EXPECT_FALSE(db.tableExists("t_" + version));
            // A lock held elsewhere does not keep a store from opening, as long as the tables it
            // needs are there.
            EXPECT_NO_THROW(SharedStore store(config));
            // Clears both the lock and the script for the next case. If 003_more stayed, the next
            // run would apply it along with 004_more, and the report would no longer hold a single
            // version.
            db.exec("DELETE FROM migration_lock");
            fs::remove(dir / (version + ".sql"));
        }
    }
}

TEST_F(MigrateTest, LaterScriptsRunUnderTheLockAndOddEntriesArePassedOver) {
    fs::path config = cfg_.config();
    fs::path dir = scripts_copy();
    ensure_migrated(config);
    // This script records its own version. The run must cope with the row being there already and
    // end with one row, not two.
    test::write_file(dir / "003_self.sql",
                     "CREATE TABLE t3 (x); INSERT INTO schema_migrations (version, applied_at) VALUES ('003_self', 'x');");
    // A folder is no script even when its name ends in ".sql".
    fs::create_directory(dir / "004_folder.sql");
    test::write_file(dir / "005_notes.txt", "not a script");
    Json report = ensure_migrated(config);
    EXPECT_EQ(report["migrations"], Json::parse(R"(["003_self"])"));
    EXPECT_EQ(count(get_db_path(config), "SELECT COUNT(*) FROM schema_migrations WHERE version = '003_self'"), 1);
    EXPECT_EQ(count(get_db_path(config), "SELECT COUNT(*) FROM migration_lock"), 0);
}

TEST_F(MigrateTest, FailingScriptReleasesTheLockAndRunsAgainLater) {
    fs::path config = cfg_.config();
    fs::path dir = scripts_copy();
    ensure_migrated(config);
    // Comes before 004_bad in name order, so it shows that scripts applied ahead of a failure stay
    // applied and recorded.
    test::write_file(dir / "003_ok.sql", "CREATE TABLE ok3 (x);");
    // "BEGIN" in a comment or a text does not make the script its own transaction manager.
    test::write_file(dir / "004_bad.sql",
                     "-- BEGIN;\nCREATE TABLE bad4 (x); INSERT INTO bad4 VALUES ('BEGIN; x'); THIS IS NOT SQL;");
    // The error reaches the caller, yet the lock must be gone afterwards, or the corrected script
    // could not run at once.
    EXPECT_ANY_THROW(ensure_migrated(config));
    EXPECT_EQ(count(get_db_path(config), "SELECT COUNT(*) FROM migration_lock"), 0);
    EXPECT_EQ(count(get_db_path(config), "SELECT COUNT(*) FROM schema_migrations WHERE version = '003_ok'"), 1);
    // Nothing of the failed script stays applied: it runs again from the start.
    EXPECT_FALSE(SQLite::Database(get_db_path(config).string()).tableExists("bad4"));
    // Creating bad4 again would fail if the first attempt had left the table behind. 003_ok is
    // missing from the report because it is already recorded.
    test::write_file(dir / "004_bad.sql", "CREATE TABLE bad4 (x);");
    EXPECT_EQ(ensure_migrated(config)["migrations"], Json::parse(R"(["004_bad"])"));
}

TEST_F(MigrateTest, BackupCopiesExactlyTheLegacyFilesThatExist) {
    fs::path config = cfg_.config();
    fs::create_directories(config);
    test::write_file(config / "projects.json", "[]");
    test::write_file(config / "auth_tokens.json", "{}");
    test::write_file(config / "unrelated.txt", "x");
    // Two days back, so that a copy stamped with the time of copying could not pass for one that
    // keeps the original time.
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(config / "projects.json", old_time);
    ensure_migrated(config);
    // A first run makes one backup folder, so the first entry is the one wanted.
    fs::path backup = fs::directory_iterator(config / "backup")->path();
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(backup)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"auth_tokens.json", "projects.json"}));
    EXPECT_EQ(fs::last_write_time(backup / "projects.json"), old_time);
}

TEST_F(MigrateTest, DeletedDatabaseIsBootstrappedAgainWithANewBackup) {
    fs::path config = cfg_.config();
    ensure_migrated(config);
    fs::remove(get_db_path(config));
    // With the old backups gone, a backup folder found at the end must come from the second run.
    fs::remove_all(config / "backup");
    Json report = ensure_migrated(config);
    EXPECT_EQ(report["backup"], "created");
    EXPECT_EQ(report["migrations"].size(), shipped_scripts());
    EXPECT_TRUE(fs::exists(config / "backup"));
}

TEST_F(MigrateTest, MissingScriptsFolderRunsNothingAndTheStoreReportsTheMissingTables) {
    fs::path config = cfg_.config();
    // The folder does not exist. The override is taken literally, with no return to the built-in
    // scripts, so the database gets no tables.
    testing::set_migrations_dir(tmp_.path() / "nowhere");
    EXPECT_TRUE(ensure_migrated(config)["migrations"].empty());
    try {
        SharedStore store(config);
        FAIL() << "expected the store to refuse an incomplete schema";
    } catch (const StoreError& e) {
        std::string names;
        // migration_tables() still gives its full list here, although the scripts folder is
        // missing; that is what lets the store name what it lacks.
        for (const auto& name : migration_tables()) names += (names.empty() ? "" : ", ") + name;
        EXPECT_EQ(e.what(), "Failed to initialize TOVU shared store at " + get_db_path(config).string() +
                                ": Shared store schema is incomplete; missing tables: " + names);
        // Keeps the comparison above from passing on two empty lists, and pins the alphabetical
        // order.
        EXPECT_NE(names.find("artifacts, audit_log, "), std::string::npos) << names;
    }
}

// The tables the store verifies are those its migrations make, later ones too: one that goes
// missing is named, whichever release added it.
TEST_F(MigrateTest, TheStoreVerifiesEveryTableItsMigrationsMake) {
    SharedStore store(cfg_.config());
    std::set<std::string> present;
    {
        // The block ends the statement and lets go of the connection before the table is dropped
        // further down.
        auto db = store.connect();
        SQLite::Statement tables(*db, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (tables.executeStep()) present.insert(tables.getColumn(0).getString());
    }
    const std::set<std::string>& listed = migration_tables();
    for (const auto& name : present) {
        // The full-text index keeps tables of its own beside each index; the lock and the marker
        // are the migration step's and the one-time import's.
        const bool beside_index = name.rfind("search_notes_", 0) == 0 || name.rfind("search_messages_", 0) == 0;
        // The underscore at the end of the prefixes above matters: "search_notes" itself does not
        // match and is still checked, while the tables beside it are passed over.
        const bool steps_own = name == "migration_lock" || name == "legacy_import_marker";
        if (!beside_index && !steps_own && name.rfind("sqlite_", 0) != 0) {
            EXPECT_TRUE(listed.contains(name)) << name;
        }
    }
    // The loop would pass without checking anything if no table were found; these names rule that
    // out.
    for (const auto& name : {"sync_positions", "search_notes", "projects"}) EXPECT_TRUE(listed.contains(name)) << name;
    EXPECT_TRUE(store.missing_tables().empty());

    store.connect()->exec("DROP TABLE sync_positions");
    // The same store object notices the drop, so the answer comes from the database as it is now
    // and not from the check at opening.
    EXPECT_EQ(store.missing_tables(), std::vector<std::string>{"sync_positions"});
}

TEST_F(MigrateTest, MigrationStateReadsMalformedAsEmptyAndKeepsUnknownMembers) {
    fs::path config = cfg_.config();
    // A file that does not exist reads the same as a broken one: an empty object.
    EXPECT_EQ(read_migration_state(config), Json::object());
    test::write_file(get_state_path(config), "{broken");
    EXPECT_EQ(read_migration_state(config), Json::object());
    write_migration_state(config, Json{{"other", 1}, {"legacy_import_v1", true}});
    // Pins the exact bytes: two spaces of indent, members in the order given instead of sorted,
    // and no line break at the end.
    EXPECT_EQ(test::read_file(get_state_path(config)), "{\n  \"other\": 1,\n  \"legacy_import_v1\": true\n}");
}

// The configuration folder, the database and the backups hold the user's conversations: only
// their owner may read them, whether this start made them or an earlier release left them open.
TEST_F(MigrateTest, ConfigurationDatabaseAndBackupsAreReadableByTheirOwnerOnly) {
    const fs::path config = cfg_.config();
    // The mask keeps the set-id and sticky bits as well, so a stray one of those would also fail
    // the comparison.
    const auto mode = [](const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::mask); };
    const auto expect_closed = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const fs::path& folder : {config, config / "data", config / "backup"}) EXPECT_EQ(mode(folder), 0700) << folder;
        for (const fs::path& file : {get_db_path(config), get_state_path(config)}) EXPECT_EQ(mode(file), 0600) << file;
        for (const auto& backup : fs::directory_iterator(config / "backup")) {
            EXPECT_EQ(mode(backup.path()), 0700) << backup.path();
            // The copy is optional, because the backup of a first start holds no database.
            if (fs::exists(backup.path() / "tovu_shared.db")) { EXPECT_EQ(mode(backup.path() / "tovu_shared.db"), 0600); }
        }
    };
    fs::create_directories(config);
    // The folder is there and open before the start, so creating new folders with tight modes is
    // not enough: an existing one has to be closed too.
    fs::permissions(config, static_cast<fs::perms>(0755));
    ensure_shared_store_ready(config);
    expect_closed("made by this start");

    test::write_file(config / "backup" / "global_vault_20200101_000000" / "tovu_shared.db", "copy");
    // Owners keep read and search rights on folders, so the walk can go on while it changes modes.
    // It does not visit the starting folder, which is why that is opened separately below.
    for (const auto& entry : fs::recursive_directory_iterator(config)) {
        fs::permissions(entry.path(), static_cast<fs::perms>(entry.is_directory() ? 0755 : 0644));
    }
    fs::permissions(config, static_cast<fs::perms>(0755));
    // The second start in one process has nothing to migrate, and must still tighten the modes.
    ensure_shared_store_ready(config);
    expect_closed("left open by an earlier release");
}

}  // namespace
}  // namespace tovu
