// tovu status: what the facade sees of the configuration folder. On a folder that is not set up
// yet it says so and creates nothing: no database, no backup, no sdk_config.json.
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/device_id.hpp"
#include "tovu_client_sdk/common/env.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/store/migrate.hpp"

namespace tovu::cli {

void add_status_commands(CLI::App& app, CommandContext& context) {
    auto* cmd = app.add_subcommand("status", "Show the configuration folder, the database and the service addresses");
    cmd->footer("Examples:\n  tovu status\n  tovu --config-dir /tmp/profile status");
    cmd->callback([&context] {
        Json status;
        const bool set_up = context.set_up();
        if (set_up) {
            TOVUClientSDK& sdk = context.sdk();
            Json missing = Json::array();
            for (const auto& name : sdk.store->missing_tables()) missing.push_back(name);
            status = Json{{"config_dir", path_text(sdk.config_dir)},
                          {"db_path", path_text(sdk.store->db_path())},
                          {"server_url", sdk.get_server_url()},
                          {"local_bridge_url", sdk.get_local_bridge_url()},
                          {"missing_tables", missing}};
        } else {
            const fs::path folder = context.config_dir();
            const ServiceAddresses addresses = service_addresses(read_sdk_config(folder));
            Json missing = Json::array();
            for (const auto& name : migration_tables()) missing.push_back(name);
            status = Json{{"config_dir", path_text(folder)},
                          {"db_path", path_text(shared_db_path(folder))},
                          {"server_url", addresses.server_url},
                          {"local_bridge_url", addresses.local_bridge_url},
                          {"missing_tables", missing}};
        }
        status["set_up"] = set_up;
        if (const auto& earlier = context.earlier_profile()) status["earlier_profile"] = path_text(*earlier);
        // Read without writing: a folder that is not set up has no id yet (null).
        const DeviceIdentity device = read_device_identity(context.config_dir());
        status["device_id"] = device.source.empty() ? Json(nullptr) : Json(device.id);
        status["device_id_source"] = device.source.empty() ? Json(nullptr) : Json(device.source);
        context.print_json(status);
    });
}

}  // namespace tovu::cli
