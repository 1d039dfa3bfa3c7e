// tovu audit list [--limit N] [--tool NAME] [--success true|false] [--since TIMESTAMP] | stats
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

// The callbacks registered here run later, while run_cli parses the arguments, so they hold
// context by reference and it must outlive the parse.
void add_audit_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("audit", "The audit trail of tool requests");
    group->require_subcommand(1);

    auto* list = group->add_subcommand("list", "List audit entries, newest first");
    struct ListArgs {
        std::int64_t limit = 100;
        std::string tool;
        std::string success;
        std::string since;
    };
    // Shared because the options write into these fields and the callback reads them after this
    // function has returned.
    auto args = std::make_shared<ListArgs>();
    list->add_option("--limit", args->limit, "At most this many entries (default 100)");
    list->add_option("--tool", args->tool, "Only entries of this tool");
    list->add_option("--success", args->success, "Only successful (true) or failed (false) entries")
        ->check(CLI::IsMember({"true", "false"}));
    list->add_option("--since", args->since, "Only entries created after this timestamp");
    list->callback([&context, args] {
        // Binds by position: reordering the fields of ListArgs would silently swap the three
        // strings.
        const auto& [limit, tool, success, since] = *args;
        if (limit < 0) throw UsageError("--limit must be 0 or more");
        if (context.print_empty_unless_set_up(Json::array())) return;
        auto audit = context.sdk().tools->audit();
        // An empty string means the option was not given and becomes nullopt, so no --success sets
        // no filter, while "--success false" gives optional(false).
        const GetActionsOptions filter{.limit = limit,
                                       .tool_name = tool.empty() ? std::nullopt : std::optional(tool),
                                       .success = success.empty() ? std::nullopt : std::optional(success == "true"),
                                       .since = since.empty() ? std::nullopt : std::optional(since)};
        // The lambda borrows audit and filter, so it has to run before this callback returns.
        context.print_json_stream([&](JsonStreamWriter& out) { audit->write_actions(filter, out); });
    });

    group->add_subcommand("stats", "Count entries, the success rate and the most used tools")->callback([&context] {
        // A true return ends the command before context.sdk() is called; 0.0 keeps the rate a
        // floating-point number.
        if (context.print_empty_unless_set_up(Json{{"total_actions", 0}, {"success_rate", 0.0}, {"top_tools", Json::array()}})) {
            return;
        }
        context.print_json(context.sdk().tools->audit()->get_action_stats());
    });
}

}  // namespace tovu::cli
