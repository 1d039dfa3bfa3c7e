// tovu devices: the device sync map's table and details, read as the window's dialog reads them.
#include <memory>

#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "clients/tovu_workspace/device_map_model.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

// Gives the devices command two forms: on its own it prints a JSON array with one entry per device
// row, and with show it prints one device's details as text. The group does not require a
// subcommand, which is what makes the bare form possible. Both read through sdk.store, and only
// once the folder is set up.
void add_devices_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("devices", "Devices known to the shared database, with their projects");
    group->callback([&context, group] {
        // CLI11 runs a parent's callback as well when its subcommand was parsed; without this
        // return, devices show would print the table too.
        if (!group->get_subcommands().empty()) return;
        if (context.print_empty_unless_set_up(Json::array())) return;
        TOVUClientSDK& sdk = context.sdk();
        Json rows = Json::array();
        for (const auto& row : read_device_rows(*sdk.store, sdk.store->get_or_create_device_id())) {
            rows.push_back(device_row_json(row));
        }
        context.print_json(rows);
    });

    auto* show = group->add_subcommand("show", "Show a device's projects as the details box does");
    auto device = std::make_shared<std::string>();
    show->add_option("DEVICE_ID", *device, "The device id")->required();
    show->callback([&context, device] {
        bool known = false;
        if (context.set_up()) {
            TOVUClientSDK& sdk = context.sdk();
            // This device's own id counts as known even when it has no projects; another id needs
            // project rows.
            known = *device == sdk.store->get_or_create_device_id() || sdk.store->has_device_projects(*device);
        }
        if (!known) throw Error("no device with the id " + *device + " in the shared database");
        context.print_json(Json{{"text", device_details_text(*context.sdk().store, *device)}});
    });
}

}  // namespace tovu::cli
