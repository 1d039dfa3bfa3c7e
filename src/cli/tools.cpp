// tovu tools run TOOL [--params JSON] [--confirmed] [--conversation-id ID] [--project-id ID]
//                     [--module-id ID] | list
#include "cli/cli_support.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
    return option->count() > 0 ? std::optional(value) : std::nullopt;
}

GroupRegistrar reg(62, [](CLI::App& app) {
    auto* group = app.add_subcommand("tools", "Tool requests through the local bridge");
    group->require_subcommand(1);

    auto* run = group->add_subcommand("run", "Run one tool request as the assistant would (policy, bridge, records)");
    static std::string tool;
    static std::string params = "{}";
    static bool confirmed = false;
    static std::string conversation_id;
    static std::string project_id;
    static std::string module_id;
    run->add_option("TOOL", tool, "Tool name")->required();
    run->add_option("--params", params, "Parameters (a JSON object)");
    run->add_flag("--confirmed", confirmed, "The user confirmed the request");
    static CLI::Option* conversation_opt = run->add_option("--conversation-id", conversation_id, "Conversation id");
    static CLI::Option* project_opt = run->add_option("--project-id", project_id, "Project id");
    static CLI::Option* module_opt = run->add_option("--module-id", module_id, "Requesting module id");
    run->callback([] {
        Json parameters = parse_json_argument(params, "--params");
        print_result(get_sdk().tools->run_tool(tool, parameters,
                                               {.conversation_id = given(conversation_opt, conversation_id),
                                                .project_id = given(project_opt, project_id),
                                                .module_id = given(module_opt, module_id),
                                                .confirmed = confirmed}));
    });

    group->add_subcommand("list", "List the tools the local bridge offers")->callback([] {
        print_json(get_sdk().tools->list_tools());
    });
});

}  // namespace
}  // namespace tovu::cli
