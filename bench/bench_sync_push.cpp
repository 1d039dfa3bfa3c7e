// A push of 1,000 queued events to a loopback service, against a bare loop doing the same work
// by hand: 1,000 POSTs with libcurl, each followed by one single-row update on the same database.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/sync/sync_client.hpp"

namespace {

// Queue length, push limit and the count each push must report as sent; one bare iteration makes
// as many POSTs.
constexpr int kEvents = 1000;

// The client is declared last and so released first, before the server and the configuration
// folder it uses.
struct World {
    tovu::test::TempConfig config;
    tovu::test::LoopbackServer server;
    std::shared_ptr<tovu::SyncClient> client;
    std::vector<std::int64_t> row_ids;

    World() {
        server.set_default("", {});
        tovu::test::write_file(config.config() / "local_bridge_token.json", R"({"device_id": "bench-device"})");
        client = std::make_shared<tovu::SyncClient>(config.config(), std::make_shared<tovu::TOVUAuth>(config.config()),
                                                    server.url());
        auto db = client->store()->connect();
        SQLite::Transaction tx(*db);
        SQLite::Statement ins(*db,
                              "INSERT INTO sync_events (user_id, event_id, event_type, entity_type, entity_id, "
                              "payload_json, source_device_id, entity_version) VALUES ('local', ?, 'upsert', "
                              "'vault_page', ?, '{\"content\": \"some text of a page\"}', 'bench-device', 1)");
        for (int i = 0; i < kEvents; ++i) {
            ins.bind(1, "event-" + std::to_string(i));
            ins.bind(2, "page-" + std::to_string(i));
            ins.exec();
            ins.reset();
            // Read right after the insert on the same connection, so row_ids[i] is the row of
            // event-i and matches bodies[i] in the bare loop.
            row_ids.push_back(db->getLastInsertRowid());
        }
        tx.commit();
    }

    // Puts every event back in the queue. Without it, the second iteration would find nothing to
    // push and the check on "sent" would throw.
    void requeue() { client->store()->connect()->exec("UPDATE sync_events SET pushed = 0"); }
};

World& world() {
    static World w;
    return w;
}

// Returning the full byte count tells libcurl that the data was taken; any smaller number would
// abort the transfer. Without a callback, libcurl would write the replies to standard output.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_SyncPush(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        w.requeue();
        state.ResumeTiming();
        tovu::Json result = w.client->engine().push_events(kEvents);
        if (result["sent"] != kEvents) throw std::runtime_error("push sent " + result.dump());
    }
}

void BM_BareLoop(benchmark::State& state) {
    World& w = world();
    // The bodies are built before the timed loop, one event in each, so the bare loop is not
    // charged for making JSON.
    std::vector<std::string> bodies;
    for (int i = 0; i < kEvents; ++i) {
        bodies.push_back(R"({"device_id":"bench-device","events":[{"event_id":"event-)" + std::to_string(i) +
                         R"(","event_type":"upsert","entity_type":"vault_page","entity_id":"page-)" + std::to_string(i) +
                         R"(","entity_version":1,"payload_json":"{\"content\": \"some text of a page\"}",)"
                         R"("source_device_id":"bench-device","parent_event_id":null}]})");
    }
    const std::string url = w.server.url() + "/api/sync/push";
    SQLite::Database db(w.client->store()->db_path().string(), SQLite::OPEN_READWRITE, 30000);
    // Prepared once, outside the timing. There is no transaction around it, so each update commits
    // by itself, 1,000 times per iteration.
    SQLite::Statement update(db, "UPDATE sync_events SET pushed = 1 WHERE id = ?");
    for (auto _ : state) {
        state.PauseTiming();
        w.requeue();
        state.ResumeTiming();
        for (int i = 0; i < kEvents; ++i) {
            // A new handle for each event means a new connection for each POST, since cleaning up
            // a handle closes the connection it held.
            CURL* curl = curl_easy_init();
            curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            // libcurl keeps only the pointer, so the body must stay unchanged until the transfer
            // is done; bodies outlives the loop.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bodies[i].data());
            // The option is read as a long through variable arguments, so the cast is needed for
            // the right width.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodies[i].size()));
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
            long status = 0;
            // A failed transfer leaves status at 0, so the check below catches it together with
            // HTTP errors from 400 up.
            if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
            if (status >= 400 || status == 0) throw std::runtime_error("bare POST failed");
            // The row is marked as sent only after its POST succeeded, so a failure leaves it
            // queued.
            update.bind(1, static_cast<int64_t>(w.row_ids[i]));
            update.exec();
            update.reset();
        }
    }
}

BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SyncPush)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps each run's time per iteration so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The time is per iteration in the benchmark's own unit. Both benchmarks use milliseconds,
        // so the units cancel in the ratio.
        for (const auto& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    // Run before world() starts the server and before the first handle is made, because global
    // set-up should come before other threads use libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double bare = 0;
    double push = 0;
    for (const auto& [name, time] : reporter.seconds) {
        // Matched by prefix because the reported names also carry the iteration count and the
        // real-time suffix.
        if (name.rfind("BM_BareLoop", 0) == 0) bare = time;
        if (name.rfind("BM_SyncPush", 0) == 0) push = time;
    }
    // If a filter left one of the two out, its time stays 0 and no ratio is reported.
    if (bare > 0 && push > 0) {
        tovu::bench::report_figure("sync push of " + std::to_string(kEvents) + " events / bare loop", push / bare, 1.5);
    }
    benchmark::Shutdown();
    return 0;
}
