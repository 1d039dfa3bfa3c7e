// `tovu search WORD` over 100,000 notes and 1,000,000 messages, against a trivial command on the
// same database (`tovu conversations list` of one conversation): the processor time (user and
// system) the search takes beyond that command, in milliseconds. The index is built once, by the
// first search, and kept for the measured ones, as a user's index is.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/process.hpp"

namespace {

using namespace tovu;

constexpr int kNotes = 100000;
constexpr int kMessages = 1000000;
constexpr int kVocabulary = 50000;  // a word of the query is in about 1 of 2,500 texts
constexpr int kRuns = 15;

// The processor time of one run of the program, standard output to /dev/null, in milliseconds.
double cpu_ms(const std::vector<std::string>& argv) {
    const struct rusage usage = tovu::bench::run_quietly(argv);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A text of `words` words drawn from the vocabulary ("w0" to "w49999").
std::string words_sql(int words) {
    std::string sql = "'w' || (abs(random()) % " + std::to_string(kVocabulary) + ")";
    for (int i = 1; i < words; ++i) sql += " || ' w' || (abs(random()) % " + std::to_string(kVocabulary) + ")";
    return sql;
}

std::string series(int rows) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ") ";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    test::TempConfig config;  // sets APPDATA, which the children inherit
    cpu_ms({TOVU_CLI, "conversations", "new", "bench"});
    const fs::path db = config.config() / "data" / "tovu_shared.db";
    const std::string sql =
        "BEGIN;"
        "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('bench-chat', 'Bench', "
        "'2024-01-01T00:00:00', '2024-01-01T00:00:00');"
        "INSERT INTO messages (id, conversation_id, role, content, created_at) " + series(kMessages) +
        "SELECT 'm-' || i, 'bench-chat', CASE WHEN i % 2 THEN 'user' ELSE 'assistant' END, " + words_sql(24) +
        ", '2024-01-01T00:00:00' FROM n;"
        "INSERT INTO vault_pages (id, vault_id, rel_path, title, content, version, deleted) " + series(kNotes) +
        "SELECT 'p-' || i, 'bench-vault', 'notes/' || (i % 100) || '/note-' || i || '.md', 'note-' || i, " +
        words_sql(120) + ", 1, 0 FROM n;"
        "COMMIT;";
    if (!run_process({"sqlite3", db.string(), sql}, {.timeout_seconds = 900}).ok()) {
        std::fprintf(stderr, "cannot fill the database (is the sqlite3 shell installed?)\n");
        return 1;
    }
    const auto built_at = std::chrono::steady_clock::now();
    const double build_ms = cpu_ms({TOVU_CLI, "search", "w1"});
    const double build_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - built_at).count();

    std::vector<double> search, trivial;
    for (int run = 0; run < kRuns; ++run) {
        search.push_back(cpu_ms({TOVU_CLI, "search", "w" + std::to_string(1000 + run * 7)}));
        trivial.push_back(cpu_ms({TOVU_CLI, "conversations", "list"}));
    }
    // The index must answer what it was asked, or the time means nothing.
    const ProcessResult check = run_process({TOVU_CLI, "--compact", "search", "w1000", "--notes", "--limit", "3"}, {.timeout_seconds = 60});
    if (!check.ok() || check.out.find("\"kind\":\"note\"") == std::string::npos) {
        std::fprintf(stderr, "the search found no note: %s\n", check.out.c_str());
        return 1;
    }
    tovu::bench::report_figure("tovu search WORD, 100,000 notes and 1,000,000 messages: ms of processor time beyond "
                               "tovu conversations list",
                               median(search) - median(trivial), 50);
    std::printf("search %.1f ms, trivial command %.1f ms (medians of %d); the first search built the index in "
                "%.0f s (%.0f ms of processor time) (for information)\n",
                median(search), median(trivial), kRuns, build_s, build_ms);
    return 0;
}
