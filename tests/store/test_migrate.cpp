/*
 * These tests run ensure_migrated on a temporary config folder and check three results: the JSON
 * report it returns, the tables in the database and the files in the backup folder. A test that
 * needs its own scripts calls scripts_copy, which redirects the migrations folder to a private
 * copy, and then adds numbered files there between runs. That redirection and the shared store
 * outlive a single test, so TearDown resets both. The last two tests cover opening a store without
 * its tables and the state file of the legacy import.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"
#include "tovu_client_sdk/store/migrate.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"

namespace tovu {
namespace {

// Database opens read-only by default, so a missing file throws here instead of being created
// empty. The connection closes on return and holds nothing open for the next ensure_migrated.
int count(const fs::path& db_path, const std::string& sql) {
    SQLite::Database db(db_path.string());
    return db.execAndGet(sql).getInt();
}

class MigrateTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the redirection and the shared store are
    // dropped while the temporary folders still exist.
    void TearDown() override {
        testing::set_migrations_dir(std::nullopt);
        testing::reset_shared_store();
    }
    fs::path scripts_copy() {
        fs::path dir = tmp_.path() / "migrations";
        fs::create_directories(dir);
        // migrations_dir() has to be read before the override below is set. copy_file throws when
        // the target exists, so a test can call this helper only once.
        for (const auto& e : fs::directory_iterator(migrations_dir())) fs::copy_file(e.path(), dir / e.path().filename());
        testing::set_migrations_dir(dir);
        return dir;
    }
    test::TempConfig cfg_;
    test::TempDir tmp_;
};

TEST_F(MigrateTest, FirstRunBootstrapsThenLaterRunsApplyNothing) {
    fs::path config = cfg_.config();
    Json first = ensure_migrated(config);
    EXPECT_EQ(first["migrations"], Json::parse(R"(["001_initial", "002_device_aware_vault_sync"])"));
    EXPECT_EQ(first["backup"], "created");
    EXPECT_FALSE(first.contains("skipped"));
    EXPECT_EQ(first["db_path"], (config / "data" / "tovu_shared.db").string());
    int backups = 0;
    for (const auto& e : fs::directory_iterator(config / "backup")) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(e.path().filename().string().rfind("before_v5.2_", 0), 0u);
        // The fresh config holds no legacy file, so the backup folder is made but stays empty.
        EXPECT_TRUE(fs::is_empty(e.path()));
        ++backups;
    }
    EXPECT_EQ(backups, 1);

    Json second = ensure_migrated(config);
    // Compares the whole report, so a stray "skipped" member would fail too. A run with nothing to
    // do gives a null backup, not "created".
    EXPECT_EQ(second, (Json{{"db_path", first["db_path"]}, {"migrations", Json::array()}, {"backup", nullptr}}));
    EXPECT_EQ(count(get_db_path(config), "SELECT COUNT(*) FROM migration_lock"), 0);
    EXPECT_EQ(count(get_db_path(config), "SELECT COUNT(*) FROM schema_migrations"), 2);
    // GLOB is case-sensitive: both rows need a capital T in applied_at, as ISO 8601 puts between
    // date and time.
    EXPECT_EQ(count(get_db_path(config), "SELECT COUNT(*) FROM schema_migrations WHERE applied_at GLOB '*T*'"), 2);
}

TEST_F(MigrateTest, LeftoverLockSkipsTheRunButTheStoreStillOpens) {
    fs::path config = cfg_.config();
    ensure_migrated(config);
    ensure_migrated(config);  // the first run after bootstrap creates the lock table
    {
        // Write access must be asked for, and the inner scope closes this connection before the
        // next run. The row stands for a lock whose owner never removed it.
        SQLite::Database db(get_db_path(config).string(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO migration_lock VALUES ('singleton', '1-deadbeef', 'x')");
    }
    fs::path dir = scripts_copy();
    // A pending script makes the empty list meaningful: it comes from the lock, not from having
    // nothing to apply. The missing table "extra" confirms it below.
    test::write_file(dir / "003_more.sql", "CREATE TABLE extra (x);");
    Json report = ensure_migrated(config);
    EXPECT_EQ(report["skipped"], "lock_held");
    EXPECT_TRUE(report["migrations"].empty());
    EXPECT_NO_THROW(SharedStore store(config));
    SQLite::Database db(get_db_path(config).string());
    EXPECT_FALSE(db.tableExists("extra"));
}

TEST_F(MigrateTest, LaterScriptsRunUnderTheLockAndOddEntriesArePassedOver) {
    fs::path config = cfg_.config();
    fs::path dir = scripts_copy();
    ensure_migrated(config);
    // The script records its own version, so the count of 1 below shows that the run ends with one
    // row for it, not two.
    test::write_file(dir / "003_self.sql",
                     "CREATE TABLE t3 (x); INSERT INTO schema_migrations (version, applied_at) VALUES ('003_self', 'x');");
    // A folder whose name ends in .sql and a file with another extension must both stay out of the
    // report.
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
    test::write_file(dir / "003_ok.sql", "CREATE TABLE ok3 (x);");
    // The first statement is valid and the second is not, so the failure comes in the middle of a
    // script.
    test::write_file(dir / "004_bad.sql", "CREATE TABLE bad4 (x); THIS IS NOT SQL;");
    EXPECT_ANY_THROW(ensure_migrated(config));
    EXPECT_EQ(count(get_db_path(config), "SELECT COUNT(*) FROM migration_lock"), 0);
    // 003_ok was recorded before 004_bad failed, which is why the last run reports 004_bad alone.
    EXPECT_EQ(count(get_db_path(config), "SELECT COUNT(*) FROM schema_migrations WHERE version = '003_ok'"), 1);
    // IF NOT EXISTS lets the repaired script pass whether or not the failed attempt left bad4
    // behind.
    test::write_file(dir / "004_bad.sql", "CREATE TABLE IF NOT EXISTS bad4 (x);");
    EXPECT_EQ(ensure_migrated(config)["migrations"], Json::parse(R"(["004_bad"])"));
}

TEST_F(MigrateTest, BackupCopiesExactlyTheLegacyFilesThatExist) {
    fs::path config = cfg_.config();
    fs::create_directories(config);
    test::write_file(config / "projects.json", "[]");
    test::write_file(config / "auth_tokens.json", "{}");
    test::write_file(config / "unrelated.txt", "x");
    // A time 48 hours back cannot be mistaken for the moment of copying, so the last check proves
    // that the backup keeps the file's own time.
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(config / "projects.json", old_time);
    ensure_migrated(config);
    fs::path backup = fs::directory_iterator(config / "backup")->path();
    // Directory order is unspecified; a set makes the comparison independent of it.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(backup)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"auth_tokens.json", "projects.json"}));
    EXPECT_EQ(fs::last_write_time(backup / "projects.json"), old_time);
}

TEST_F(MigrateTest, DeletedDatabaseIsBootstrappedAgainWithANewBackup) {
    fs::path config = cfg_.config();
    ensure_migrated(config);
    fs::remove(get_db_path(config));
    // Removing the old backup as well means that the folder found at the end can only come from
    // the second run.
    fs::remove_all(config / "backup");
    Json report = ensure_migrated(config);
    EXPECT_EQ(report["backup"], "created");
    EXPECT_EQ(report["migrations"].size(), 2u);
    EXPECT_TRUE(fs::exists(config / "backup"));
}

TEST_F(MigrateTest, MissingScriptsFolderRunsNothingAndTheStoreReportsTheMissingTables) {
    fs::path config = cfg_.config();
    testing::set_migrations_dir(tmp_.path() / "nowhere");
    EXPECT_TRUE(ensure_migrated(config)["migrations"].empty());
    try {
        SharedStore store(config);
        FAIL() << "expected the store to refuse an incomplete schema";
    } catch (const StoreError& e) {
        // The whole message is compared, with the table names in alphabetical order, so a change
        // to the required tables changes this text.
        std::string expected = "Failed to initialize TOVU shared store at " + get_db_path(config).string() +
                               ": Shared store schema is incomplete; missing tables: artifacts, audit_log, "
                               "conversations, device_sync_state, messages, module_registry_entries, project_device_paths, "
                               "projects, sync_conflicts, sync_events, tombstones, tool_results, vault_pages, "
                               "vaults, workflow_definitions, workflow_executions";
        EXPECT_EQ(e.what(), expected);
    }
}

TEST_F(MigrateTest, MigrationStateReadsMalformedAsEmptyAndKeepsUnknownMembers) {
    fs::path config = cfg_.config();
    EXPECT_EQ(read_migration_state(config), Json::object());
    test::write_file(get_state_path(config), "{broken");
    EXPECT_EQ(read_migration_state(config), Json::object());
    write_migration_state(config, Json{{"other", 1}, {"legacy_import_v1", true}});
    // "other" stays ahead of "legacy_import_v1", so members keep their insertion order rather than
    // being sorted. The text is indented by two spaces and has no final newline.
    EXPECT_EQ(test::read_file(get_state_path(config)), "{\n  \"other\": 1,\n  \"legacy_import_v1\": true\n}");
}

}  // namespace
}  // namespace tovu
