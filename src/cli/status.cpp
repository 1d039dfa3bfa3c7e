// tovu status: what the facade sees of the configuration folder.
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

void add_status_commands(CLI::App& app, CommandContext& context) {
    auto* cmd = app.add_subcommand("status", "Show the configuration folder, the database and the service addresses");
    cmd->callback([&context] {
        TOVUClientSDK& sdk = context.sdk();
        Json missing = Json::array();
        for (const auto& name : sdk.store->missing_tables()) missing.push_back(name);
        context.print_json(Json{{"config_dir", path_text(sdk.config_dir)},
                        {"db_path", path_text(sdk.store->db_path())},
                        {"server_url", sdk.get_server_url()},
                        {"local_bridge_url", sdk.get_local_bridge_url()},
                        {"missing_tables", missing}});
    });
}

}  // namespace tovu::cli
