// `tovu messages list` of 100,000 messages against the sqlite3 shell printing the same query as
// JSON, both as processes writing to /dev/null; and the command's peak memory at 100,000 rows
// against 10,000, which stays flat when rows are printed as they are read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/process.hpp"

extern char** environ;

namespace {

using namespace tovu;

constexpr int kLarge = 100000;
constexpr int kSmall = 10000;

struct Database {
    test::TempConfig config;  // sets APPDATA, which the children inherit
    fs::path db;
    std::string large_id = "bench-large";
    std::string small_id = "bench-small";
};

// The program's peak resident memory in kB, as GNU time reports it for a child of its own: a child
// of this process would count the pages it shares with this one before it starts the program.
long peak_kb(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"time", "-f", "%M"});
    const ProcessResult run = run_process(argv, {.timeout_seconds = 120});
    const std::size_t line = run.err.find_last_of('\n', run.err.size() >= 2 ? run.err.size() - 2 : 0);
    if (!run.ok()) throw std::runtime_error("cannot measure " + argv[3]);
    return std::stol(run.err.substr(line == std::string::npos ? 0 : line + 1));
}

// Runs the program with standard output to /dev/null.
void run_quietly(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

std::string fill_sql(const std::string& id, int rows) {
    return "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('" + id + "', '" + id +
           "', '2024-01-01T00:00:00', '2024-01-01T00:00:00');"
           "INSERT INTO messages (id, conversation_id, role, content, created_at) "
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ") "
           "SELECT '" + id + "-' || i, '" + id + "', CASE WHEN i % 2 THEN 'user' ELSE 'assistant' END, "
           "'Сообщение номер ' || i || ': ' || hex(randomblob(100)), "
           "printf('2024-01-01T%02d:%02d:%02d.%06d', i / 3600000, i / 60000 % 60, i / 1000 % 60, i % 1000) FROM n;";
}

Database& database() {
    static Database d;
    static bool filled = [] {
        // A command that writes sets the folder up, database and schema included.
        run_quietly({TOVU_CLI, "conversations", "new", "bench"});
        d.db = d.config.config() / "data" / "tovu_shared.db";
        const std::string sql = "BEGIN;" + fill_sql(d.large_id, kLarge) + fill_sql(d.small_id, kSmall) + "COMMIT;";
        if (!run_process({"sqlite3", d.db.string(), sql}, {.timeout_seconds = 300}).ok()) {
            throw std::runtime_error("cannot fill the database (is the sqlite3 shell installed?)");
        }
        return true;
    }();
    (void)filled;
    return d;
}

std::vector<std::string> shell_query(const Database& d, const std::string& id) {
    return {"sqlite3", "-json", d.db.string(),
            "SELECT role, content, created_at FROM messages WHERE conversation_id = '" + id +
                "' AND deleted = 0 ORDER BY created_at ASC"};
}

void BM_TovuMessagesList(benchmark::State& state) {
    const Database& d = database();
    for (auto _ : state) run_quietly({TOVU_CLI, "messages", "list", d.large_id});
}

void BM_Sqlite3ShellJson(benchmark::State& state) {
    const Database& d = database();
    for (auto _ : state) run_quietly(shell_query(d, d.large_id));
}

BENCHMARK(BM_TovuMessagesList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sqlite3ShellJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const Database& d = database();
    // Both outputs must hold the same rows, or the comparison means nothing.
    const ProcessResult ours = run_process({TOVU_CLI, "messages", "list", d.large_id}, {.timeout_seconds = 120});
    const ProcessResult shell = run_process(shell_query(d, d.large_id), {.timeout_seconds = 120});
    if (!ours.ok() || !shell.ok() || Json::parse(ours.out) != Json::parse(shell.out)) {
        std::fprintf(stderr, "tovu messages list and the sqlite3 shell print different rows\n");
        return 1;
    }
    const long large_kb = peak_kb({TOVU_CLI, "messages", "list", d.large_id});
    const long small_kb = peak_kb({TOVU_CLI, "messages", "list", d.small_id});
    const long shell_kb = peak_kb(shell_query(d, d.large_id));
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double tovu_ms = reporter.at("BM_TovuMessagesList");
    const double shell_ms = reporter.at("BM_Sqlite3ShellJson");
    if (shell_ms > 0) tovu::bench::report_figure("tovu messages list / sqlite3 -json, 100,000 rows", tovu_ms / shell_ms, 1.5);
    tovu::bench::report_figure("tovu messages list peak memory, 100,000 rows / 10,000 rows",
                               static_cast<double>(large_kb) / static_cast<double>(small_kb), 1.2);
    std::printf("peak memory in kB: tovu messages list %ld at 100,000 rows, %ld at 10,000; sqlite3 shell %ld (for information)\n",
                large_kb, small_kb, shell_kb);
    return 0;
}
