// The look for notes changed on disk outside the program, on a vault of 100,000 notes of 1-4 KB
// that nobody touched (what every `sync now`, window start and vault write pays), against its
// floor: a plain walk that reads every note's size and time and one read of the rows it compares
// them with.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

namespace {

using namespace tovu;

// Times the manager's scan of a generated vault and a plain floor, then reports the ratio of the
// two. Both benchmarks share the one vault that vault() builds on its first call: note files on
// disk, plus page and mark rows written straight to the database with the same texts, sizes and
// times. main makes that first call before it runs the benchmarks, so the building stays out of
// the timings. The vault must stay unchanged afterwards, since a scan that finds a change is
// reported as an error.
constexpr int kNotes = 100000;

// Members are destroyed in reverse order: the manager goes first, then the store, and the
// configuration they were made from last.
struct Vault {
    test::TempConfig config;
    std::shared_ptr<SharedStore> store;
    std::unique_ptr<VaultManager> manager;
    fs::path root;
};

Vault& vault() {
    static Vault v;
    // A static's initialiser runs once, so the calls inside the timed loops cost only a check. The
    // lambda needs no capture because v is static too.
    static const bool made = [] {
        v.store = get_shared_store(v.config.config());
        v.manager = std::make_unique<VaultManager>(v.config.config(), v.store);
        v.root = canonical_or_absolute(path_from_text(v.manager->init_global()["root"].get<std::string>()));
        const std::string root_text = path_text(v.root);
        auto db = v.store->connect();
        const std::string vault_id = db->execAndGet("SELECT id FROM vaults").getString();
        // One transaction spans all 200,000 inserts, so SQLite commits once instead of after each
        // row.
        SQLite::Transaction tx(*db);
        SQLite::Statement page(*db,
                               "INSERT INTO vault_pages (id, vault_id, rel_path, content, version) VALUES (?, ?, ?, ?, 1)");
        SQLite::Statement mark(*db,
                               "INSERT INTO vault_page_files (page_id, sha256, size, mtime_ns, version) VALUES (?, ?, ?, ?, 1)");
        for (int i = 0; i < kNotes; ++i) {
            // Spreads the notes over 200 folders of 500 each: note 1234 becomes
            // notes/34/note-1234.md.
            const std::string rel = "notes/" + std::to_string(i % 200) + "/note-" + std::to_string(i) + ".md";
            // Lines are added until the text has at least 1024 + i % 3072 bytes, so note 5000
            // needs 1024 + 1928 = 2952. Each line links to note i / 2, which exists for every i.
            std::string text = "# Note " + std::to_string(i) + "\n\n";
            while (text.size() < 1024u + static_cast<std::size_t>(i % 3072)) text += "Some words about [[note-" + std::to_string(i / 2) + "]].\n";
            const fs::path file = v.root / path_from_text(rel);
            fs::create_directories(file.parent_path());
            test::write_file(file, text);
            // Read after the write, so that the mark records the time of the finished file.
            struct stat info {};
            ::stat(file.c_str(), &info);
            const std::string id = local_page_id(root_text, rel);
            page.bind(1, id);
            page.bind(2, vault_id);
            page.bind(3, rel);
            page.bind(4, text);
            page.exec();
            // SQLite refuses new bindings on a statement that has run until it is reset.
            page.reset();
            mark.bind(1, id);
            mark.bind(2, sha256_hex(text));
            mark.bind(3, static_cast<std::int64_t>(text.size()));
            // Widened to 64 bits before multiplying: 1700000000 s and 5 ns become
            // 1700000000000000005.
            mark.bind(4, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
            mark.exec();
            mark.reset();
        }
        tx.commit();
        return true;
    }();
    (void)made;
    return v;
}

void BM_VaultScan(benchmark::State& state) {
    for (auto _ : state) {
        const Json counts = vault().manager->pick_up_disk_changes(vault().root);
        if (counts["edited"] != 0 || counts["added"] != 0 || counts["deleted"] != 0) state.SkipWithError("a change found");
    }
}

// What any scan must do: every note's size and time, and every row with its mark.
void BM_WalkAndStatFloor(benchmark::State& state) {
    for (auto _ : state) {
        std::int64_t total = 0;
        for (auto it = fs::recursive_directory_iterator(vault().root); it != fs::recursive_directory_iterator(); ++it) {
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            total += static_cast<std::int64_t>(info.st_size) + info.st_mtim.tv_nsec;
        }
        auto db = vault().store->connect();
        // The LEFT JOIN keeps a page that has no mark; its size would then read as 0.
        SQLite::Statement rows(*db,
                               "SELECT p.id, p.rel_path, f.sha256, f.size, f.mtime_ns FROM vault_pages p LEFT JOIN "
                               "vault_page_files f ON f.page_id = p.id");
        std::vector<std::pair<std::string, std::int64_t>> kept;
        while (rows.executeStep()) kept.emplace_back(rows.getColumn(1).getString(), rows.getColumn(3).getInt64());
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(kept.data());
    }
}

BENCHMARK(BM_VaultScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_WalkAndStatFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Builds the vault here, ahead of the first timed iteration.
    vault();
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double floor_ms = reporter.at("BM_WalkAndStatFloor");
    if (floor_ms > 0) {
        tovu::bench::report_figure("look for notes changed on disk / a bare walk and row read, 100,000 untouched notes",
                                   reporter.at("BM_VaultScan") / floor_ms, 2);
    }
    std::printf("look for notes changed on disk, 100,000 untouched notes: %.0f ms (for information)\n",
                reporter.at("BM_VaultScan"));
    return 0;
}
