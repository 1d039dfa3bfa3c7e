// tovu projects add PATH | list
#include "cli/cli_support.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

GroupRegistrar reg(20, [](CLI::App& app) {
    auto* group = app.add_subcommand("projects", "Registered project folders");
    group->require_subcommand(1);

    auto* add = group->add_subcommand("add", "Register a project folder");
    static std::string path;
    add->add_option("PATH", path, "Project folder")->required();
    add->callback([] { print_json(get_sdk().projects->register_project(path)); });

    group->add_subcommand("list", "List registered projects, most recently updated first")->callback([] {
        print_json(get_sdk().projects->list_projects());
    });
});

}  // namespace
}  // namespace tovu::cli
