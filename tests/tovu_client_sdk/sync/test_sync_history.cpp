// A history larger than one reply may carry (more than 64 MiB of notes) in the service stand-in,
// read by a fresh device: one Sync now catches up on all of it, and the next one carries nothing.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "support/standin_process.hpp"
#include "tovu_client_sdk/common/env.hpp"
#include "tovu_client_sdk/common/http_client.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "tovu_client_sdk/sync/standin_history.hpp"
#include "tovu_client_sdk/sync/sync_fixture.hpp"

namespace tovu::test {
namespace {

TEST_F(SyncTest, AHistoryOverTheReplyCapCatchesUpInOneSyncNowAndTheNextCarriesNothing) {
    // Thousands of commits: on a memory disk their flushes cost nothing.
    ScopedEnv fast_disk("TMPDIR", fs::exists("/dev/shm") ? std::optional<std::string>("/dev/shm") : std::nullopt);
    TempDir dir;
    const fs::path store = dir.path() / "service.db";
    StandinProcess service({"orvix", "--port", "0", "--store", path_text(store), "--log", path_text(dir.path() / "log")});
    // 28,000 notes of 1-4 KB: the reply of a pull that asks for everything would be refused as
    // too large, for ever.
    const int events = 28000;
    seed_standin_history(store, "kim@example.com", events);
    {
        SQLite::Database db(store.string());
        ASSERT_GT(db.execAndGet("SELECT SUM(LENGTH(payload_json)) FROM pushed_events").getInt64(),
                  static_cast<std::int64_t>(kLargeReplyBytes));
    }

    SyncDevice fresh("fresh-device", service.url());
    ProcessResult login = run_process({STANDIN_BIN, "login", "--config-dir", path_text(fresh.config()), "--server",
                                       service.url(), "--email", "kim@example.com"},
                                      {.timeout_seconds = 60});
    ASSERT_TRUE(login.ok()) << login.err;

    Json now = fresh.client().sync_now();
    EXPECT_EQ(now["pull"].dump(), Json({{"status", "ok"}, {"applied", events}, {"conflicts", 0}, {"total", events},
                                        {"new", events}})
                                      .dump());
    EXPECT_EQ(fresh.value("SELECT COUNT(*) FROM vault_pages"), events - 1);
    EXPECT_EQ(fresh.value("SELECT content FROM vault_pages WHERE id = 'page-27999'").get<std::string>().size() >= 1024,
              true);
    // Nothing it pulled goes back.
    EXPECT_EQ(now["push"]["total"], 0);

    Json again = fresh.client().sync_now();
    EXPECT_EQ(again["pull"]["total"], 0);
    auto pulls = logged(dir.path() / "log", "/api/sync/pull");
    ASSERT_FALSE(pulls.empty());
    EXPECT_EQ(pulls.back()["body"]["since_event_id"], events);
}

}  // namespace
}  // namespace tovu::test
