// tovu policy show | check TOOL [--params JSON] [--project PATH]
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include <algorithm>

#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/protected_paths.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/tools.hpp"

namespace tovu::cli {

// Shows the execution policy and judges a single tool request against it, without running the
// tool. Both commands fetch the policy manager and reload it before reading anything, so the
// answer follows the policy as it stands now. The check command also builds a bridge client from
// the configured addresses, hands it to judge_tool_request with the policy, and turns the verdict
// into JSON.
void add_policy_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("policy", "The execution policy of tool requests");
    group->require_subcommand(1);

    group->add_subcommand("show", "Show the policy as loaded from execution_policy.json")->callback([&context] {
        auto policy = get_policy_manager();
        policy->reload();
        // This is a reference into the manager, so it is taken after reload() and used while
        // policy is still held.
        const PolicySettings& settings = policy->settings();
        // A policy file that names its own list keeps it: say which of this release's defaults
        // it therefore goes without.
        Json missing = Json::array();
        // Entries are compared as they are written. With defaults A and B and a file that names B
        // and C, missing becomes [A]; C is no default and is not mentioned here.
        for (const auto& entry : default_protected_paths()) {
            if (std::find(settings.protected_paths.begin(), settings.protected_paths.end(), entry) ==
                settings.protected_paths.end()) {
                missing.push_back(entry);
            }
        }
        context.print_json(Json{{"mode", std::string(mode_value(settings.mode))},
                        {"permissions", settings.permissions},
                        {"allowed_roots", settings.allowed_roots},
                        {"blocked_commands", settings.blocked_commands},
                        {"protected_paths", settings.protected_paths},
                        {"protected_paths_from", settings.protected_paths_from_file ? "policy file" : "defaults"},
                        {"default_protected_paths_not_applied", missing}});
    });

    auto* check = group->add_subcommand("check", "Judge one tool request without running it");
    // The defaults stand for omitted options: params parses as an empty object, and an empty
    // project means that none was given.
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
        Json parameters = parse_json_argument(context, params, "--params");
        auto policy = get_policy_manager();
        policy->reload();
        // Without --project the judgement gets nullopt, not an empty path, so "no project" stays
        // distinct from a folder.
        std::optional<std::string> project_path =
            project.empty() ? std::nullopt : std::optional(path_text(path_argument(project)));
        // The judgement a tool run makes, with the same bridge to ask for the folder it acts on.
        const ServiceAddresses addresses = context.addresses();
        BridgeClient bridge(addresses.local_bridge_url, context.reading_auth(), {.allow_remote = addresses.allow_remote_bridge});
        ToolJudgement judged = judge_tool_request(*policy, bridge, context.config_dir(), tool, parameters, project_path);
        // The verdict is a reference into judged, which therefore has to stay alive until the JSON
        // is built.
        const PolicyVerdict& verdict = judged.judgement.verdict;
        // A held request counts as allowed but always requires confirmation. For other verdicts,
        // refused ones included, requires_confirmation is whatever the policy says about the tool
        // and its parameters. The reason is filled only on a refusal and is otherwise an empty
        // string.
        context.print_json(Json{{"allowed", verdict.kind != VerdictKind::refused},
                        {"reason", verdict.kind == VerdictKind::refused ? verdict.reason : std::string()},
                        {"requires_confirmation",
                         verdict.kind == VerdictKind::held || policy->requires_confirmation(tool, parameters)},
                        {"decision", decision_json(verdict, judged.mode, false, false)}});
    });
}

}  // namespace tovu::cli
