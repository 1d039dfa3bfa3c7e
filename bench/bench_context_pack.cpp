// Building the context pack of a request in the 100,000-message conversation of the year-of-use
// fixture, with a 1 MB hot page: the pack's own path, from the store's query of the messages it
// digests to the finished JSON form, against the bare work it cannot avoid.
//
// The floor hands in nothing already in memory: it reads the page once by hand (open, size,
// read) and runs the one query a program that knows the schema would run for the last 20
// messages, over a connection that stays open as the store's do, joining their role and content.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fixture/year_of_use.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/context/context_pack.hpp"
#include "tovu_client_sdk/conversations.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"

namespace {

using namespace tovu;

struct Inputs {
    test::TempDir dir;
    fs::path hot;
    std::shared_ptr<SharedStore> store;
    std::unique_ptr<ConversationManager> conversations;
    std::string conversation;
};

const Inputs& inputs() {
    static Inputs in;
    static const bool made = [] {
        const bench::YearOfUseFixture& f = bench::year_of_use_fixture();
        in.hot = in.dir.path() / "hot.md";
        std::string page;
        const std::string line = "- Заметка о проекте: build ok 😀, tests ok, next step is the vault sync\n";
        while (page.size() < 1024 * 1024) page += line;
        test::write_file(in.hot, page);
        // Only read: the fixture's own database serves.
        in.store = std::make_shared<SharedStore>(f.config);
        in.conversations = std::make_unique<ConversationManager>(f.config, in.store, nullptr);
        in.conversation = f.ids.long_conversation;
        return true;
    }();
    (void)made;
    return in;
}

void BM_BuildContextPack(benchmark::State& state) {
    const Inputs& in = inputs();
    for (auto _ : state) {
        ContextPack pack = build_context_pack(
            {.user_request = "Что дальше?",
             .project = Json{{"path", "/work/demo"}},
             .vault_hot_path = path_text(in.hot),
             .message_rows = in.conversations->recent_messages(in.conversation, kRecentMessagesInContext)});
        Json form = pack.to_pc_context();
        benchmark::DoNotOptimize(form);
    }
}

void BM_ReadPageAndLastRows(benchmark::State& state) {
    const Inputs& in = inputs();
    sqlite3* db = nullptr;
    sqlite3_open_v2(in.store->db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* last = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT role, content FROM messages WHERE conversation_id = ? AND deleted = 0 "
                       "ORDER BY created_at DESC, rowid DESC LIMIT 20",
                       -1, &last, nullptr);
    for (auto _ : state) {
        const int fd = ::open(in.hot.c_str(), O_RDONLY);
        struct stat info {};
        ::fstat(fd, &info);
        std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
        benchmark::DoNotOptimize(::read(fd, bytes.data(), bytes.size()));
        ::close(fd);
        std::string digest;
        sqlite3_bind_text(last, 1, in.conversation.c_str(), -1, SQLITE_STATIC);
        while (sqlite3_step(last) == SQLITE_ROW) {
            digest += reinterpret_cast<const char*>(sqlite3_column_text(last, 0));
            digest += ": ";
            digest += reinterpret_cast<const char*>(sqlite3_column_text(last, 1));
            digest += '\n';
        }
        sqlite3_reset(last);
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(digest);
    }
    sqlite3_finalize(last);
    sqlite3_close(db);
}

BENCHMARK(BM_BuildContextPack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPageAndLastRows)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double build = reporter.at("BM_BuildContextPack");
    double bare = reporter.at("BM_ReadPageAndLastRows");
    if (bare > 0) {
        tovu::bench::report_figure("context pack / reading the page and the last 20 rows, 100,000-message conversation",
                                   build / bare, 2);
    }
    return 0;
}
