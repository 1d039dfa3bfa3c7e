// tovu policy show | check TOOL [--params JSON] [--project PATH]
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

void add_policy_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("policy", "The execution policy of tool requests");
    group->require_subcommand(1);

    group->add_subcommand("show", "Show the policy as loaded from execution_policy.json")->callback([&context] {
        context.sdk();
        auto policy = get_policy_manager();
        policy->reload();
        context.print_json(Json{{"mode", std::string(mode_value(policy->mode))},
                        {"permissions", policy->permissions},
                        {"allowed_roots", policy->allowed_roots},
                        {"blocked_commands", policy->blocked_commands}});
    });

    auto* check = group->add_subcommand("check", "Judge one tool request without running it");
    struct CheckArgs {
        std::string tool;
        std::string params = "{}";
        std::string project;
    };
    auto args = std::make_shared<CheckArgs>();
    check->add_option("TOOL", args->tool, "Tool name")->required();
    check->add_option("--params", args->params, "Parameters (a JSON object)");
    check->add_option("--project", args->project, "Project folder for the containment rule");
    check->callback([&context, args] {
        const auto& [tool, params, project] = *args;
        Json parameters = parse_json_argument(params, "--params");
        context.sdk();
        auto policy = get_policy_manager();
        policy->reload();
        auto [allowed, reason] =
            policy->check_tool_allowed(tool, parameters, project.empty() ? std::nullopt : std::optional(project));
        context.print_json(Json{{"allowed", allowed},
                        {"reason", reason},
                        {"requires_confirmation", policy->requires_confirmation(tool, parameters)}});
    });
}

}  // namespace tovu::cli
