// The commands that name one record by its id, as the user runs them (the `tovu` process), on the
// year-of-use fixture: `messages list` of a 9-message conversation and `messages add` to it,
// `context pack --conversation` of the 100,000-message one, `devices show`, `workflows run`,
// `sync retry ROW_ID` and `sync resolve ID`.
//
// Each floor is the same question asked the plainest way: the sqlite3 shell running the command's
// statements over the same database, as a process too (its start is part of both). A read prints
// its rows as JSON (`sqlite3 -json`); a write runs its statements in one transaction, the check
// that the record exists folded into the write, as a program that knows the schema would. Neither
// side is handed rows already in memory. Both write to copies of the fixture, each to its own.
//
// Memory: each command's peak on the full fixture against the same command on the fixture at a
// hundredth of its size; a command that reads one record stays flat.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "fixture/year_of_use.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/store/migrate.hpp"

namespace {

using namespace tovu;
using bench::YearOfUseIds;
using Argv = std::vector<std::string>;

// What one iteration needs: the configuration folder, its database and the ids, and how many
// times the command ran before on it (a retry or a resolve settles one row each time).
struct Target {
    fs::path config;
    std::string db;
    const YearOfUseIds* ids;
};
using Command = std::function<Argv(const Target&, std::size_t)>;

struct Row {
    std::string name;
    Command tovu;
    Command floor;
    std::size_t most_runs = 0;  // 0: as many as the time asks; else a row is used up by each run
};

Argv tovu_in(const Target& t, Argv args) {
    args.insert(args.begin(), {TOVU_CLI, "--config-dir", t.config.string()});
    return args;
}

Argv shell(const Target& t, const std::string& sql, bool json = false) {
    Argv argv{"sqlite3"};
    if (json) argv.push_back("-json");
    argv.push_back(t.db);
    argv.push_back(sql);
    return argv;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

const std::vector<Row>& rows() {
    static const std::vector<Row> all{
        {"tovu messages list, 9 messages",
         [](const Target& t, std::size_t) { return tovu_in(t, {"messages", "list", t.ids->short_conversation}); },
         [](const Target& t, std::size_t) {
             return shell(t,
                          "SELECT role, content, created_at FROM messages WHERE conversation_id = " +
                              quoted(t.ids->short_conversation) + " AND deleted = 0 ORDER BY created_at ASC",
                          true);
         }},
        {"tovu messages add",
         [](const Target& t, std::size_t) {
             return tovu_in(t, {"messages", "add", t.ids->short_conversation, "user", "one more question"});
         },
         [](const Target& t, std::size_t i) {
             return shell(t, "INSERT INTO messages (id, conversation_id, role, content, created_at, version, deleted) "
                             "SELECT 'floor-" + std::to_string(i) + "', id, 'user', 'one more question', "
                             "strftime('%Y-%m-%dT%H:%M:%f', 'now'), 1, 0 FROM conversations WHERE id = " +
                                 quoted(t.ids->short_conversation));
         }},
        {"tovu context pack --conversation, 100,000 messages",
         [](const Target& t, std::size_t) {
             return tovu_in(t, {"context", "pack", "what next?", "--conversation", t.ids->long_conversation});
         },
         [](const Target& t, std::size_t) {
             return shell(t,
                          "SELECT role, content, created_at FROM messages WHERE conversation_id = " +
                              quoted(t.ids->long_conversation) +
                              " AND deleted = 0 ORDER BY created_at DESC, rowid DESC LIMIT 20",
                          true);
         }},
        {"tovu devices show",
         [](const Target& t, std::size_t) { return tovu_in(t, {"devices", "show", t.ids->device}); },
         [](const Target& t, std::size_t) {
             return shell(t,
                          "SELECT project_id, local_path FROM project_device_paths WHERE device_id = " +
                              quoted(t.ids->device) + " ORDER BY updated_at DESC",
                          true);
         }},
        {"tovu workflows run",
         [](const Target& t, std::size_t) { return tovu_in(t, {"workflows", "run", t.ids->definition, "nightly", "{}"}); },
         [](const Target& t, std::size_t i) {
             return shell(t, "INSERT INTO workflow_executions (id, user_id, name, graph_json, state, created_at, updated_at, "
                             "workflow_definition_id, workflow_definition_version, device_id, module_id, status) "
                             "SELECT 'floor-" + std::to_string(i) + "', 'local', 'nightly', '{}', 'draft', "
                             "strftime('%Y-%m-%dT%H:%M:%f', 'now'), strftime('%Y-%m-%dT%H:%M:%f', 'now'), id, version, "
                             "'this-device', 'tovu_brinel', 'pending' FROM workflow_definitions WHERE id = " +
                                 quoted(t.ids->definition) + " AND (deleted = 0 OR deleted IS NULL)");
         }},
        {"tovu sync retry ROW_ID",
         [](const Target& t, std::size_t i) {
             return tovu_in(t, {"sync", "retry", std::to_string(t.ids->parked_events.at(i))});
         },
         [](const Target& t, std::size_t i) {
             return shell(t, "UPDATE sync_events SET parked_at = NULL, next_attempt_at = NULL, failed_attempts = NULL "
                             "WHERE pushed = 0 AND parked_at IS NOT NULL AND id = " +
                                 std::to_string(t.ids->parked_events.at(i)));
         },
         200},
        {"tovu sync resolve ID",
         [](const Target& t, std::size_t i) {
             return tovu_in(t, {"sync", "resolve", t.ids->conflicts.at(i), "--keep", "remote"});
         },
         [](const Target& t, std::size_t i) {
             // The conflict read, the record written as a new version with its event, the
             // conflict settled.
             const std::string conflict = quoted(t.ids->conflicts.at(i));
             return shell(t, "BEGIN;"
                             "UPDATE workflow_definitions SET name = (SELECT remote_payload_json ->> '$.name' FROM "
                             "sync_conflicts WHERE id = " + conflict + " AND status = 'open'), version = version + 1, "
                             "updated_at = strftime('%Y-%m-%dT%H:%M:%f', 'now') WHERE id = (SELECT entity_id FROM "
                             "sync_conflicts WHERE id = " + conflict + ");"
                             "INSERT INTO sync_events (user_id, event_type, entity_type, entity_id, payload_json, created_at, "
                             "event_id, source_device_id, parent_event_id, entity_version) SELECT 'local', 'upsert', "
                             "entity_type, entity_id, remote_payload_json, strftime('%Y-%m-%dT%H:%M:%f', 'now'), "
                             "'floor-" + std::to_string(i) + "', 'this-device', remote_event_id, remote_version + 1 FROM "
                             "sync_conflicts WHERE id = " + conflict + ";"
                             "UPDATE sync_conflicts SET status = 'resolved', resolution = 'remote', resolved_at = "
                             "strftime('%Y-%m-%dT%H:%M:%f', 'now') WHERE id = " + conflict + ";"
                             "COMMIT;");
         },
         200},
    };
    return all;
}

struct Copies {
    test::TempDir dir;
    Target tovu, floor, small;
};

Copies& copies() {
    static Copies made;
    static const bool done = [] {
        const bench::YearOfUseFixture& f = bench::year_of_use_fixture();
        auto target = [&](const fs::path& from, const std::string& name, const YearOfUseIds& ids) {
            const fs::path to = made.dir.path() / name;
            bench::copy_config(from, to);
            return Target{.config = to, .db = get_db_path(to).string(), .ids = &ids};
        };
        made.tovu = target(f.config, "tovu", f.ids);
        made.floor = target(f.config, "floor", f.ids);
        made.small = target(f.small_config, "small", f.small_ids);
        return true;
    }();
    (void)done;
    return made;
}

// Runs of each row so far, per side: the rows a retry or a resolve settles are not settled twice.
std::size_t g_runs[2][16];

void run_row(benchmark::State& state, std::size_t row, int side) {
    const Row& r = rows()[row];
    const Target& target = side == 0 ? copies().tovu : copies().floor;
    const Command& command = side == 0 ? r.tovu : r.floor;
    for (auto _ : state) bench::run_quietly(command(target, g_runs[side][row]++));
}

std::string bench_name(std::size_t row, int side) { return "BM_" + std::to_string(row) + (side == 0 ? "_tovu" : "_floor"); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Copies& c = copies();
    std::vector<std::pair<long, long>> memory;
    for (std::size_t i = 0; i < rows().size(); ++i) {
        const Row& r = rows()[i];
        // Memory first, on rows the timed runs do not use (they count from the start).
        const std::size_t spare = r.most_runs == 0 ? 0 : r.most_runs;
        memory.emplace_back(bench::peak_kb(r.tovu(c.tovu, spare)), bench::peak_kb(r.tovu(c.small, 0)));
        for (int side = 0; side < 2; ++side) {
            auto* b = benchmark::RegisterBenchmark(bench_name(i, side).c_str(),
                                                   [i, side](benchmark::State& s) { run_row(s, i, side); });
            b->Unit(benchmark::kMillisecond)->UseRealTime();
            if (r.most_runs) b->Iterations(static_cast<benchmark::IterationCount>(r.most_runs));
            else b->MinTime(1);
        }
    }
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (std::size_t i = 0; i < rows().size(); ++i) {
        const double ours = reporter.at(bench_name(i, 0));
        const double floor = reporter.at(bench_name(i, 1));
        if (floor > 0) bench::report_figure(rows()[i].name + " / sqlite3, year of use", ours / floor, 2);
        bench::report_figure(rows()[i].name + " peak memory, year of use / a hundredth",
                             static_cast<double>(memory[i].first) / static_cast<double>(memory[i].second), 1.2);
    }
    std::printf("peak memory in kB (full fixture, a hundredth):");
    for (std::size_t i = 0; i < rows().size(); ++i) std::printf(" %s %ld %ld;", rows()[i].name.c_str(), memory[i].first, memory[i].second);
    std::printf(" (for information)\n");
    return 0;
}
