#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "support/small_disk.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/store/migrate.hpp"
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
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM schema_migrations").getInt(), 3);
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

}  // namespace
}  // namespace tovu
