#include "cli/command_table.hpp"

#include <map>
#include <string>

namespace tovu::cli {

namespace {

// Each group with the top-level commands it adds (a test holds the names to what each adds).
struct GroupEntry {
    GroupSetup setup;
    std::vector<std::string_view> commands;
};

const std::vector<GroupEntry>& group_table() {
    static const std::vector<GroupEntry> table{
        {add_status_commands, {"status"}},
        {add_auth_commands, {"auth"}},
        {add_store_commands, {"store"}},
        {add_projects_commands, {"projects"}},
        {add_ask_command, {"ask"}},
        {add_conversations_commands, {"conversations"}},
        {add_messages_commands, {"messages"}},
        {add_context_commands, {"context"}},
        {add_workflows_commands, {"workflows"}},
        {add_sync_commands, {"sync"}},
        {add_devices_commands, {"devices"}},
        {add_policy_commands, {"policy"}},
        {add_tools_commands, {"tools"}},
        {add_modules_commands, {"modules"}},
        {add_audit_commands, {"audit"}},
        {add_scan_commands, {"scan", "tree"}},
        {add_vault_commands, {"vault"}},
        {add_search_command, {"search"}},
        {add_pc_commands, {"pc"}},
    };
    return table;
}

}  // namespace

const std::vector<GroupSetup>& command_groups() {
    static const std::vector<GroupSetup> groups = [] {
        std::vector<GroupSetup> all;
        for (const GroupEntry& entry : group_table()) all.push_back(entry.setup);
        return all;
    }();
    return groups;
}

std::vector<GroupSetup> groups_adding(std::string_view name) {
    std::vector<GroupSetup> found;
    for (const GroupEntry& entry : group_table()) {
        for (std::string_view command : entry.commands) {
            if (command == name) found.push_back(entry.setup);
        }
    }
    return found;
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
