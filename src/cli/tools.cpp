// tovu tools run TOOL [--params JSON] [--confirmed] [--conversation-id ID] [--project-id ID]
//                     [--module-id ID] | list
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

// Tells an option that was not given from one given with an empty value: the count is zero only
// for the former, so --project-id "" still reaches the tool runner as an empty string, not as an
// absent id.
std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
    return option->count() > 0 ? std::optional(value) : std::nullopt;
}

}  // namespace

void add_tools_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("tools", "Tool requests through the local bridge");
    group->require_subcommand(1);

    auto* run = group->add_subcommand("run", "Run one tool request as the assistant would (policy, bridge, records)");
    struct RunArgs {
        std::string tool;
        std::string params = "{}";
        bool confirmed = false;
        std::string conversation_id;
        std::string project_id;
        std::string module_id;
    };
    // The parser writes into these fields after this function has returned, so they live on the
    // heap; the copy of the pointer in the callback keeps them alive. Fields of a local object
    // would dangle by then.
    auto args = std::make_shared<RunArgs>();
    run->add_option("TOOL", args->tool, "Tool name")->required();
    run->add_option("--params", args->params, "Parameters (a JSON object)");
    run->add_flag("--confirmed", args->confirmed, "The user confirmed the request");
    CLI::Option* conversation_opt = run->add_option("--conversation-id", args->conversation_id, "Conversation id");
    CLI::Option* project_opt = run->add_option("--project-id", args->project_id, "Project id");
    CLI::Option* module_opt = run->add_option("--module-id", args->module_id, "Requesting module id");
    // The context is held by reference and so has to outlive the parsing of the command line.
    run->callback([&context, args, conversation_opt, project_opt, module_opt] {
        // The parameters are parsed before the SDK is asked for, so malformed JSON ends the
        // command before any tool is run.
        Json parameters = parse_json_argument(context, args->params, "--params");
        context.print_result(context.sdk().tools->run_tool(args->tool, parameters,
                                                           {.conversation_id = given(conversation_opt, args->conversation_id),
                                                            .project_id = given(project_opt, args->project_id),
                                                            .module_id = given(module_opt, args->module_id),
                                                            .confirmed = args->confirmed}));
    });

    group->add_subcommand("list", "List the tools the local bridge offers")->callback([&context] {
        // Listing talks to the bridge directly and does not go through context.sdk(), unlike run.
        const ServiceAddresses addresses = context.addresses();
        BridgeClient bridge(addresses.local_bridge_url, context.reading_auth(), {.allow_remote = addresses.allow_remote_bridge});
        // The health check first: a bridge that does not answer ends the command within the check's
        // own limit, which is the one its message states, rather than after the list's too.
        require_bridge(context);
        Json tools = list_bridge_tools(bridge);
        context.print_json(tools);
    });
}

}  // namespace tovu::cli
