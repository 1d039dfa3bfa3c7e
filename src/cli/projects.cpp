// tovu projects add PATH | list | link PROJECT_ID PATH
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

namespace {

// The folder a command names, made absolute: stored as typed, a relative path would name another
// folder for every later reader.
fs::path project_folder(const std::string& path) {
    if (path.empty()) throw UsageError("PATH must not be empty");
    const fs::path folder = path_argument(path);
    std::error_code ec;
    const fs::file_status kind = fs::status(folder, ec);
    if (!fs::exists(kind)) throw Error("no folder " + path_text(folder));
    if (!fs::is_directory(kind)) throw Error(path_text(folder) + " is not a folder");
    return folder;
}

}  // namespace

void add_projects_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("projects", "Registered project folders");
    group->require_subcommand(1);

    auto* add = group->add_subcommand("add", "Register a project folder");
    auto path = std::make_shared<std::string>();
    add->add_option("PATH", *path, "Project folder")->required();
    add->callback([&context, path] {
        context.print_json(context.sdk().projects->register_project(path_text(project_folder(*path))));
    });

    auto* link = group->add_subcommand("link", "Say where a project registered on another device lives on this one");
    auto project_id = std::make_shared<std::string>();
    auto link_path = std::make_shared<std::string>();
    link->add_option("PROJECT_ID", *project_id, "The project's id, as projects list shows it")->required();
    link->add_option("PATH", *link_path, "Its folder on this device")->required();
    link->callback([&context, project_id, link_path] {
        if (project_id->empty()) throw UsageError("PROJECT_ID must not be empty");
        const fs::path folder = project_folder(*link_path);
        context.require_set_up("no project " + *project_id + " is known from another device");
        // Its notes from other devices arrive in the vault set up there at the next sync.
        Json linked = context.sdk().link_project(*project_id, path_text(folder));
        context.print_json(linked);
    });

    group->add_subcommand("list", "List registered projects, most recently updated first")->callback([&context] {
        if (context.print_empty_unless_set_up(Json::array())) return;
        auto& projects = *context.sdk().projects;
        context.print_json_stream([&](JsonStreamWriter& out) { projects.write_projects(out); });
    });
}

}  // namespace tovu::cli
