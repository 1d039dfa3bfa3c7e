// A pull stopped by SIGKILL at random moments: each applied change is recorded with it in one
// transaction, so after any kill every change is recorded and nothing recorded is missing, and
// the next pull applies no event a second time.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "support/small_disk.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/vault/manager.hpp"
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

// A pull killed while it writes notes into this device's own vault folder leaves files ahead of
// rows that its transaction took back: whatever moment the kill hits, the next look for notes
// changed on disk takes those files for what they are (the pull's, which the next pull brings
// again, not edits of this device's), so the files, the rows and the queued events agree, and the
// pull that follows ends with every note holding the other device's last text, one row a note
// and no conflict.
TEST_F(SyncTest, PullKilledWhileWritingNotesIsRepairedByTheNextLookAtTheVault) {
    constexpr int kNotes = 20;
    constexpr int kVersions = 10;
    RelayService service;
    SyncDevice a("dev-A", service.url());
    SyncDevice b("dev-B", service.url());
    const fs::path root = canonical_or_absolute(b.config() / "vault-here");
    fs::create_directories(root / "wiki");
    b.exec("INSERT INTO vaults (id, name, root_path, created_device_id) VALUES ('vault-1', 'shared', ?, 'dev-B')",
           {path_text(root)});
    const auto text_of = [](int note, int version) {
        return "# note " + std::to_string(note) + "\n\nversion " + std::to_string(version) + "\n";
    };
    // Versions from..to of notes first..last - 1, sent to the service.
    const auto write_versions = [&](int first, int last, int from, int to) {
        for (int v = from; v <= to; ++v) {
            for (int n = first; n < last; ++n) {
                a.engine().write_local_version({.entity_type = "vault_page",
                                                .entity_id = "p" + std::to_string(n),
                                                .payload = {{"vault_id", "vault-1"},
                                                            {"rel_path", "wiki/n" + std::to_string(n) + ".md"},
                                                            {"content", text_of(n, v)}}});
            }
        }
        while (a.client().push_events()["total"] != 0) {
        }
    };
    // Half of the notes are here already; a kill cuts the first version of the others too.
    write_versions(0, kNotes, 1, 1);
    sync_fully(b);
    write_versions(0, kNotes, 2, kVersions);
    write_versions(kNotes, 2 * kNotes, kVersions, kVersions);

    VaultManager vault(b.config(), b.client().store());
    const auto agree = [&](const std::string& when) {
        for (const auto& row : b.rows("SELECT id, rel_path, content, version, (SELECT json_extract(payload_json, "
                                      "'$.content') FROM sync_events e WHERE e.entity_id = p.id AND e.entity_version = "
                                      "p.version ORDER BY e.event_id DESC LIMIT 1) AS queued FROM vault_pages p")) {
            const fs::path file = root / path_from_text(row["rel_path"].get<std::string>());
            ASSERT_TRUE(fs::exists(file)) << when << ": " << row.dump();
            EXPECT_EQ(read_text_file(file), row["content"]) << when;
            EXPECT_EQ(row["queued"], row["content"]) << when;
        }
    };
    const std::vector<std::string> worker = {PULL_WORKER, b.config().string(), service.url()};
    std::mt19937 rng(20270104);
    std::uniform_int_distribution<int> delay_ms(0, 250);
    const char* env = std::getenv("TOVU_NOTE_KILL_ROUNDS");
    const int rounds = scaled(env ? std::max(1, std::atoi(env)) : 20);
    for (int round = 0; round < rounds; ++round) {
        pid_t pid = spawn(worker);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        kill(pid, SIGKILL);
        wait_for(pid);
        vault.pick_up_disk_changes(root);
        agree("after kill " + std::to_string(round));
        if (::testing::Test::HasFailure()) return;
    }
    ASSERT_EQ(wait_for(spawn(worker)), 0);
    agree("after the last pull");
    for (int n = 0; n < 2 * kNotes; ++n) {
        EXPECT_EQ(read_text_file(root / "wiki" / ("n" + std::to_string(n) + ".md")), text_of(n, kVersions)) << n;
    }
    EXPECT_EQ(b.value("SELECT COUNT(*) FROM vault_pages"), 2 * kNotes);
    EXPECT_EQ(b.value("SELECT COUNT(*) FROM sync_conflicts"), 0);
}

}  // namespace
}  // namespace tovu::test
