#include "cli/command_table.hpp"

#include <map>
#include <string>

namespace tovu::cli {

const std::vector<GroupSetup>& command_groups() {
    static const std::vector<GroupSetup> groups{
        add_status_commands,   add_auth_commands,      add_store_commands,    add_projects_commands,
        add_ask_command,       add_conversations_commands, add_messages_commands, add_context_commands,
        add_workflows_commands, add_sync_commands,     add_devices_commands,  add_policy_commands,
        add_tools_commands,    add_modules_commands,   add_audit_commands,    add_scan_commands,
        add_vault_commands,    add_search_command,    add_pc_commands,
    };
    return groups;
}

void add_group_examples(CLI::App& app) {
    static const std::map<std::string, std::string> examples{
        {"auth", "tovu auth status\ntovu auth logout"},
        {"store", "tovu store ready\ntovu store import-legacy"},
        {"projects", "tovu projects add ~/code/demo\ntovu projects list"},
        {"conversations", "tovu conversations new \"Release notes\"\ntovu conversations list\ntovu conversations rename ID \"Release plan\"\ntovu conversations delete ID"},
        {"messages", "tovu messages add ID user \"Hello\"\ntovu messages list ID"},
        {"context", "tovu context pack \"Explain main.cpp\" --project ~/code/demo --conversation ID"},
        {"workflows", "tovu workflows define build '{\"steps\": [\"configure\", \"build\"]}'\n"
                      "echo '{\"nodes\": []}' | tovu workflows run DEFINITION_ID nightly -\ntovu workflows runs"},
        {"sync", "tovu sync status\ntovu sync now\ntovu sync conflicts\ntovu sync resolve CONFLICT_ID --keep both\n"
                 "tovu sync add-event upsert vault_page PAGE_ID '{\"version\": 2}'"},
        {"devices", "tovu devices\ntovu devices show DEVICE_ID"},
        {"policy", "tovu policy show\ntovu policy check read_file --params '{\"path\": \"README.md\"}' --project ~/code/demo"},
        {"tools", "tovu tools list\ntovu tools run read_file --params '{\"path\": \"README.md\"}'"},
        {"modules", "tovu modules list\ntovu modules launch tovu_kerrow --payload '{}'"},
        {"audit", "tovu audit list --limit 10 --success false\ntovu audit stats"},
        {"scan", "tovu scan ~/code/demo\ntovu scan ~/code/demo --local --max-files 20"},
        {"tree", "tovu tree ~/code/demo --depth 2"},
        {"vault", "tovu vault init-global\ntovu vault hot \"Summary of today\"\ntovu vault graph\n"
                  "tovu vault delete-project ~/code/demo"},
        {"pc", "tovu pc hardware\ntovu pc prompt --processes"},
    };
    for (CLI::App* group : app.get_subcommands([](CLI::App*) { return true; })) {
        auto it = examples.find(group->get_name());
        if (it == examples.end()) continue;
        std::string text = "Examples:";
        std::size_t start = 0;
        const std::string& lines = it->second;
        while (start <= lines.size()) {
            const std::size_t end = std::min(lines.find('\n', start), lines.size());
            text += "\n  " + lines.substr(start, end - start);
            start = end + 1;
        }
        group->footer(text);
    }
}

}  // namespace tovu::cli
