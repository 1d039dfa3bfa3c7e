#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "support/small_disk.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/store/migrate.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

extern char** environ;

namespace tovu {
namespace {

// Starts all workers before waiting for any, so they really run at the same moment.
std::vector<int> run_together(const std::vector<std::vector<std::string>>& commands) {
    std::vector<pid_t> pids;
    for (const auto& args : commands) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        pids.push_back(pid);
    }
    std::vector<int> codes;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

TEST(StoreStress, EightProcessesBootstrapOneNewFolder) {
    test::TempConfig cfg;
    std::vector<std::vector<std::string>> commands(8, {STRESS_WORKER, "bootstrap"});
    for (int code : run_together(commands)) EXPECT_EQ(code, 0);
    SharedStore store(cfg.config());
    EXPECT_TRUE(store.missing_tables().empty());
    SQLite::Database db(store.db_path().string());
    std::size_t scripts = 0;
    for (const auto& e : fs::directory_iterator(migrations_dir())) scripts += e.path().extension() == ".sql";
    EXPECT_EQ(static_cast<std::size_t>(db.execAndGet("SELECT COUNT(*) FROM schema_migrations").getInt()), scripts);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM migration_lock").getInt(), 0);
    testing::reset_shared_store();
}

// Eight first starts of this release at once over an old release's files: the old sync queue is
// copied once, whichever start gets there first.
TEST(StoreStress, EightFirstStartsImportTheOldQueueOnce) {
    for (int round = 0; round < test::scaled(5); ++round) {
        test::TempConfig cfg;
        fs::create_directories(cfg.config());
        {
            SQLite::Database old((cfg.config() / "sync_cache.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            old.exec("CREATE TABLE sync_events (id INTEGER PRIMARY KEY, event_type TEXT, entity_type TEXT, entity_id TEXT)");
            // Long enough a queue that the starts overlap while it is being copied.
            old.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                     "INSERT INTO sync_events SELECT NULL, 'upsert', 'old_release', 'e' FROM n");
        }
        std::vector<std::vector<std::string>> commands(8, {STRESS_WORKER, "bootstrap"});
        for (int code : run_together(commands)) EXPECT_EQ(code, 0);
        SQLite::Database db(get_db_path(cfg.config()).string());
        EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sync_events WHERE entity_type = 'old_release'").getInt(), 20000);
        EXPECT_TRUE(read_migration_state(cfg.config()).value("legacy_import_v1", false));
        testing::reset_shared_store();
    }
}

TEST(StoreStress, EightProcessesAddingMessagesLoseNone) {
    test::TempConfig cfg;
    std::string conversation;
    {
        SharedStore store(cfg.config());
        conversation = store.new_conversation(std::string("stress"));
    }
    std::vector<std::vector<std::string>> commands(8, {STRESS_WORKER, "messages", conversation, "500"});
    for (int code : run_together(commands)) EXPECT_EQ(code, 0);
    SharedStore store(cfg.config());
    EXPECT_EQ(store.get_messages(conversation).size(), 4000u);
    testing::reset_shared_store();
}

// Sixteen processes writing one page at once: each write takes the write lock before it reads the
// version, so none is refused as "database is locked" before the busy wait has passed, and every
// write leaves its own version and its own event.
TEST(StoreStress, SixteenProcessesWritingTheHotPageAllSucceed) {
    test::TempConfig cfg;
    const int writes = 20;
    {
        TOVUClientSDK sdk;
        sdk.vault->init_global();
    }
    testing::reset_shared_store();
    std::vector<std::vector<std::string>> commands(16, {STRESS_WORKER, "hot", std::to_string(writes)});
    for (int code : run_together(commands)) EXPECT_EQ(code, 0);
    SQLite::Database db(get_db_path(cfg.config()).string());
    SQLite::Statement page(db, "SELECT id, version FROM vault_pages WHERE rel_path = 'wiki/hot.md'");
    ASSERT_TRUE(page.executeStep());
    const std::string id = page.getColumn(0).getString();
    EXPECT_EQ(page.getColumn(1).getInt(), 16 * writes);
    SQLite::Statement events(db,
                             "SELECT COUNT(*), COUNT(DISTINCT entity_version), MIN(entity_version), MAX(entity_version) "
                             "FROM sync_events WHERE entity_type = 'vault_page' AND entity_id = ?");
    events.bind(1, id);
    ASSERT_TRUE(events.executeStep());
    EXPECT_EQ(events.getColumn(0).getInt(), 16 * writes);
    EXPECT_EQ(events.getColumn(1).getInt(), 16 * writes);  // one event for each version
    EXPECT_EQ(events.getColumn(2).getInt(), 1);
    EXPECT_EQ(events.getColumn(3).getInt(), 16 * writes);
}

}  // namespace
}  // namespace tovu
