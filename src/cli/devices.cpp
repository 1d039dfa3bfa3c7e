// tovu devices: the device sync map's table and details, read as the window's dialog reads them.
#include <memory>

#include "cli/cli_support.hpp"
#include "clients/tovu_workspace/device_map_model.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

GroupRegistrar reg(52, [](CLI::App& app) {
    auto* group = app.add_subcommand("devices", "Devices known to the shared database, with their projects");
    group->callback([group] {
        if (!group->get_subcommands().empty()) return;
        TOVUClientSDK& sdk = get_sdk();
        Json rows = Json::array();
        for (const auto& row : read_device_rows(*sdk.store, sdk.store->get_or_create_device_id())) {
            rows.push_back(device_row_json(row));
        }
        print_json(rows);
    });

    auto* show = group->add_subcommand("show", "Show a device's projects as the details box does");
    auto device = std::make_shared<std::string>();
    show->add_option("DEVICE_ID", *device, "The device id")->required();
    show->callback([device] { print_json(Json{{"text", device_details_text(*get_sdk().store, *device)}}); });
});

}  // namespace
}  // namespace tovu::cli
