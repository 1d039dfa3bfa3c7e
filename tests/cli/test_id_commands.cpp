// Every command that names one record by its id does the same work in a store of thousands of
// conversations, messages, definitions, devices' projects and queued events as in a store of a
// few: the work is counted as SQLite's virtual-machine steps over every statement the command
// runs, on the same year-of-use fixture the benchmarks use, at two small sizes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>

#include "cli/cli.hpp"
#include "fixture/year_of_use.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/store/connection_pool.hpp"
#include "tovu_client_sdk/store/migrate.hpp"

namespace tovu::cli {
namespace {

std::atomic<long long> g_steps{0};

// Each statement's steps, added when it is reset or finalised (the count starts again then).
int count_steps(unsigned type, void*, void* statement, void*) {
    if (type == SQLITE_TRACE_PROFILE) {
        g_steps += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_VM_STEP, 1);
    }
    return 0;
}

int trace_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, count_steps, nullptr);
    return SQLITE_OK;
}

struct Store {
    test::TempDir dir;
    fs::path config = dir.path() / "profile";
    bench::YearOfUseIds ids;

    explicit Store(int divisor) { ids = bench::fill_year_of_use_database(config, bench::YearOfUseScale{}.divided(divisor)); }

    // The command's exit status and steps, over connections opened for it.
    std::pair<int, long long> run(const std::vector<std::string>& args) {
        ConnectionPool::close_idle_for(get_db_path(config));
        g_steps = 0;
        const CliOutcome outcome = run_cli_captured(args, {.config_dir = config});
        EXPECT_EQ(outcome.exit_code, 0) << args[0] << " " << args[1] << ": " << outcome.err;
        return {outcome.exit_code, g_steps.load()};
    }
};

TEST(IdCommands, DoNotGrowWithTheStore) {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_connection));
    test::TempConfig appdata;
    Store few(5000);  // 20 conversations, the longest of 20 messages
    Store many(50);   // 2,000 conversations, the longest of 2,000 messages
    ASSERT_GT(many.ids.parked_events.size(), 1u);

    using Args = std::function<std::vector<std::string>(const bench::YearOfUseIds&)>;
    const std::vector<Args> commands{
        [](const auto& ids) { return std::vector<std::string>{"messages", "list", ids.short_conversation}; },
        [](const auto& ids) { return std::vector<std::string>{"messages", "add", ids.short_conversation, "user", "hi"}; },
        [](const auto& ids) {
            return std::vector<std::string>{"context", "pack", "hi", "--conversation", ids.long_conversation};
        },
        [](const auto& ids) { return std::vector<std::string>{"workflows", "run", ids.definition, "r", "{}"}; },
        [](const auto& ids) { return std::vector<std::string>{"devices", "show", ids.device}; },
        [](const auto& ids) {
            return std::vector<std::string>{"sync", "retry", std::to_string(ids.parked_events[0])};
        },
        [](const auto& ids) { return std::vector<std::string>{"sync", "resolve", ids.conflicts[0], "--keep", "remote"}; },
    };
    for (const Args& args : commands) {
        const auto [few_exit, few_steps] = few.run(args(few.ids));
        const auto [many_exit, many_steps] = many.run(args(many.ids));
        // A hundred times the rows: a scan of any of them would add thousands of steps.
        std::printf("%s %s: %lld steps, %lld on the small store\n", args(many.ids)[0].c_str(), args(many.ids)[1].c_str(),
                    many_steps, few_steps);
        EXPECT_LT(many_steps, few_steps + few_steps / 4 + 200)
            << args(many.ids)[0] << " " << args(many.ids)[1] << ": " << few_steps << " steps on the small store";
    }
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(trace_connection));
}

}  // namespace
}  // namespace tovu::cli
