// `tovu sync push`, run as the user runs it (the process, as many times as it takes: each run
// sends at most 100 events) until the 1,000 events that wait in the year-of-use fixture's queue
// are sent to the Orvix stand-in, against a bare client sending the same one-event requests over
// one kept connection.
//
// The floor is the plainest program that does the push's work: one query for the waiting rows,
// one POST per event over one libcurl handle that keeps its connection (the stand-in keeps
// connections alive), and the rows marked sent in one transaction at the end. It repeats none of
// the command's own design (no look-up per event). Before each iteration the same 1,000 rows wait
// again; the stand-in answers them as duplicates, the same work for both sides. The floor runs in
// this process, with libcurl loaded already: the ten starts of `tovu` (each loading the program,
// the database's schema check and libcurl) are part of what the user meets and count against it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "fixture/year_of_use.hpp"
#include "ratio_reporter.hpp"
#include "support/standin_process.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/store/migrate.hpp"

namespace {

using namespace tovu;

constexpr const char* kWaiting =
    "SELECT id, event_id, event_type, entity_type, entity_id, entity_version, payload_json, source_device_id, "
    "parent_event_id FROM sync_events WHERE user_id = 'local' AND pushed = 0 AND parked_at IS NULL "
    "AND next_attempt_at IS NULL ORDER BY id";

// Sets the rows' pushed flag in one transaction.
void set_pushed(SQLite::Database& db, const std::vector<std::int64_t>& ids, int pushed) {
    SQLite::Transaction tx(db);
    SQLite::Statement up(db, "UPDATE sync_events SET pushed = ? WHERE id = ?");
    for (std::int64_t id : ids) {
        up.bind(1, pushed);
        up.bind(2, static_cast<int64_t>(id));
        up.exec();
        up.reset();
    }
    tx.commit();
}

struct World {
    test::TempDir dir;
    fs::path config = dir.path() / "tovu";
    std::unique_ptr<test::StandinProcess> orvix;
    std::vector<std::int64_t> waiting;  // the row ids to send

    World() {
        bench::copy_config(bench::year_of_use_fixture().config, config);
        orvix = std::make_unique<test::StandinProcess>(std::vector<std::string>{"orvix", "--port", "0"});
        write_json_file(config / "sdk_config.json", Json{{"server_url", orvix->url()}, {"local_bridge_url", "http://127.0.0.1:9"}});
        if (!run_process({STANDIN_BIN, "login", "--config-dir", config.string(), "--server", orvix->url(), "--email",
                          "kim@example.com"},
                         {.timeout_seconds = 30})
                 .ok()) {
            throw std::runtime_error("cannot sign in at the stand-in");
        }
        SQLite::Database db(get_db_path(config).string(), SQLite::OPEN_READONLY);
        SQLite::Statement rows(db, kWaiting);
        while (rows.executeStep()) waiting.push_back(rows.getColumn(0).getInt64());
        if (waiting.size() != 1000) throw std::runtime_error("the fixture does not hold 1,000 waiting events");
    }

    void requeue() const {
        SQLite::Database db(get_db_path(config).string(), SQLite::OPEN_READWRITE, 30000);
        set_pushed(db, waiting, 0);
    }

    long pending() const {
        SQLite::Database db(get_db_path(config).string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT COUNT(*) FROM sync_events WHERE user_id = 'local' AND pushed = 0 AND parked_at IS NULL")
            .getInt();
    }

    std::string token() const {
        return trim(read_text_file(config / "session.token"));
    }
};

World& world() {
    static World w;
    return w;
}

// Returning the full byte count tells libcurl that the data was taken; any smaller number would
// abort the transfer. Without a callback, libcurl would write the replies to standard output.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_TovuSyncPush(benchmark::State& state) {
    World& w = world();
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.requeue();
        state.ResumeTiming();
        // As a script would: again while a run sent as many as one run sends.
        std::int64_t total = 0;
        do {
            const ProcessResult run = run_process({TOVU_CLI, "--config-dir", w.config.string(), "sync", "push"},
                                                  {.timeout_seconds = 60});
            if (!run.ok()) throw std::runtime_error("tovu sync push failed: " + run.err);
            total = parse_json(run.out).value("total", std::int64_t{0});
            ++runs;
        } while (total == 100);
        state.PauseTiming();
        if (w.pending() != 0) throw std::runtime_error("tovu sync push left events unsent");
        state.ResumeTiming();
    }
    state.counters["runs"] = runs;
}

void BM_BareClient(benchmark::State& state) {
    World& w = world();
    const std::string url = w.orvix->url() + "/api/sync/push";
    const std::string authorization = "Authorization: Bearer " + w.token();
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, authorization.c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    for (auto _ : state) {
        state.PauseTiming();
        w.requeue();
        state.ResumeTiming();
        SQLite::Database db(get_db_path(w.config).string(), SQLite::OPEN_READWRITE, 30000);
        SQLite::Statement rows(db, kWaiting);
        std::vector<std::int64_t> sent;
        while (rows.executeStep()) {
            Json event = Json::object();
            for (int i = 1; i < rows.getColumnCount(); ++i) {
                const SQLite::Column c = rows.getColumn(i);
                event[rows.getColumnName(i)] = c.isNull() ? Json(nullptr) : c.isInteger() ? Json(c.getInt64()) : Json(c.getString());
            }
            const std::string body = Json{{"device_id", "this-device"}, {"events", Json::array({event})}}.dump();
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            long status = 0;
            if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            if (status != 200) throw std::runtime_error("bare POST failed with " + std::to_string(status));
            sent.push_back(rows.getColumn(0).getInt64());
        }
        rows.reset();
        set_pushed(db, sent, 1);
        if (sent.size() != w.waiting.size()) throw std::runtime_error("the bare client sent " + std::to_string(sent.size()));
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

}  // namespace

// A failure ends the run through the report, never through std::terminate: the stand-in is a
// child that only the world's destructor stops.
template <typename Work>
void reporting_failures(benchmark::State& state, Work&& work) {
    try {
        work(state);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    try {
        world();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    benchmark::RegisterBenchmark("BM_BareClient", [](benchmark::State& s) { reporting_failures(s, BM_BareClient); })
        ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
    benchmark::RegisterBenchmark("BM_TovuSyncPush", [](benchmark::State& s) { reporting_failures(s, BM_TovuSyncPush); })
        ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double bare = reporter.at("BM_BareClient");
    const double push = reporter.at("BM_TovuSyncPush");
    if (bare > 0 && push > 0) {
        tovu::bench::report_figure("tovu sync push until 1,000 events are sent / a bare client over one kept connection",
                                   push / bare, 1.5);
    }
    benchmark::Shutdown();
    return 0;
}
