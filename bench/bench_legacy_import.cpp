// Importing 100,000 old messages, against the bare cost of inserting the same rows with one
// prepared statement in one transaction. Prints the ratio (aim: within 2 times).
#include <benchmark/benchmark.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"
#include "tovu_client_sdk/store/migrate.hpp"

namespace {

namespace fs = std::filesystem;
// Every round imports or inserts this many rows. An import whose report names another count voids
// the figure, and the items rate is worked out from it.
constexpr int kMessages = 100000;

struct OldMessage {
    int64_t id;
    std::string conversation_id;
    std::string role;
    std::string content;
    std::string created_at;
};

// Id is the old table's integer key when the fixture is filled, and a text key such as
// "legacy-msg-17" in the baseline. The reset must follow exec, as SQLite takes no new bindings on
// a statement that has been stepped and not reset.
template <typename Id>
void insert_row(SQLite::Statement& insert, const Id& id, const OldMessage& m) {
    insert.bind(1, id);
    insert.bind(2, m.conversation_id);
    insert.bind(3, m.role);
    insert.bind(4, m.content);
    insert.bind(5, m.created_at);
    insert.exec();
    insert.reset();
}

// temp comes before config, whose path is made from it, and so is also destroyed after it.
// messages stays in memory once the old database is written, so that the baseline inserts the same
// rows without reading them from a file.
struct Fixture {
    tovu::test::TempDir temp;
    fs::path config = temp.path() / "TOVU";
    std::vector<OldMessage> messages;

    Fixture() {
        fs::create_directories(config);
        tovu::ensure_migrated(config);
        for (int i = 1; i <= kMessages; ++i) {
            // Conversation ids run from "1" to "50": message 49 goes to "50" and message 50 back
            // to "1".
            messages.push_back({i, std::to_string(1 + i % 50), i % 2 ? "user" : "assistant",
                                "message " + std::to_string(i) + " " + std::string(120, 'x'), "2024-01-01T10:00:00"});
        }
        SQLite::Database old((config / "conversations.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec("CREATE TABLE conversations (id INTEGER PRIMARY KEY, title TEXT, created_at TEXT);"
                 "CREATE TABLE messages (id INTEGER PRIMARY KEY, conversation_id TEXT, role TEXT, content TEXT, created_at TEXT)");
        SQLite::Transaction transaction(old);
        SQLite::Statement insert(old, "INSERT INTO messages VALUES (?, ?, ?, ?, ?)");
        for (const auto& m : messages) insert_row(insert, m.id, m);
        transaction.commit();
    }

    // Empties the target tables, the flag and the import's own marker row (without which a
    // missing flag is only put back), so that every round imports everything again.
    void reset() const {
        SQLite::Database db(tovu::get_db_path(config).string(), SQLite::OPEN_READWRITE);
        db.exec("DELETE FROM messages; DELETE FROM conversations");
        // Deleting from a table that does not exist would throw.
        if (db.tableExists("legacy_import_marker")) db.exec("DELETE FROM legacy_import_marker");
        // Only this key goes; the rest of the state is written back as it was read.
        tovu::Json state = tovu::read_migration_state(config);
        state.erase("legacy_import_v1");
        tovu::write_migration_state(config, state);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// The fastest round of each benchmark in seconds; 0 means that none has run.
double g_import_seconds = 0;
double g_baseline_seconds = 0;
bool g_imported_less = false;  // a round that imported fewer rows timed other work: no figure

template <typename F>
void timed(benchmark::State& state, double& best, F&& work) {
    // The reset runs while the timer is paused, so neither emptying the tables nor, on the first
    // call, building the fixture is counted. The second clock is there because main compares the
    // fastest rounds, while the library's own time covers all of them.
    for (auto _ : state) {
        state.PauseTiming();
        fixture().reset();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        work();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (best == 0 || took.count() < best) best = took.count();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_ImportLegacyMessages(benchmark::State& state) {
    timed(state, g_import_seconds, [] {
        tovu::Json report = tovu::import_legacy_if_needed(fixture().config);
        if (report.value("messages", 0) != kMessages) {
            std::fprintf(stderr, "unexpected report: %s\n", report.dump().c_str());
            g_imported_less = true;
        }
    });
}

void BM_BareInsertSameRows(benchmark::State& state) {
    timed(state, g_baseline_seconds, [] {
        SQLite::Database db(tovu::get_db_path(fixture().config).string(), SQLite::OPEN_READWRITE, 30000);
        db.exec("PRAGMA foreign_keys = ON");
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db, "INSERT INTO messages (id, conversation_id, role, content, created_at, version, deleted) "
                                     "VALUES (?, ?, ?, ?, ?, 1, 0)");
        for (const auto& m : fixture().messages) insert_row(insert, "legacy-msg-" + std::to_string(m.id), m);
        transaction.commit();
    });
}

BENCHMARK(BM_ImportLegacyMessages)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareInsertSameRows)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_imported_less) return 1;
    // If a filter leaves one of the two out, its best stays 0 and no ratio is printed. An import
    // of 1.2 s over an insert of 0.8 s would give 1.5.
    if (g_import_seconds > 0 && g_baseline_seconds > 0) {
        tovu::bench::report_figure("legacy import / bare insert (best of each)", g_import_seconds / g_baseline_seconds, 2);
    }
    return 0;
}
