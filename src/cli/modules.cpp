// tovu modules list | launch MODULE_ID [--payload JSON]
#include "cli/cli_support.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

GroupRegistrar reg(64, [](CLI::App& app) {
    auto* group = app.add_subcommand("modules", "Modules of the product family, through the local bridge");
    group->require_subcommand(1);

    group->add_subcommand("list", "Show the module catalogue ({} when the bridge does not answer)")->callback([] {
        print_json(get_sdk().modules->list_modules());
    });

    auto* launch = group->add_subcommand("launch", "Launch a module");
    static std::string module_id;
    static std::string payload = "{}";
    launch->add_option("MODULE_ID", module_id, "Module id, e.g. tovu_kerrow")->required();
    launch->add_option("--payload", payload, "Payload (a JSON object)");
    launch->callback([] {
        Json value = parse_json_argument(payload, "--payload");
        print_result(get_sdk().modules->launch_module(module_id, value));
    });
});

}  // namespace
}  // namespace tovu::cli
