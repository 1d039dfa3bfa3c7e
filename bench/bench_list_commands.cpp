// The list commands against the sqlite3 shell printing the same query as JSON, both as processes
// writing to /dev/null: `tovu messages list` of 100,000 messages, `tovu audit list` of 100,000
// entries, `tovu projects list` of 20,000 projects and `tovu workflows runs` of 100,000 runs (90,000
// of one definition, 10,000 of another); and each command's peak memory at ten times the rows,
// which stays flat when rows are printed as they are read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/process.hpp"

namespace {

using namespace tovu;
using bench::peak_kb;
using bench::run_quietly;

constexpr int kLarge = 100000;
constexpr int kSmall = 10000;
constexpr int kProjects = 20000;

struct Database {
    test::TempConfig config;  // sets APPDATA, which the children inherit
    fs::path db;
    std::string large_id = "bench-large";
    std::string small_id = "bench-small";
};

std::string fill_sql(const std::string& id, int rows) {
    return "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('" + id + "', '" + id +
           "', '2024-01-01T00:00:00', '2024-01-01T00:00:00');"
           "INSERT INTO messages (id, conversation_id, role, content, created_at) "
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ") "
           "SELECT '" + id + "-' || i, '" + id + "', CASE WHEN i % 2 THEN 'user' ELSE 'assistant' END, "
           "'Сообщение номер ' || i || ': ' || hex(randomblob(100)), "
           "printf('2024-01-01T%02d:%02d:%02d.%06d', i / 3600000, i / 60000 % 60, i / 1000 % 60, i % 1000) FROM n;";
}

// Entries of several tools and outcomes, each summary holding a decision and some output.
std::string fill_audit_sql(int rows) {
    return "INSERT INTO audit_log_v522 (id, user_id, device_id, action_type, tool_name, parameters_json, result_json, "
           "success, created_at) "
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ") "
           "SELECT 'audit-' || i, 'local', 'bench-device', 'tool_executed', "
           "CASE i % 3 WHEN 0 THEN 'read_file' WHEN 1 THEN 'run_command' ELSE 'write_file' END, "
           "'{\"path\": \"/home/kim/заметки/' || i || '.md\"}', "
           "'{\"status\": \"ok\", \"decision\": \"' || CASE WHEN i % 10 THEN 'allowed' ELSE 'held' END || "
           "'\", \"output\": \"' || hex(randomblob(60)) || '\"}', i % 10 <> 0, "
           "printf('2024-01-01T%02d:%02d:%02d.%06d', i / 3600000, i / 60000 % 60, i / 1000 % 60, i % 1000) FROM n;";
}

std::string fill_projects_sql(int rows) {
    return "INSERT INTO projects (id, user_id, name, root_path, created_at, updated_at) "
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ") "
           "SELECT lower(hex(randomblob(16))), 'local', 'проект-' || i, '/home/kim/work/проект-' || i, "
           "printf('2024-01-01T%02d:%02d:%02d.%06d', i / 3600000, i / 60000 % 60, i / 1000 % 60, i % 1000), "
           "printf('2024-01-02T%02d:%02d:%02d.%06d', i / 3600000, i / 60000 % 60, i / 1000 % 60, i % 1000) FROM n;";
}

// Runs of one definition, some finished with a result, some failed with an error.
std::string fill_runs_sql(const std::string& definition, int rows) {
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
        // A command that writes sets the folder up, database and schema included; the audit trail
        // makes its own table when first read.
        run_quietly({TOVU_CLI, "conversations", "new", "bench"});
        run_quietly({TOVU_CLI, "audit", "stats"});
        d.db = d.config.config() / "data" / "tovu_shared.db";
        const std::string sql = "BEGIN;" + fill_sql(d.large_id, kLarge) + fill_sql(d.small_id, kSmall) +
                                fill_audit_sql(kLarge) + fill_projects_sql(kProjects) +
                                fill_runs_sql("bench-many", kLarge - kSmall) + fill_runs_sql("bench-few", kSmall) + "COMMIT;";
        if (!run_process({"sqlite3", d.db.string(), sql}, {.timeout_seconds = 300}).ok()) {
            throw std::runtime_error("cannot fill the database (is the sqlite3 shell installed?)");
        }
        return true;
    }();
    (void)filled;
    return d;
}

std::vector<std::string> shell_json(const Database& d, const std::string& query) {
    return {"sqlite3", "-json", d.db.string(), query};
}

// The query of each command, with the audit entry's decision read from its summary as the command
// reads it.
std::vector<std::string> shell_messages(const Database& d, const std::string& id) {
    return shell_json(d, "SELECT role, content, created_at FROM messages WHERE conversation_id = '" + id +
                             "' AND deleted = 0 ORDER BY created_at ASC");
}

std::vector<std::string> shell_audit(const Database& d, int limit) {
    return shell_json(d,
                      "SELECT id, user_id, device_id, module_id, conversation_id, project_id, action_type, tool_name, "
                      "parameters_json, result_json, success, approval_id, created_at, "
                      "CASE WHEN typeof(result_json) <> 'text' THEN NULL WHEN json_valid(result_json) "
                      "THEN result_json ->> '$.decision' END AS decision "
                      "FROM audit_log_v522 ORDER BY created_at DESC, rowid DESC LIMIT " + std::to_string(limit));
}

std::vector<std::string> shell_projects(const Database& d) {
    return shell_json(d, "SELECT id, root_path AS path, name FROM projects ORDER BY updated_at DESC");
}

std::vector<std::string> shell_runs(const Database& d) {
    return shell_json(d,
                      "SELECT id, workflow_definition_id, status, created_at, updated_at, result_json, error "
                      "FROM workflow_executions ORDER BY updated_at DESC");
}

std::vector<std::string> tovu_messages(const Database& d, const std::string& id) {
    return {TOVU_CLI, "messages", "list", id};
}

std::vector<std::string> tovu_audit(int limit) { return {TOVU_CLI, "audit", "list", "--limit", std::to_string(limit)}; }

std::vector<std::string> tovu_projects() { return {TOVU_CLI, "projects", "list"}; }

// Every run, or one definition's.
std::vector<std::string> tovu_runs(const std::string& definition = "") {
    std::vector<std::string> argv{TOVU_CLI, "workflows", "runs"};
    if (!definition.empty()) argv.push_back(definition);
    return argv;
}

void BM_TovuMessagesList(benchmark::State& state) {
    const Database& d = database();
    for (auto _ : state) run_quietly(tovu_messages(d, d.large_id));
}

void BM_Sqlite3ShellJson(benchmark::State& state) {
    const Database& d = database();
    for (auto _ : state) run_quietly(shell_messages(d, d.large_id));
}

void BM_TovuAuditList(benchmark::State& state) {
    for (auto _ : state) run_quietly(tovu_audit(kLarge));
}

void BM_Sqlite3ShellAuditJson(benchmark::State& state) {
    const Database& d = database();
    for (auto _ : state) run_quietly(shell_audit(d, kLarge));
}

void BM_TovuProjectsList(benchmark::State& state) {
    for (auto _ : state) run_quietly(tovu_projects());
}

void BM_Sqlite3ShellProjectsJson(benchmark::State& state) {
    const Database& d = database();
    for (auto _ : state) run_quietly(shell_projects(d));
}

void BM_TovuWorkflowsRuns(benchmark::State& state) {
    for (auto _ : state) run_quietly(tovu_runs());
}

void BM_Sqlite3ShellRunsJson(benchmark::State& state) {
    const Database& d = database();
    for (auto _ : state) run_quietly(shell_runs(d));
}

BENCHMARK(BM_TovuMessagesList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sqlite3ShellJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_TovuAuditList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sqlite3ShellAuditJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_TovuProjectsList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sqlite3ShellProjectsJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_TovuWorkflowsRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sqlite3ShellRunsJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Both outputs must hold the same rows, or the comparison means nothing.
bool same_rows(const std::vector<std::string>& ours, const std::vector<std::string>& shell) {
    const ProcessResult a = run_process(ours, {.timeout_seconds = 120});
    const ProcessResult b = run_process(shell, {.timeout_seconds = 120});
    if (a.ok() && b.ok() && Json::parse(a.out) == Json::parse(b.out) && !Json::parse(a.out).empty()) return true;
    std::fprintf(stderr, "%s %s and the sqlite3 shell print different rows\n", ours[1].c_str(), ours[2].c_str());
    return false;
}

void report_ratio(const tovu::bench::RatioReporter& reporter, const char* ours, const char* shell,
                  const std::string& command, const std::string& rows) {
    const double ours_ms = reporter.at(ours);
    const double shell_ms = reporter.at(shell);
    if (shell_ms > 0) tovu::bench::report_figure(command + " / sqlite3 -json, " + rows, ours_ms / shell_ms, 1.5);
}

void report_memory(const std::string& what, long large_kb, long small_kb) {
    tovu::bench::report_figure(what, static_cast<double>(large_kb) / static_cast<double>(small_kb), 1.2);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Database& d = database();
    if (!same_rows(tovu_messages(d, d.large_id), shell_messages(d, d.large_id)) ||
        !same_rows(tovu_audit(kLarge), shell_audit(d, kLarge)) || !same_rows(tovu_projects(), shell_projects(d)) || !same_rows(tovu_runs(), shell_runs(d))) {
        return 1;
    }
    const long large_kb = peak_kb(tovu_messages(d, d.large_id));
    const long small_kb = peak_kb(tovu_messages(d, d.small_id));
    const long shell_kb = peak_kb(shell_messages(d, d.large_id));
    const long audit_large_kb = peak_kb(tovu_audit(kLarge));
    const long audit_small_kb = peak_kb(tovu_audit(kSmall));
    const long projects_large_kb = peak_kb(tovu_projects());
    // Every run is sorted by time, one definition's come in index order: memory stays flat only
    // if the sort does not hold the rows in the program.
    const long runs_large_kb = peak_kb(tovu_runs());
    const long runs_small_kb = peak_kb(tovu_runs("bench-few"));
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The projects at a tenth of their number, once their time is taken.
    if (!run_process({"sqlite3", d.db.string(),
                      "DELETE FROM projects WHERE rowid NOT IN (SELECT rowid FROM projects LIMIT " +
                          std::to_string(kProjects / 10) + ")"},
                     {.timeout_seconds = 120})
             .ok()) {
        std::fprintf(stderr, "cannot remove projects\n");
        return 1;
    }
    const long projects_small_kb = peak_kb(tovu_projects());

    report_ratio(reporter, "BM_TovuMessagesList", "BM_Sqlite3ShellJson", "tovu messages list", "100,000 rows");
    report_ratio(reporter, "BM_TovuAuditList", "BM_Sqlite3ShellAuditJson", "tovu audit list --limit 100000", "100,000 rows");
    report_ratio(reporter, "BM_TovuProjectsList", "BM_Sqlite3ShellProjectsJson", "tovu projects list", "20,000 rows");
    report_ratio(reporter, "BM_TovuWorkflowsRuns", "BM_Sqlite3ShellRunsJson", "tovu workflows runs", "100,000 rows");
    report_memory("tovu messages list peak memory, 100,000 rows / 10,000 rows", large_kb, small_kb);
    report_memory("tovu audit list peak memory, 100,000 rows / 10,000 rows", audit_large_kb, audit_small_kb);
    report_memory("tovu projects list peak memory, 20,000 rows / 2,000 rows", projects_large_kb, projects_small_kb);
    report_memory("tovu workflows runs peak memory, 100,000 rows / 10,000 rows", runs_large_kb, runs_small_kb);
    std::printf("peak memory in kB: tovu messages list %ld at 100,000 rows, %ld at 10,000; sqlite3 shell %ld; "
                "tovu audit list %ld and %ld; tovu projects list %ld and %ld; tovu workflows runs %ld and %ld "
                "(for information)\n",
                large_kb, small_kb, shell_kb, audit_large_kb, audit_small_kb, projects_large_kb, projects_small_kb,
                runs_large_kb, runs_small_kb);
    return 0;
}
