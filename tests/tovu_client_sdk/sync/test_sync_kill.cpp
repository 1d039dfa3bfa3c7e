// A pull stopped by SIGKILL at random moments: each applied change is recorded with it in one
// transaction, so after any kill every change is recorded and nothing recorded is missing, and
// the next pull applies no event a second time.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "support/small_disk.hpp"
#include "tovu_client_sdk/sync/relay_service.hpp"
#include "tovu_client_sdk/sync/sync_fixture.hpp"

extern char** environ;

namespace tovu::test {
namespace {

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SyncTest, PullKilledAtRandomMomentsLeavesEveryChangeRecordedAndNothingAppliedTwice) {
    const int kEvents = 1000;
    RelayService service;
    SyncDevice a("dev-A", service.url());
    SyncDevice b("dev-B", service.url());
    for (SyncDevice* d : {&a, &b}) d->exec("INSERT INTO vaults (id, name) VALUES ('vault-1', 'shared')");
    for (int i = 0; i < kEvents; ++i) {
        a.engine().write_local_version({.entity_type = "vault_page",
                                        .entity_id = "p" + std::to_string(i),
                                        .payload = {{"vault_id", "vault-1"}, {"content", "text " + std::to_string(i)}}});
    }
    while (a.client().push_events()["total"] != 0) {
    }

    const std::vector<std::string> worker = {PULL_WORKER, b.config().string(), service.url()};
    std::mt19937 rng(20261221);
    std::uniform_int_distribution<int> delay_ms(0, 300);
    auto check = [&](const std::string& when) {
        // A change without its record would be applied again at the next delivery; a record
        // without its change would hide the event for good.
        EXPECT_EQ(b.value("SELECT COUNT(*) FROM vault_pages p WHERE NOT EXISTS (SELECT 1 FROM sync_events e "
                          "WHERE e.entity_id = p.id AND e.applied = 1)"),
                  0)
            << when;
        EXPECT_EQ(b.value("SELECT COUNT(*) FROM sync_events e WHERE e.applied = 1 AND NOT EXISTS "
                          "(SELECT 1 FROM vault_pages p WHERE p.id = e.entity_id)"),
                  0)
            << when;
        // An upsert applied a second time would leave its created_at behind its updated_at.
        EXPECT_EQ(b.value("SELECT COUNT(*) FROM vault_pages WHERE created_at <> updated_at"), 0) << when;
    };
    int killed = 0;
    for (int round = 0; round < scaled(60); ++round) {
        pid_t pid = spawn(worker);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        if (kill(pid, SIGKILL) == 0) ++killed;
        wait_for(pid);
        check("after kill " + std::to_string(round));
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(killed, 0);
    EXPECT_EQ(wait_for(spawn(worker)), 0);
    check("after the last pull");
    EXPECT_EQ(b.value("SELECT COUNT(*) FROM vault_pages"), kEvents);
    EXPECT_EQ(b.value("SELECT COUNT(*) FROM sync_events WHERE applied = 1"), kEvents);
}

}  // namespace
}  // namespace tovu::test
