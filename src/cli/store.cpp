// tovu store: making the shared database ready and the one-time import of the previous release.
// Works on the default configuration folder without building the whole facade, so that it also
// helps when the facade cannot start.
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"

namespace tovu::cli {

void add_store_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("store", "The shared database");
    group->require_subcommand(1);

    auto* ready = group->add_subcommand("ready", "Migrate the shared database and import the previous release's data once");
    ready->callback([&context] { context.print_result(ensure_shared_store_ready(context.config_dir())); });

    auto* import = group->add_subcommand("import-legacy", "Import the previous release's data unless already done");
    import->callback([&context] { context.print_result(import_legacy_if_needed(context.config_dir())); });
}

}  // namespace tovu::cli
