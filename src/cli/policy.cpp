// tovu policy show | check TOOL [--params JSON] [--project PATH]
#include "cli/cli_support.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

GroupRegistrar reg(60, [](CLI::App& app) {
    auto* group = app.add_subcommand("policy", "The execution policy of tool requests");
    group->require_subcommand(1);

    group->add_subcommand("show", "Show the policy as loaded from execution_policy.json")->callback([] {
        get_sdk();
        auto policy = get_policy_manager();
        policy->reload();
        print_json(Json{{"mode", std::string(mode_value(policy->mode))},
                        {"permissions", policy->permissions},
                        {"allowed_roots", policy->allowed_roots},
                        {"blocked_commands", policy->blocked_commands}});
    });

    auto* check = group->add_subcommand("check", "Judge one tool request without running it");
    static std::string tool;
    static std::string params = "{}";
    static std::string project;
    check->add_option("TOOL", tool, "Tool name")->required();
    check->add_option("--params", params, "Parameters (a JSON object)");
    check->add_option("--project", project, "Project folder for the containment rule");
    check->callback([] {
        Json parameters = parse_json_argument(params, "--params");
        get_sdk();
        auto policy = get_policy_manager();
        policy->reload();
        auto [allowed, reason] =
            policy->check_tool_allowed(tool, parameters, project.empty() ? std::nullopt : std::optional(project));
        print_json(Json{{"allowed", allowed},
                        {"reason", reason},
                        {"requires_confirmation", policy->requires_confirmation(tool, parameters)}});
    });
});

}  // namespace
}  // namespace tovu::cli
