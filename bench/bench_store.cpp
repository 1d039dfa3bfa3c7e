// Facade start-up against one small committed write, reading the next pending events from a
// large, nearly all-sent queue against the same read from a small one, and one short store
// operation against the same statement over a connection that stays open.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace {

using namespace tovu;

struct Folder {
    test::TempDir dir;
    fs::path config() const { return dir.path() / "TOVU"; }
};

// A static object rather than a leaked one, so that its folder is removed when the program ends.
Folder& facade_folder() {
    static Folder folder;
    static const bool ready = [] {
        test::ScopedEnv appdata("APPDATA", folder.dir.path().string());
        TOVUClientSDK sdk(folder.config());
        testing::reset_shared_store();
        return true;
    }();
    static_cast<void>(ready);
    return folder;
}

void BM_FacadeStartup(benchmark::State& state) {
    test::ScopedEnv appdata("APPDATA", facade_folder().dir.path().string());
    for (auto _ : state) {
        TOVUClientSDK sdk(facade_folder().config());
        benchmark::DoNotOptimize(sdk.store);
        state.PauseTiming();
        testing::reset_shared_store();
        state.ResumeTiming();
    }
}

// What one repository write costs: a connection, one new row, one commit.
void BM_OneSmallCommit(benchmark::State& state) {
    std::string path = (facade_folder().config() / "data" / "tovu_shared.db").string();
    static std::int64_t n = 0;
    for (auto _ : state) {
        SQLite::Database db(path, SQLite::OPEN_READWRITE, 30000);
        SQLite::Transaction tx(db);
        SQLite::Statement ins(db, "INSERT INTO tombstones (entity_type, entity_id, deleted_at) VALUES ('bench', ?, 'now')");
        ins.bind(1, std::to_string(++n));
        ins.exec();
        tx.commit();
    }
}

// A queue of `rows` events of which all but the last 200 are sent.
std::shared_ptr<SharedStore> queue_of(std::int64_t rows) {
    static std::map<std::int64_t, std::pair<std::unique_ptr<Folder>, std::shared_ptr<SharedStore>>> queues;
    auto& slot = queues[rows];
    if (!slot.second) {
        slot.first = std::make_unique<Folder>();
        slot.second = std::make_shared<SharedStore>(slot.first->config());
        auto db = slot.second->connect();
        SQLite::Transaction tx(*db);
        SQLite::Statement ins(*db,
                              "INSERT INTO sync_events (user_id, event_type, entity_type, entity_id, payload_json, "
                              "created_at, pushed, event_id) VALUES ('local', 'upsert', 'vault', 'v', '{}', 't', ?, ?)");
        for (std::int64_t i = 0; i < rows; ++i) {
            ins.bind(1, i < rows - 200 ? 1 : 0);
            ins.bind(2, "e" + std::to_string(i));
            ins.exec();
            ins.reset();
        }
        tx.commit();
    }
    return slot.second;
}

void BM_PendingRead(benchmark::State& state) {
    auto store = queue_of(state.range(0));
    for (auto _ : state) {
        Json rows = store->list_pending_sync_events("local", 100);
        benchmark::DoNotOptimize(rows);
    }
}

// One short store operation against the same statement over a connection opened once: what the
// store adds to a statement (taking a kept connection, checking that its file is still the one at
// the path, giving it back).
void BM_StoreShortRead(benchmark::State& state) {
    SharedStore store(facade_folder().config());
    for (auto _ : state) benchmark::DoNotOptimize(store.count_conversations());
}

void BM_ShortReadOverAnOpenConnection(benchmark::State& state) {
    SQLite::Database db((facade_folder().config() / "data" / "tovu_shared.db").string(), SQLite::OPEN_READWRITE, 30000);
    db.exec("PRAGMA foreign_keys = ON");
    for (auto _ : state) benchmark::DoNotOptimize(db.execAndGet("SELECT COUNT(*) FROM conversations").getInt());
}

BENCHMARK(BM_FacadeStartup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreShortRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShortReadOverAnOpenConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneSmallCommit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PendingRead)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double facade = reporter.at("BM_FacadeStartup");
    double commit = reporter.at("BM_OneSmallCommit");
    double small = reporter.at("BM_PendingRead/1000");
    double large = reporter.at("BM_PendingRead/1000000");
    if (commit > 0) tovu::bench::report_figure("facade start-up / one small commit", facade / commit, 6);
    if (small > 0) tovu::bench::report_figure("pending read, 1,000,000 rows / 1,000 rows", large / small, 1.5);
    const double store_read = reporter.at("BM_StoreShortRead");
    const double open_read = reporter.at("BM_ShortReadOverAnOpenConnection");
    if (open_read > 0) {
        tovu::bench::report_figure("one short store read / the same read over an open connection", store_read / open_read, 2);
    }
    return 0;
}
