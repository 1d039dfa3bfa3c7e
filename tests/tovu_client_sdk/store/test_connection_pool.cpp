// The store's kept connections: only clean ones are kept, none outlives the file it opened, and a
// failed operation leaves nothing open for the next one.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/platform.hpp"
#include "tovu_client_sdk/store/connection_pool.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"

namespace tovu {
namespace {

std::vector<std::string> titles_in(const fs::path& db_path) {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT title FROM conversations ORDER BY title");
    std::vector<std::string> titles;
    while (q.executeStep()) titles.push_back(q.getColumn(0).getString());
    return titles;
}

// Whether another process finds the conversation committed and can take the write lock at once.
bool another_process_sees(const fs::path& db_path, const std::string& title) {
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 1;
        try {
            SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE, 1000);
            SQLite::Statement q(db, "SELECT COUNT(*) FROM conversations WHERE title = ?");
            q.bind(1, title);
            q.executeStep();
            const bool seen = q.getColumn(0).getInt() == 1;
            q.reset();
            db.exec("BEGIN IMMEDIATE");
            db.exec("ROLLBACK");
            code = seen ? 0 : 1;
        } catch (const std::exception&) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (kWindows) GTEST_SKIP() << "no connection is kept on Windows";
    }
    test::TempConfig cfg_;
    SharedStore store_{cfg_.config()};
};

TEST_F(PoolTest, OnlyConnectionsAsCleanAsNewOnesAreKept) {
    struct Case {
        const char* name;
        std::function<void(PooledConnection&)> use;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"a read", [](PooledConnection& c) { c->execAndGet("SELECT COUNT(*) FROM conversations"); }, true},
        {"a committed transaction", [](PooledConnection& c) { c->exec("BEGIN; DELETE FROM tombstones; COMMIT"); }, true},
        {"a transaction left open", [](PooledConnection& c) { c->exec("BEGIN IMMEDIATE; DELETE FROM tombstones"); }, false},
        {"a savepoint left open", [](PooledConnection& c) { c->exec("SAVEPOINT s"); }, false},
        {"a pragma", [](PooledConnection& c) { c->exec("PRAGMA query_only = ON"); }, false},
        {"a read-only pragma", [](PooledConnection& c) { c->execAndGet("PRAGMA integrity_check"); }, false},
        {"an attached database", [](PooledConnection& c) { c->exec("ATTACH DATABASE ':memory:' AS side"); }, false},
        {"a temporary table", [](PooledConnection& c) { c->exec("CREATE TEMP TABLE scratch (x)"); }, false},
        {"a discarded one", [](PooledConnection& c) { c.discard(); }, false},
        {"a failed operation",
         [](PooledConnection& c) {
             c->execAndGet("SELECT 1");
             throw std::runtime_error("failed");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = ConnectionPool::create({.db_path = store_.db_path()});
        try {
            auto connection = pool->checkout();
            c.use(connection);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(pool->idle_count(), c.kept ? 1U : 0U);
        // What the next operation gets behaves as a new connection would.
        auto next = pool->checkout();
        EXPECT_TRUE(sqlite3_get_autocommit(next->getHandle()));
        EXPECT_NO_THROW(next->exec("DELETE FROM tombstones"));
        EXPECT_THROW(next->exec("SELECT * FROM temp.scratch"), SQLite::Exception);
        EXPECT_THROW(next->exec("SELECT * FROM side.sqlite_master"), SQLite::Exception);
    }
}

// The store's own operations over a connection left inside a transaction, one way or another:
// the next operation still commits, and another process sees it and can write.
TEST_F(PoolTest, AFailureInsideATransactionLeavesNoConnectionInIt) {
    const std::vector<std::pair<const char*, std::function<void()>>> failures = {
        {"a page record whose file could not be placed",
         [&] {
             EXPECT_THROW(store_.record_local_page({.root_path = "/nowhere", .page_id = "p", .rel_path = "wiki/p.md"},
                                                   []() -> std::string { throw FileError("No space left on device"); }),
                          FileError);
         }},
        {"a caller's transaction left open",
         [&] {
             auto db = store_.connect();
             db->exec("BEGIN IMMEDIATE");
             db->exec("DELETE FROM tombstones");
         }},
        {"a sync write that failed half-way",
         [&] {
             SyncRepository repository(std::shared_ptr<SharedStore>(std::shared_ptr<SharedStore>(), &store_));
             auto session = repository.session();
             EXPECT_THROW(session->transaction([&](SyncWrite&) {
                 store_.connect()->exec("SELECT 1");  // a second connection beside the session's
                 throw std::runtime_error("the server went away");
             }),
                          std::runtime_error);
         }},
    };
    int round = 0;
    for (const auto& [name, fail] : failures) {
        SCOPED_TRACE(name);
        store_.new_conversation(std::string("warm"));  // a connection is idle before the failure
        fail();
        const std::string title = "after " + std::to_string(++round);
        store_.new_conversation(title);
        EXPECT_TRUE(another_process_sees(store_.db_path(), title));
    }
}

// The file at the path replaced between two operations, with a connection idle and another one
// checked out over the replacement: the next operation works on the new file, and the old one
// (still reachable through a second link) gets nothing.
TEST_F(PoolTest, AReplacedDatabaseFileIsNeverUsedThroughAnOldConnection) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& live, const fs::path& other)> replace;
        bool replaced;  // false: the file is gone, and the next operation sets up a new database
    };
    const std::vector<Case> cases = {
        {"another database renamed over it", [](const fs::path& live, const fs::path& other) { fs::rename(other, live); },
         true},
        {"removed and made again",
         [](const fs::path& live, const fs::path& other) {
             fs::remove(live);
             fs::copy_file(other, live);
         },
         true},
        {"removed", [](const fs::path& live, const fs::path&) { fs::remove(live); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path config = dir.path() / "TOVU";
        SharedStore store(config);
        store.new_conversation(std::string("before"));
        auto held = store.connect();
        const fs::path old_file = dir.path() / "old.db";
        fs::create_hard_link(store.db_path(), old_file);

        const fs::path other_config = dir.path() / "other";
        SharedStore(other_config).new_conversation(std::string("other"));
        c.replace(store.db_path(), other_config / "data" / "tovu_shared.db");
        held = PooledConnection();  // given back after the replacement

        if (c.replaced) {
            store.new_conversation(std::string("after"));
            EXPECT_EQ(titles_in(store.db_path()), (std::vector<std::string>{"after", "other"}));
            EXPECT_EQ(store.list_conversations().size(), 2U);
        } else {
            store.new_conversation(std::string("after"));
            EXPECT_EQ(titles_in(store.db_path()), (std::vector<std::string>{"after"}));
        }
        EXPECT_EQ(titles_in(old_file), (std::vector<std::string>{"before"}));
    }
}

}  // namespace
}  // namespace tovu
