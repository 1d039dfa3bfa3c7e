// tovu projects add PATH | list
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

void add_projects_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("projects", "Registered project folders");
    group->require_subcommand(1);

    auto* add = group->add_subcommand("add", "Register a project folder");
    auto path = std::make_shared<std::string>();
    add->add_option("PATH", *path, "Project folder")->required();
    add->callback([&context, path] {
        if (path->empty()) throw UsageError("PATH must not be empty");
        // Stored as typed, a relative path would name another folder for every later reader.
        const fs::path folder = path_argument(*path);
        std::error_code ec;
        const fs::file_status kind = fs::status(folder, ec);
        if (!fs::exists(kind)) throw Error("no folder " + path_text(folder));
        if (!fs::is_directory(kind)) throw Error(path_text(folder) + " is not a folder");
        context.print_json(context.sdk().projects->register_project(path_text(folder)));
    });

    group->add_subcommand("list", "List registered projects, most recently updated first")->callback([&context] {
        if (context.print_empty_unless_set_up(Json::array())) return;
        auto& projects = *context.sdk().projects;
        context.print_json_stream([&](JsonStreamWriter& out) { projects.write_projects(out); });
    });
}

}  // namespace tovu::cli
