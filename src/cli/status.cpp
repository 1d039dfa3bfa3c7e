// tovu status: what the facade sees of the configuration folder.
#include "cli/cli_support.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

GroupRegistrar reg(10, [](CLI::App& app) {
    auto* cmd = app.add_subcommand("status", "Show the configuration folder, the database and the service addresses");
    cmd->callback([] {
        TOVUClientSDK& sdk = get_sdk();
        Json missing = Json::array();
        for (const auto& name : sdk.store->missing_tables()) missing.push_back(name);
        print_json(Json{{"config_dir", path_text(sdk.config_dir)},
                        {"db_path", path_text(sdk.store->db_path())},
                        {"server_url", sdk.get_server_url()},
                        {"local_bridge_url", sdk.get_local_bridge_url()},
                        {"missing_tables", missing}});
    });
});

}  // namespace
}  // namespace tovu::cli
