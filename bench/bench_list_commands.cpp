// The list commands against the sqlite3 shell printing the same query as JSON, both as processes
// writing to /dev/null, on a copy of the year-of-use fixture: `tovu messages list` of its longest
// conversation (100,000 of the fixture's 1,000,000 messages), `tovu audit list` of its 100,000
// entries, `tovu projects list` of its 20,000 projects and `tovu workflows runs` of 100,000 runs
// added to the copy (90,000 of one definition, 10,000 of another). The floor is the query itself,
// run by the shell over the same file: the plainest way to ask for the same rows.
//
// Memory: each command's peak at ten times the rows, in the same database (the fixture's
// conversation of 10,000 messages, the newest 10,000 audit entries, one definition's 10,000 runs,
// the projects cut to a tenth once their time is taken), which stays flat when rows are printed
// as they are read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "fixture/year_of_use.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "tovu_client_sdk/store/migrate.hpp"

namespace {

using namespace tovu;
using bench::peak_kb;
using bench::run_quietly;

constexpr int kRuns = 100000;
constexpr int kFewRuns = 10000;
constexpr int kProjects = 20000;  // the fixture's

// A configuration folder of the fixture copied for the run, with the ids it was made with.
struct Copy {
    fs::path config;
    fs::path db;
    std::string long_id;    // 100,000 messages
    std::string medium_id;  // 10,000
};

struct Database {
    test::TempDir dir;
    Copy full;
};

// Runs of one definition, some finished with a result, some failed with an error.
std::string fill_runs_sql(const std::string& definition, int rows) {
    // Each seventh run fails and has an error but no result, as a CASE without ELSE gives NULL;
    // the others have a result and a NULL error. Run 7 fails with "step 7 failed", and run 8
    // completes with 8 steps.
    return "INSERT INTO workflow_executions (id, name, graph_json, created_at, updated_at, workflow_definition_id, status, "
           "result_json, error) "
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ") "
           "SELECT '" + definition + "-' || i, 'run ' || i, '{}', "
           "printf('2024-01-01T%02d:%02d:%02d.%06d', i / 3600000, i / 60000 % 60, i / 1000 % 60, i % 1000), "
           "printf('2024-01-03T%02d:%02d:%02d.%06d', i / 3600000, i / 60000 % 60, i / 1000 % 60, i % 1000), '" +
           definition + "', CASE WHEN i % 7 THEN 'completed' ELSE 'failed' END, "
           "CASE WHEN i % 7 THEN '{\"steps\": ' || (i % 13) || ', \"summary\": \"сводка ' || hex(randomblob(20)) || '\"}' END, "
           "CASE WHEN i % 7 THEN NULL ELSE 'step ' || (i % 13) || ' failed' END FROM n;";
}

Database& database() {
    static Database d;
    static bool filled = [] {
        const bench::YearOfUseFixture& f = bench::year_of_use_fixture();
        const fs::path to = d.dir.path() / "full";
        bench::copy_config(f.config, to);
        d.full = Copy{.config = to, .db = get_db_path(to), .long_id = f.ids.long_conversation,
                      .medium_id = f.ids.medium_conversation};
        const std::string sql = "BEGIN;" + fill_runs_sql("bench-many", kRuns - kFewRuns) + fill_runs_sql("bench-few", kFewRuns) +
                                "COMMIT;";
        if (!run_process({"sqlite3", d.full.db.string(), sql}, {.timeout_seconds = 300}).ok()) {
            throw std::runtime_error("cannot add the runs (is the sqlite3 shell installed?)");
        }
        return true;
    }();
    (void)filled;
    return d;
}

std::vector<std::string> shell_json(const Copy& d, const std::string& query) {
    return {"sqlite3", "-json", d.db.string(), query};
}

// The query of each command, with the audit entry's decision read from its summary as the command
// reads it.
std::vector<std::string> shell_messages(const Copy& d, const std::string& id) {
    return shell_json(d, "SELECT role, content, created_at FROM messages WHERE conversation_id = '" + id +
                             "' AND deleted = 0 ORDER BY created_at ASC");
}

std::vector<std::string> shell_audit(const Copy& d, int limit) {
    return shell_json(d,
                      "SELECT id, user_id, device_id, module_id, conversation_id, project_id, action_type, tool_name, "
                      "parameters_json, result_json, success, approval_id, created_at, "
                      "CASE WHEN typeof(result_json) <> 'text' THEN NULL WHEN json_valid(result_json) "
                      "THEN result_json ->> '$.decision' END AS decision "
                      "FROM audit_log_v522 ORDER BY created_at DESC, rowid DESC LIMIT " + std::to_string(limit));
}

// This device's projects, newest first, then those only other devices have, by name.
std::vector<std::string> shell_projects(const Copy& d) {
    return shell_json(d, "SELECT * FROM (SELECT id, root_path AS path, name, 1 AS on_this_device FROM projects "
                         "ORDER BY updated_at DESC) UNION ALL SELECT * FROM (SELECT id, NULL, name, 0 FROM known_projects k "
                         "WHERE NOT EXISTS (SELECT 1 FROM projects p WHERE p.id = k.id) ORDER BY name, id)");
}

std::vector<std::string> shell_runs(const Copy& d) {
    return shell_json(d,
                      "SELECT id, workflow_definition_id, status, created_at, updated_at, result_json, error "
                      "FROM workflow_executions ORDER BY updated_at DESC");
}

std::vector<std::string> tovu_in(const Copy& d, std::vector<std::string> args) {
    args.insert(args.begin(), {TOVU_CLI, "--config-dir", d.config.string()});
    return args;
}

std::vector<std::string> tovu_messages(const Copy& d, const std::string& id) { return tovu_in(d, {"messages", "list", id}); }

std::vector<std::string> tovu_audit(const Copy& d, int limit) {
    return tovu_in(d, {"audit", "list", "--limit", std::to_string(limit)});
}

std::vector<std::string> tovu_projects(const Copy& d) { return tovu_in(d, {"projects", "list"}); }

// Every run, or one definition's.
std::vector<std::string> tovu_runs(const Copy& d, const std::string& definition = "") {
    std::vector<std::string> args{"workflows", "runs"};
    if (!definition.empty()) args.push_back(definition);
    return tovu_in(d, args);
}

void BM_TovuMessagesList(benchmark::State& state) {
    const Copy& d = database().full;
    for (auto _ : state) run_quietly(tovu_messages(d, d.long_id));
}

void BM_Sqlite3ShellJson(benchmark::State& state) {
    const Copy& d = database().full;
    for (auto _ : state) run_quietly(shell_messages(d, d.long_id));
}

void BM_TovuAuditList(benchmark::State& state) {
    for (auto _ : state) run_quietly(tovu_audit(database().full, kRuns));
}

void BM_Sqlite3ShellAuditJson(benchmark::State& state) {
    for (auto _ : state) run_quietly(shell_audit(database().full, kRuns));
}

void BM_TovuProjectsList(benchmark::State& state) {
    for (auto _ : state) run_quietly(tovu_projects(database().full));
}

void BM_Sqlite3ShellProjectsJson(benchmark::State& state) {
    for (auto _ : state) run_quietly(shell_projects(database().full));
}

void BM_TovuWorkflowsRuns(benchmark::State& state) {
    for (auto _ : state) run_quietly(tovu_runs(database().full));
}

void BM_Sqlite3ShellRunsJson(benchmark::State& state) {
    for (auto _ : state) run_quietly(shell_runs(database().full));
}

// The work is done in child processes, whose CPU time is not counted as this process's own, so the
// wall clock is what must be measured. Starting the process is part of the time on both sides.
// Each benchmark repeats for at least 3 seconds.
BENCHMARK(BM_TovuMessagesList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sqlite3ShellJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_TovuAuditList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sqlite3ShellAuditJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_TovuProjectsList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sqlite3ShellProjectsJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_TovuWorkflowsRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sqlite3ShellRunsJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The shell prints a boolean as 1 or 0.
Json as_the_shell_prints(Json rows) {
    for (Json& row : rows) {
        for (auto& [key, value] : row.items()) {
            if (value.is_boolean()) value = value.get<bool>() ? 1 : 0;
        }
    }
    return rows;
}

// Both outputs must hold the same rows, or the comparison means nothing.
bool same_rows(const std::vector<std::string>& ours, const std::vector<std::string>& shell) {
    const ProcessResult a = run_process(ours, {.timeout_seconds = 120});
    const ProcessResult b = run_process(shell, {.timeout_seconds = 120});
    if (a.ok() && b.ok() && as_the_shell_prints(Json::parse(a.out)) == Json::parse(b.out) && !Json::parse(a.out).empty()) {
        return true;
    }
    std::fprintf(stderr, "%s %s and the sqlite3 shell print different rows\n", ours[3].c_str(), ours[4].c_str());
    return false;
}

void report_ratio(const tovu::bench::RatioReporter& reporter, const char* ours, const char* shell,
                  const std::string& command, const std::string& rows) {
    const double ours_ms = reporter.at(ours);
    const double shell_ms = reporter.at(shell);
    // Without a positive time for the shell there is nothing to divide by, and no figure is
    // printed. Both times are in milliseconds, so 450 against 300 gives 1.5.
    if (shell_ms > 0) tovu::bench::report_figure(command + " / sqlite3 -json, " + rows, ours_ms / shell_ms, 1.5);
}

void report_memory(const std::string& what, long large_kb, long small_kb) {
    // Divided as doubles, since whole numbers would hide the growth: 13,000 kB over 12,000 kB is
    // 1.08, not 1.
    tovu::bench::report_figure(what, static_cast<double>(large_kb) / static_cast<double>(small_kb), 1.2);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Database& d = database();
    const Copy& full = d.full;
    if (!same_rows(tovu_messages(full, full.long_id), shell_messages(full, full.long_id)) ||
        !same_rows(tovu_audit(full, kRuns), shell_audit(full, kRuns)) || !same_rows(tovu_projects(full), shell_projects(full)) ||
        !same_rows(tovu_runs(full), shell_runs(full))) {
        return 1;
    }
    const long large_kb = peak_kb(tovu_messages(full, full.long_id));
    const long small_kb = peak_kb(tovu_messages(full, full.medium_id));
    const long shell_kb = peak_kb(shell_messages(full, full.long_id));
    const long audit_large_kb = peak_kb(tovu_audit(full, kRuns));
    const long audit_small_kb = peak_kb(tovu_audit(full, kFewRuns));
    const long projects_large_kb = peak_kb(tovu_projects(full));
    // Every run is sorted by time, one definition's come in index order: memory stays flat only
    // if the sort does not hold the rows in the program.
    const long runs_large_kb = peak_kb(tovu_runs(full));
    const long runs_small_kb = peak_kb(tovu_runs(full, "bench-few"));
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The projects at a tenth of their number, once their time is taken.
    if (!run_process({"sqlite3", full.db.string(),
                      "DELETE FROM projects WHERE rowid NOT IN (SELECT rowid FROM projects LIMIT " +
                          std::to_string(kProjects / 10) + ")"},
                     {.timeout_seconds = 120})
             .ok()) {
        std::fprintf(stderr, "cannot remove projects\n");
        return 1;
    }
    const long projects_small_kb = peak_kb(tovu_projects(full));

    report_ratio(reporter, "BM_TovuMessagesList", "BM_Sqlite3ShellJson", "tovu messages list", "100,000 rows, year of use");
    report_ratio(reporter, "BM_TovuAuditList", "BM_Sqlite3ShellAuditJson", "tovu audit list --limit 100000",
                 "100,000 rows, year of use");
    report_ratio(reporter, "BM_TovuProjectsList", "BM_Sqlite3ShellProjectsJson", "tovu projects list", "20,000 rows, year of use");
    report_ratio(reporter, "BM_TovuWorkflowsRuns", "BM_Sqlite3ShellRunsJson", "tovu workflows runs", "100,000 rows, year of use");
    report_memory("tovu messages list peak memory, 100,000 rows / 10,000 rows, year of use", large_kb, small_kb);
    report_memory("tovu audit list peak memory, 100,000 rows / 10,000 rows, year of use", audit_large_kb, audit_small_kb);
    report_memory("tovu projects list peak memory, 20,000 rows / 2,000 rows, year of use", projects_large_kb, projects_small_kb);
    report_memory("tovu workflows runs peak memory, 100,000 rows / 10,000 rows, year of use", runs_large_kb, runs_small_kb);
    std::printf("peak memory in kB: tovu messages list %ld at 100,000 rows, %ld at 10,000; sqlite3 shell %ld; "
                "tovu audit list %ld and %ld; tovu projects list %ld and %ld; tovu workflows runs %ld and %ld "
                "(for information)\n",
                large_kb, small_kb, shell_kb, audit_large_kb, audit_small_kb, projects_large_kb, projects_small_kb,
                runs_large_kb, runs_small_kb);
    return 0;
}
