// Backups, restores, page writes and the legacy import killed at random moments, many times, by
// running `tovu` and sending it SIGKILL: whatever moment the kill hits, the database passes its
// integrity check, every JSON file is whole, and nothing that was acknowledged is lost.
#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <regex>
#include <thread>
#include <tuple>

#include "support/small_disk.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/vault/cleanup.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

extern char** environ;

namespace tovu::test {
namespace {

using std::chrono::microseconds;

struct Outcome {
    bool finished = false;  // exited 0 on its own: what it printed was acknowledged
    std::string out;
};

class KillTest : public ::testing::Test {
protected:
    void TearDown() override { tovu::testing::reset_shared_store(); }

    // Runs `tovu ARGS`; with a delay, sends SIGKILL after it (if the command is still running).
    Outcome tovu(const std::vector<std::string>& args, std::optional<microseconds> kill_after = std::nullopt) {
        std::vector<std::string> all = {TOVU_BIN};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = tc.root() / "out.txt";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&files);
        if (kill_after) {
            std::this_thread::sleep_for(*kill_after);
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return Outcome{WIFEXITED(status) && WEXITSTATUS(status) == 0, read_file(out)};
    }

    // How long the command takes when nothing stops it; the kills fall anywhere in that time.
    microseconds duration_of(const std::vector<std::string>& args) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(tovu(args).finished);
        return std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - start);
    }

    Outcome killed_at_random(const std::vector<std::string>& args, microseconds span) {
        std::uniform_int_distribution<std::int64_t> moment(0, span.count());
        return tovu(args, microseconds(moment(random)));
    }

    void expect_sound() {
        SQLite::Database db(path_text(config() / "data" / "tovu_shared.db"), SQLite::OPEN_READWRITE);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
        for (auto it = fs::recursive_directory_iterator(config()); it != fs::recursive_directory_iterator(); ++it) {
            // A backup killed before its manifest is no backup (restore refuses it): its copies may be cut.
            if (it.depth() == 1 && it->path().parent_path().filename() == "backup" &&
                !fs::exists(it->path() / "manifest.json")) {
                it.disable_recursion_pending();
                continue;
            }
            const std::string name = path_text(it->path().filename());
            if (!it->is_regular_file() || !name.ends_with(".json") || name.starts_with(".")) continue;
            EXPECT_FALSE(try_parse_json(read_file(it->path())).is_discarded()) << it->path();
        }
    }

    fs::path config() const { return tc.config(); }
    fs::path global() const { return config() / "vault" / "global"; }

    TempConfig tc;
    std::mt19937_64 random{std::random_device{}()};
};

TEST_F(KillTest, KilledPageWritesLeaveAWholePageNoOlderThanTheLastAcknowledged) {
    ASSERT_TRUE(tovu({"vault", "init-global"}).finished);
    const auto span = duration_of({"vault", "hot", "summary 0"});
    int acknowledged = 0;
    const std::regex page("---\nupdated: [0-9T:.-]+\n---\n\nsummary ([0-9]+)\n");
    for (int i = 1; i <= scaled(40); ++i) {
        if (killed_at_random({"vault", "hot", "summary " + std::to_string(i)}, span).finished) acknowledged = i;
        std::smatch match;
        const std::string text = read_file(global() / "wiki" / "hot.md");
        ASSERT_TRUE(std::regex_match(text, match, page)) << text;
        EXPECT_GE(std::stoi(match[1]), acknowledged);
        expect_sound();
    }
}

// The page's row and its event are written in one transaction: whatever moment a kill hits, the
// row's version counts exactly the events queued for the page, and the next whole write brings
// the row level with the file again.
TEST_F(KillTest, KilledPageWritesLeaveTheRowAndItsEventBothOrNeither) {
    ASSERT_TRUE(tovu({"vault", "init-global"}).finished);
    const auto span = duration_of({"vault", "hot", "summary 0"});
    const auto record = [&] {
        // Read-write: a kill may leave a hot journal that the first reader rolls back.
        SQLite::Database db(path_text(config() / "data" / "tovu_shared.db"), SQLite::OPEN_READWRITE);
        SQLite::Statement q(db,
                            "SELECT p.version, p.content, (SELECT COUNT(*) FROM sync_events e WHERE e.entity_type = "
                            "'vault_page' AND e.entity_id = p.id) FROM vault_pages p WHERE p.rel_path = 'wiki/hot.md'");
        EXPECT_TRUE(q.executeStep());
        return std::tuple{q.getColumn(0).getInt(), q.getColumn(1).getString(), q.getColumn(2).getInt()};
    };
    for (int i = 1; i <= scaled(40); ++i) {
        killed_at_random({"vault", "hot", "summary " + std::to_string(i)}, span);
        const auto [version, content, events] = record();
        EXPECT_EQ(version, events) << "after kill " << i;
    }
    ASSERT_TRUE(tovu({"vault", "hot", "last"}).finished);
    const auto [version, content, events] = record();
    EXPECT_EQ(version, events);
    EXPECT_EQ(content, read_file(global() / "wiki" / "hot.md"));
    expect_sound();
}

// A page write killed after its file was placed but before its row was committed leaves text
// that no row holds: the next command that writes finds it and records it as the newest version,
// so that the file, the row, the queued event and the program's mark of the file agree again.
TEST_F(KillTest, APageWriteCutInHalfIsRepairedByTheNextCommandThatWrites) {
    ASSERT_TRUE(tovu({"vault", "init-global"}).finished);
    const auto span = duration_of({"vault", "hot", "summary 0"});
    const char* env = std::getenv("TOVU_VAULT_KILL_ROUNDS");
    const int rounds = scaled(env ? std::max(1, std::atoi(env)) : 30);
    int repaired = 0;
    for (int i = 1; i <= rounds; ++i) {
        killed_at_random({"vault", "hot", "summary " + std::to_string(i)}, span);
        const std::string left = read_file(global() / "wiki" / "hot.md");
        bool behind = false;
        {
            SQLite::Database db(path_text(config() / "data" / "tovu_shared.db"), SQLite::OPEN_READWRITE);
            behind = db.execAndGet("SELECT content FROM vault_pages WHERE rel_path = 'wiki/hot.md'").getString() != left;
        }
        ASSERT_TRUE(tovu({"vault", "init-global"}).finished) << "after kill " << i;
        SQLite::Database db(path_text(config() / "data" / "tovu_shared.db"), SQLite::OPEN_READWRITE);
        SQLite::Statement q(db,
                            "SELECT p.content, p.version, (SELECT COUNT(*) FROM sync_events e WHERE e.entity_id = p.id), "
                            "(SELECT json_extract(payload_json, '$.content') FROM sync_events e WHERE e.entity_id = p.id "
                            "ORDER BY entity_version DESC LIMIT 1), f.size FROM vault_pages p JOIN vault_page_files f ON f.page_id = p.id "
                            "WHERE p.rel_path = 'wiki/hot.md'");
        ASSERT_TRUE(q.executeStep()) << "after kill " << i;
        EXPECT_EQ(q.getColumn(0).getString(), left) << "after kill " << i;
        EXPECT_EQ(q.getColumn(1).getInt(), q.getColumn(2).getInt()) << "after kill " << i;
        EXPECT_EQ(q.getColumn(3).getString(), left) << "after kill " << i;
        EXPECT_EQ(q.getColumn(4).getInt64(), static_cast<std::int64_t>(left.size())) << "after kill " << i;
        if (behind) ++repaired;
        expect_sound();
        if (HasFailure()) return;
    }
    std::cerr << repaired << " of " << rounds << " kills left the file ahead of its row\n";
}

TEST_F(KillTest, KilledBackupsLeaveOnlyWholeBackupsOrFoldersWithoutAManifest) {
    ASSERT_TRUE(tovu({"vault", "init-global"}).finished);
    const auto span = duration_of({"vault", "backup"});
    std::vector<std::string> acknowledged;
    for (int i = 0; i < scaled(30); ++i) {
        const Outcome run = killed_at_random({"vault", "backup"}, span);
        if (run.finished) acknowledged.push_back(parse_json(run.out)["backup_path"]);
    }
    expect_sound();
    const Json listed = parse_json(tovu({"vault", "backups"}).out);
    std::map<std::string, Json> by_path;
    for (const auto& entry : listed) {
        by_path[entry["path"]] = entry;
        // Killed before its manifest, or whole: never a manifest whose files are not all there.
        if (!entry["complete"].get<bool>()) EXPECT_EQ(entry["problem"], "manifest.json not found") << entry.dump();
    }
    for (const auto& path : acknowledged) EXPECT_EQ(by_path[path]["complete"], true) << path;
}

TEST_F(KillTest, KilledRestoresLeaveTheDatabaseSoundAndEveryNoteWhole) {
    ASSERT_TRUE(tovu({"vault", "init-global"}).finished);
    write_file(global() / "wiki" / "note.md", "in the backup");
    const std::string backup = parse_json(tovu({"vault", "backup"}).out)["backup_path"];
    write_file(global() / "wiki" / "note.md", "changed after the backup");
    ASSERT_TRUE(tovu({"vault", "hot", "changed the database"}).finished);
    const auto span = duration_of({"vault", "restore", backup});
    write_file(global() / "wiki" / "note.md", "changed after the backup");
    for (int i = 0; i < scaled(30); ++i) {
        killed_at_random({"vault", "restore", backup}, span);
        EXPECT_THAT(read_file(global() / "wiki" / "note.md"),
                    ::testing::AnyOf("in the backup", "changed after the backup"));
        expect_sound();
    }
    // Whatever was killed, the backup itself restores.
    ASSERT_TRUE(tovu({"vault", "restore", backup}).finished);
    EXPECT_EQ(read_file(global() / "wiki" / "note.md"), "in the backup");
}

// An old release's files with a queue long enough that the import takes a while.
void make_old_release(const fs::path& config) {
    fs::create_directories(config);
    SQLite::Database old(path_text(config / "sync_cache.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec("CREATE TABLE sync_events (id INTEGER PRIMARY KEY, event_type TEXT, entity_type TEXT, entity_id TEXT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
             "INSERT INTO sync_events SELECT NULL, 'upsert', 'old_release', 'e' FROM n");
}

TEST_F(KillTest, KilledFirstStartsImportTheOldQueueExactlyOnce) {
    // `store ready` is the first start's set-up (migrations, then the import); `status` only reads.
    make_old_release(config());
    const auto span = duration_of({"store", "ready"});
    for (int i = 0; i < scaled(10); ++i) {
        TempConfig fresh;  // APPDATA now names this folder
        make_old_release(fresh.config());
        killed_at_random({"store", "ready"}, span);
        ASSERT_TRUE(tovu({"store", "ready"}).finished);
        SQLite::Database db(path_text(fresh.config() / "data" / "tovu_shared.db"));
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
        EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sync_events WHERE entity_type = 'old_release'").getInt(), 20000);
        EXPECT_TRUE(parse_json(read_file(fresh.config() / "data" / "migration_state.json"))["legacy_import_v1"]);
    }
}

}  // namespace
}  // namespace tovu::test
