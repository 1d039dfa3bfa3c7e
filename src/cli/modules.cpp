// tovu modules list | launch MODULE_ID [--payload JSON]
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

// The module calls go to the bridge alone and need no store: a folder that is not set up stays
// as it is.
ModuleManager bridge_modules(CommandContext& context) {
    const ServiceAddresses addresses = context.addresses();
    return ModuleManager(context.config_dir(), context.reading_auth(), addresses.local_bridge_url,
                         {.allow_remote = addresses.allow_remote_bridge});
}

}  // namespace

void add_modules_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("modules", "Modules of the product family, through the local bridge");
    group->require_subcommand(1);

    group->add_subcommand("list", "Show the module catalogue (exit 1 when the local bridge does not answer)")->callback([&context] {
        require_bridge(context);  // first, as for tools list: the message states the limit that applied
        Json modules = bridge_modules(context).list_modules();
        context.print_json(modules);
    });

    auto* launch = group->add_subcommand("launch", "Launch a module");
    struct LaunchArgs {
        std::string module_id;
        std::string payload = "{}";
    };
    auto args = std::make_shared<LaunchArgs>();
    launch->add_option("MODULE_ID", args->module_id, "Module id, e.g. tovu_kerrow")->required();
    launch->add_option("--payload", args->payload, "Payload (a JSON object)");
    launch->callback([&context, args] {
        Json value = parse_json_argument(context, args->payload, "--payload");
        context.print_result(bridge_modules(context).launch_module(args->module_id, value));
    });
}

}  // namespace tovu::cli
