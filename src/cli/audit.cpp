// tovu audit list [--limit N] [--tool NAME] [--success true|false] [--since TIMESTAMP] | stats
#include "cli/cli_support.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

GroupRegistrar reg(66, [](CLI::App& app) {
    auto* group = app.add_subcommand("audit", "The audit trail of tool requests");
    group->require_subcommand(1);

    auto* list = group->add_subcommand("list", "List audit entries, newest first");
    static std::int64_t limit = 100;
    static std::string tool;
    static std::string success;
    static std::string since;
    list->add_option("--limit", limit, "At most this many entries (default 100)");
    list->add_option("--tool", tool, "Only entries of this tool");
    list->add_option("--success", success, "Only successful (true) or failed (false) entries")
        ->check(CLI::IsMember({"true", "false"}));
    list->add_option("--since", since, "Only entries created after this timestamp");
    list->callback([] {
        if (limit < 0) throw UsageError("--limit must be 0 or more");
        auto audit = get_sdk().tools->audit();
        print_json(audit->get_actions({.limit = limit,
                                       .tool_name = tool.empty() ? std::nullopt : std::optional(tool),
                                       .success = success.empty() ? std::nullopt : std::optional(success == "true"),
                                       .since = since.empty() ? std::nullopt : std::optional(since)}));
    });

    group->add_subcommand("stats", "Count entries, the success rate and the most used tools")->callback([] {
        print_json(get_sdk().tools->audit()->get_action_stats());
    });
});

}  // namespace
}  // namespace tovu::cli
