// A pull from a service that hands out its whole history: N events the queue already knows plus
// 100 new ones, against a bare loop that fetches and parses the same reply, does the same look-up
// for each event on one connection and applies the 100 new ones by hand, each in a transaction
// with its queue row. Run for 1,000 and 10,000 known events: the ratio should stay flat.
//
// Then a fresh device catching up: the service stand-in (a process, with its store file) holds
// 100,000 events of notes of 1-4 KB, and `tovu sync now` (a process) reads all of them, against a
// bare loop that pulls them in one request and applies them in one transaction; its peak memory;
// and what the next pull, with nothing new, carries.
#include <benchmark/benchmark.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "ratio_reporter.hpp"
#include "support/loopback_server.hpp"
#include "support/standin_process.hpp"
#include "tovu_client_sdk/sync/standin_history.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/common/http_client.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/sync/sync_client.hpp"

namespace {

// Both timed loops demand exactly this many applied events in each iteration. The figure labels in
// main spell the number out as text, so a change here needs one there.
constexpr int kNew = 100;

// Builds one event as the service sends it. The payload is a string that holds JSON, so a reader
// has to parse it a second time. It names vault-1, which World inserts, and a source device other
// than World's own.
tovu::Json page_event(const std::string& id, const std::string& event_id) {
    return {{"event_id", event_id},
            {"event_type", "upsert"},
            {"entity_type", "vault_page"},
            {"entity_id", id},
            {"entity_version", 1},
            {"payload_json", R"({"vault_id": "vault-1", "rel_path": "notes/a.md", "content": "some text of a page"})"},
            {"source_device_id", "other-device"},
            {"parent_event_id", nullptr}};
}

// The database and the canned reply for one history size, shared by both timed loops so that they
// do the same work on the same data. Members are destroyed in reverse order: the client goes
// before the server it talks to and the folder it writes in.
struct World {
    tovu::test::TempConfig config;
    tovu::test::LoopbackServer server;
    std::shared_ptr<tovu::SyncClient> client;

    explicit World(int known) {
        // The device id is on disk before the client is built from this folder.
        tovu::test::write_file(config.config() / "local_bridge_token.json", R"({"device_id": "bench-device"})");
        client = std::make_shared<tovu::SyncClient>(config.config(), std::make_shared<tovu::TOVUAuth>(config.config()),
                                                    server.url());
        tovu::Json events = tovu::Json::array();
        auto db = client->store()->connect();
        // One transaction around all the known rows, so setting up 10,000 of them costs one commit
        // and not 10,000.
        SQLite::Transaction tx(*db);
        db->exec("INSERT INTO vaults (id, name) VALUES ('vault-1', 'bench')");
        // Rows are marked applied and carry an empty payload, as the bare loop looks them up by
        // event_id alone. No page rows are made for them.
        SQLite::Statement ins(*db,
                              "INSERT INTO sync_events (user_id, event_id, event_type, entity_type, entity_id, "
                              "payload_json, source_device_id, entity_version, applied) VALUES ('local', ?, 'upsert', "
                              "'vault_page', ?, '{}', 'other-device', 1, 1)");
        // Each known event goes into the queue and into the reply under the same id: i = 0 gives
        // known-0 for old-page-0 in both. The reset is needed because SQLite refuses to bind a
        // statement that has been stepped and not reset.
        for (int i = 0; i < known; ++i) {
            const std::string event_id = "known-" + std::to_string(i);
            ins.bind(1, event_id);
            ins.bind(2, "old-page-" + std::to_string(i));
            ins.exec();
            ins.reset();
            events.push_back(page_event("old-page-" + std::to_string(i), event_id));
        }
        tx.commit();
        // The new events are only in the reply, after the known ones: with 1,000 known it holds
        // 1,100 events.
        for (int i = 0; i < kNew; ++i) events.push_back(page_event("new-page-" + std::to_string(i), "new-" + std::to_string(i)));
        server.set_default("/api/sync/pull", {.body = tovu::Json{{"events", events}}.dump()});
    }

    // The new events become new again.
    void forget_new() {
        // Both deletes are needed. With the queue rows left, the next iteration would find all the
        // events known and apply none; with the pages left, it would overwrite rows instead of
        // adding them. The patterns match neither the known- nor the old-page- ids.
        auto db = client->store()->connect();
        db->exec("DELETE FROM sync_events WHERE event_id LIKE 'new-%'");
        db->exec("DELETE FROM vault_pages WHERE id LIKE 'new-page-%'");
    }
};

// Builds the world of a size on first request and keeps it until the program ends, so the second
// benchmark of that size reuses it. The map holds pointers, and if the constructor throws, the
// slot stays null and the next call tries again.
World& world(int known) {
    static std::map<int, std::unique_ptr<World>> worlds;
    auto& w = worlds[known];
    if (!w) w = std::make_unique<World>(known);
    return *w;
}

// Times the client's own pull. The count is checked in each iteration, so a pull that skipped or
// repeated work stops the run instead of giving a flattering time.
void BM_SyncPull(benchmark::State& state) {
    World& w = world(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Undoing the previous iteration is setup, so the clock stands still for it.
        state.PauseTiming();
        w.forget_new();
        state.ResumeTiming();
        tovu::Json result = w.client->engine().pull_and_apply();
        if (result["new"] != kNew) throw std::runtime_error("pull applied " + result.dump());
    }
}

// The yardstick for BM_SyncPull. Opening the database and preparing the four statements falls
// inside the timed part, once per iteration.
void BM_BareLoop(benchmark::State& state) {
    World& w = world(static_cast<int>(state.range(0)));
    const std::string url = w.server.url() + "/api/sync/pull";
    for (auto _ : state) {
        state.PauseTiming();
        w.forget_new();
        state.ResumeTiming();
        // The reply grows with the history, to 10,100 events at the larger size, so the call
        // states its own size limit.
        tovu::HttpResponse reply = tovu::http_post_json(url, tovu::Json{{"device_id", "bench-device"}}, {}, 20,
                                                        {.max_reply_bytes = tovu::kLargeReplyBytes});
        tovu::Json events = tovu::Json::parse(reply.body)["events"];
        SQLite::Database db(w.client->store()->db_path().string(), SQLite::OPEN_READWRITE, 30000);
        SQLite::Statement known(db, "SELECT 1 FROM sync_events WHERE event_id = ?");
        SQLite::Statement version(db, "SELECT version FROM vault_pages WHERE id = ?");
        // ?1 serves as both id and title. The word count is fixed at 5 because the text in
        // page_event, "some text of a page", has five words.
        SQLite::Statement page(db,
                               "INSERT OR REPLACE INTO vault_pages (id, vault_id, address, page_type, title, rel_path, "
                               "content, word_count, created_device_id, created_module_id, created_at, updated_device_id, "
                               "updated_module_id, updated_at, version, sync_state, deleted) VALUES (?1, 'vault-1', "
                               "'notes/a.md', 'concept', ?1, 'notes/a.md', ?2, 5, 'bench-device', 'sync', 'now', "
                               "'bench-device', 'sync', 'now', 1, 'synced', 0)");
        SQLite::Statement record(db,
                                 "INSERT OR IGNORE INTO sync_events (user_id, event_type, entity_type, entity_id, "
                                 "payload_json, created_at, pushed, event_id, source_device_id, applied, applied_at, "
                                 "entity_version) VALUES ('local', 'upsert', 'vault_page', ?, ?, 'now', 0, ?, "
                                 "'other-device', 1, 'now', 1)");
        int applied = 0;
        for (const auto& e : events) {
            const std::string event_id = e["event_id"];
            // A returned row means the event is known. The reset comes before the branch, so the
            // statement is ready for the next bind on either path. With 1,000 known events, 1,000
            // passes end here and 100 go on.
            known.bind(1, event_id);
            const bool is_known = known.executeStep();
            known.reset();
            if (is_known) continue;
            // IMMEDIATE takes the write lock at the start, so the version read and both writes
            // happen under one lock. If anything throws before the commit, the destructor rolls
            // back and neither the page nor its queue row remains.
            SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
            const std::string id = e["entity_id"];
            // The result is dropped: the read is here for its cost. It finds no row, since
            // forget_new deleted the new pages.
            version.bind(1, id);
            version.executeStep();
            version.reset();
            tovu::Json payload = tovu::Json::parse(e["payload_json"].get<std::string>());
            page.bind(1, id);
            page.bind(2, payload["content"].get<std::string>());
            page.exec();
            page.reset();
            record.bind(1, id);
            record.bind(2, e["payload_json"].get<std::string>());
            record.bind(3, event_id);
            record.exec();
            record.reset();
            tx.commit();
            ++applied;
        }
        if (applied != kNew) throw std::runtime_error("bare loop applied " + std::to_string(applied));
    }
}

// Wall-clock time is used because waiting for the server and for commits is not processor time.
// The argument, the iteration count and the real-time setting all become part of the reported
// name, which main looks up in full, so a change here must be repeated there.
BENCHMARK(BM_BareLoop)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SyncPull)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The number of events seeded and the number both sides must apply. The figure labels hold it as
// text.
constexpr int kHistory = 100000;

// A configuration folder of a device signed in at the stand-in, with no database yet.
std::filesystem::path fresh_device(const std::filesystem::path& dir, const std::string& url) {
    std::filesystem::create_directories(dir);
    // The configuration is written before the sign-in, which works on the same folder. The account
    // must be the one catch_up_figures seeds the history for.
    tovu::test::write_file(dir / "sdk_config.json",
                           tovu::Json{{"server_url", url}, {"local_bridge_url", "http://127.0.0.1:9"}}.dump());
    auto login = tovu::run_process({STANDIN_BIN, "login", "--config-dir", tovu::path_text(dir), "--server", url,
                                    "--email", "kim@example.com"},
                                   {.timeout_seconds = 60});
    if (!login.ok()) throw std::runtime_error("sign-in failed: " + login.err);
    return dir;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `tovu ARGS` under GNU time: its output as JSON and its peak resident memory in kB.
std::pair<tovu::Json, long> run_tovu(const std::filesystem::path& config, const std::vector<std::string>& args) {
    // GNU time replaces %M with the peak resident set in kB and prints it to standard error once
    // the program has ended, after whatever the program wrote there itself.
    std::vector<std::string> argv{"time", "-f", "%M", TOVU_CLI, "--config-dir", tovu::path_text(config)};
    argv.insert(argv.end(), args.begin(), args.end());
    const tovu::ProcessResult run = tovu::run_process(argv, {.timeout_seconds = 1800});
    if (!run.ok()) throw std::runtime_error("tovu failed: " + run.out + run.err);
    // Finds the start of the last line, skipping its closing newline. For "warn\n5120\n", 10
    // characters, the search runs back from index 8, finds the newline at 4, and the text from 5
    // on reads as 5120. With a single line nothing is found and the whole text is read.
    const std::size_t line = run.err.find_last_of('\n', run.err.size() >= 2 ? run.err.size() - 2 : 0);
    return {tovu::Json::parse(run.out), std::stol(run.err.substr(line == std::string::npos ? 0 : line + 1))};
}

// One request for the whole history, then every event applied in one transaction: its page row
// and its queue row, with statements prepared once.
double bare_catch_up(const std::filesystem::path& config, const std::string& url) {
    // The token and the store are obtained before the clock starts. The request, the parsing,
    // opening the connection and the commit are all timed.
    tovu::TOVUAuth auth(config);
    const std::string token = auth.get_access_token();
    auto store = std::make_shared<tovu::SharedStore>(config);
    const auto start = std::chrono::steady_clock::now();
    // 100,000 events of 1-4 KB come to some 100-400 MB in one reply, hence the long timeout and
    // the 4 GiB limit. The shift is done in size_t because 4 << 30 does not fit an int.
    tovu::HttpResponse reply = tovu::http_post_json(url + "/api/sync/pull", tovu::Json{{"device_id", "bare-device"}},
                                                    {{"Authorization", "Bearer " + token}}, 600,
                                                    {.max_reply_bytes = std::size_t{4} << 30});
    tovu::Json events = tovu::Json::parse(reply.body)["events"];
    reply.body.clear();
    // Without the create flag this fails if the file is missing, so the database must exist by
    // now.
    SQLite::Database db(store->db_path().string(), SQLite::OPEN_READWRITE, 30000);
    // One commit covers the whole history. An exception on any event rolls all of it back.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement vault(db, "INSERT OR REPLACE INTO vaults (id, name, vault_type) VALUES (?, 'shared', 'global')");
    // ?3 fills both the address and the relative path.
    SQLite::Statement page(db,
                           "INSERT OR REPLACE INTO vault_pages (id, vault_id, address, page_type, title, rel_path, "
                           "content, word_count, created_device_id, created_module_id, created_at, updated_device_id, "
                           "updated_module_id, updated_at, version, sync_state, deleted) VALUES (?1, ?2, ?3, 'concept', "
                           "?4, ?3, ?5, 0, 'bare-device', 'sync', 'now', 'bare-device', 'sync', 'now', 1, 'synced', 0)");
    SQLite::Statement record(db,
                             "INSERT OR IGNORE INTO sync_events (user_id, event_type, entity_type, entity_id, "
                             "payload_json, created_at, pushed, event_id, source_device_id, applied, applied_at, "
                             "entity_version) VALUES ('local', 'upsert', ?, ?, ?, 'now', 1, ?, 'other-device', 1, "
                             "'now', 1)");
    int applied = 0;
    for (const auto& e : events) {
        const std::string type = e["entity_type"];
        const std::string id = e["entity_id"];
        tovu::Json payload = tovu::Json::parse(e["payload_json"].get<std::string>());
        // Every type other than vault is taken for a page. A page payload lacking one of the four
        // keys yields null, and reading null as a string throws.
        if (type == "vault") {
            vault.bind(1, id);
            vault.exec();
            vault.reset();
        } else {
            page.bind(1, id);
            page.bind(2, payload["vault_id"].get<std::string>());
            page.bind(3, payload["rel_path"].get<std::string>());
            page.bind(4, payload["title"].get<std::string>());
            page.bind(5, payload["content"].get<std::string>());
            page.exec();
            page.reset();
        }
        record.bind(1, type);
        record.bind(2, id);
        // The parsed payload is written out again, so serialising it is part of the measured time.
        record.bind(3, payload.dump());
        record.bind(4, e["event_id"].get<std::string>());
        record.exec();
        record.reset();
        // Vault events count too, so the total compared with kHistory is of events, not pages.
        ++applied;
    }
    tx.commit();
    // Read after the commit, so the cost of writing to disk is included.
    const double elapsed = seconds_since(start);
    if (applied != kHistory) throw std::runtime_error("bare catch-up applied " + std::to_string(applied));
    return elapsed;
}

// Measures the program and the bare loop on two separate devices against one service, so neither
// finds events the other has applied. The folder is declared before the service and so outlives
// it.
void catch_up_figures() {
    tovu::test::TempDir dir;
    const std::filesystem::path store = dir.path() / "service.db";
    tovu::test::StandinProcess service({"orvix", "--port", "0", "--store", tovu::path_text(store)});
    // The history goes straight into the store file the service was started with, not through its
    // requests.
    tovu::test::seed_standin_history(store, "kim@example.com", kHistory);

    const auto device = fresh_device(dir.path() / "device", service.url());
    // Starting the process is part of this time, while the bare loop runs inside this one.
    const auto start = std::chrono::steady_clock::now();
    auto [now, peak_kb] = run_tovu(device, {"sync", "now"});
    const double ours = seconds_since(start);
    if (now["pull"]["new"] != kHistory) throw std::runtime_error("sync now applied " + now.dump());
    // The same device pulls again with everything applied. The total it reports is the last figure
    // below, where the aim is 0.
    auto [again, unused] = run_tovu(device, {"sync", "pull"});
    (void)unused;

    const auto bare_device = fresh_device(dir.path() / "bare", service.url());
    // Run before the bare loop, so this command stays out of its time.
    run_tovu(bare_device, {"store", "ready"});
    const double bare = bare_catch_up(bare_device, service.url());

    std::printf("catch-up of %d events: tovu sync now %.2f s, bare loop %.2f s, peak %.1f MB\n", kHistory, ours, bare,
                peak_kb / 1024.0);
    tovu::bench::report_figure("tovu sync now catching up on 100,000 events of 1-4 KB / bare loop", ours / bare, 2);
    // From kB to MB: a peak of 153,600 kB is 150 MB, just at the aim.
    tovu::bench::report_figure("tovu sync now catching up on 100,000 events: peak memory (MB)", peak_kb / 1024.0, 150);
    tovu::bench::report_figure("events carried by the next pull with nothing new",
                               again["total"].get<double>(), 0);
}

}  // namespace

// The temporary folder is chosen first, because the worlds are built while the benchmarks run and
// the catch-up makes its folders later still.
int main(int argc, char** argv) {
    // On a memory disk the 100 commits cost what the program does, not what the disk's flushes
    // happen to cost at that moment; on a shared disk they swamp the look-ups being compared.
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    benchmark::Initialize(&argc, argv);
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ratios[2] = {0, 0};
    int i = 0;
    for (const char* known : {"1000", "10000"}) {
        // The full name is, for example, BM_BareLoop/1000/iterations:10/real_time.
        const double bare = reporter.at(std::string("BM_BareLoop/") + known + "/iterations:10/real_time");
        const double pull = reporter.at(std::string("BM_SyncPull/") + known + "/iterations:10/real_time");
        if (bare > 0 && pull > 0) {
            ratios[i] = pull / bare;
            tovu::bench::report_figure(std::string("sync pull of ") + known + " known + 100 new events / bare loop",
                                       ratios[i], 1.5);
        }
        // Advances even when a size gave no times, so slot 0 stays the 1,000 case and slot 1 the
        // 10,000 case. A slot left at 0 suppresses the comparison below.
        ++i;
    }
    if (ratios[0] > 0 && ratios[1] > 0) {
        // Shows whether the pull's extra cost grows faster than the bare loop's: ratios of 1.2 at
        // 1,000 and 1.32 at 10,000 give 1.1, within the aim.
        tovu::bench::report_figure("sync pull ratio at 10,000 known / ratio at 1,000 known", ratios[1] / ratios[0], 1.25);
    }
    benchmark::Shutdown();
    // A failed process, a wrong count or unreadable output arrives here as an exception and makes
    // the exit status 1. The figures above are already reported by then.
    try {
        catch_up_figures();
    } catch (const std::exception& e) {
        std::printf("catch-up benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
