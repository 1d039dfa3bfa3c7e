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

namespace {

// "Examples:" (or "Example:") and the lines below it, indented as the help indents.
std::string examples_footer(const std::string& lines) {
    std::string text = lines.find('\n') == std::string::npos ? "Example:" : "Examples:";
    std::size_t start = 0;
    while (start <= lines.size()) {
        const std::size_t end = std::min(lines.find('\n', start), lines.size());
        text += "\n  " + lines.substr(start, end - start);
        start = end + 1;
    }
    return text;
}

}  // namespace

void add_group_examples(CLI::App& app) {
    static const std::map<std::string, std::string> examples{
        {"auth", "tovu auth status\ntovu auth logout"},
        {"store", "tovu store ready\ntovu store import-legacy"},
        {"projects", "tovu projects add ~/code/demo\ntovu projects list\ntovu projects link 0b5c1b4e-2f61-5d7c-9a3e-4f7e1c2d3a4b ~/work/demo"},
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
    // The commands that take arguments, each with one or two of its common uses.
    static const std::map<std::string, std::string> command_examples{
        {"auth login", "tovu auth login --email kim@example.com"},
        {"projects add", "tovu projects add ~/code/demo"},
        {"projects link", "tovu projects link 0b5c1b4e-2f61-5d7c-9a3e-4f7e1c2d3a4b ~/work/demo"},
        {"conversations new", "tovu conversations new \"Release notes\""},
        {"conversations delete", "tovu conversations delete ID"},
        {"messages add", "tovu messages add ID user \"Hello\"\ntovu messages add ID assistant - < answer.txt"},
        {"messages list", "tovu messages list ID"},
        {"context pack", "tovu context pack \"Explain main.cpp\" --project ~/code/demo --conversation ID"},
        {"workflows define", "tovu workflows define build '{\"steps\": [\"configure\", \"build\"]}'\n"
                             "tovu workflows define nightly '{}' --id w1 --description \"The nightly build\""},
        {"workflows run", "tovu workflows run DEFINITION_ID nightly '{\"nodes\": []}'\n"
                          "tovu workflows run DEFINITION_ID nightly - < graph.json"},
        {"workflows runs", "tovu workflows runs\ntovu workflows runs DEFINITION_ID"},
        {"sync pull", "tovu sync pull\ntovu sync pull --since 120"},
        {"sync retry", "tovu sync retry 42\ntovu sync retry --all"},
        {"sync conflicts", "tovu sync conflicts\ntovu sync conflicts --all"},
        {"sync resolve", "tovu sync resolve CONFLICT_ID --keep remote"},
        {"sync add-event", "tovu sync add-event upsert vault_page PAGE_ID '{\"version\": 2}'\n"
                           "tovu sync add-event delete vault_page PAGE_ID '{}'"},
        {"sync event-id", "tovu sync event-id vault_page PAGE_ID upsert 2"},
        {"devices show", "tovu devices show DEVICE_ID"},
        {"policy check", "tovu policy check read_file --params '{\"path\": \"README.md\"}' --project ~/code/demo\n"
                         "tovu policy check execute_command --params '{\"command\": \"make test\"}'"},
        {"tools run", "tovu tools run read_file --params '{\"path\": \"README.md\"}'\n"
                      "tovu tools run execute_command --params '{\"command\": \"make test\"}' --confirmed"},
        {"modules launch", "tovu modules launch tovu_kerrow --payload '{}'"},
        {"audit list", "tovu audit list --limit 10 --success false\ntovu audit list --tool read_file --since 2027-01-01T00:00:00"},
        {"vault init-project", "tovu vault init-project ~/code/demo"},
        {"vault structure", "tovu vault structure ~/notes --title \"My notes\""},
        {"vault hot", "tovu vault hot \"Summary of today\"\ntovu vault hot - --vault ~/code/demo/.tovu/vault < summary.md"},
        {"vault graph", "tovu vault graph --vault ~/code/demo/.tovu/vault"},
        {"vault links", "tovu vault links --vault ~/code/demo/.tovu/vault"},
        {"vault timeline", "tovu vault timeline --limit 10"},
        {"vault cleanup-hot", "tovu vault cleanup-hot --reset-template"},
        {"vault ingest", "tovu vault ingest ~/Downloads/notes.md --dest inbox/notes.md"},
        {"vault lint", "tovu vault lint ~/notes/wiki/index.md"},
        {"vault fold", "tovu vault fold ~/notes/wiki/index.md --budget 40"},
        {"vault factory-reset", "tovu vault factory-reset --yes"},
        {"vault restore", "tovu vault backups\ntovu vault restore ~/.local/share/TOVU/backup/BACKUP_NAME"},
        {"vault delete-project", "tovu vault delete-project ~/code/demo\ntovu vault delete-project ~/code/demo --all-devices --announce"},
        {"pc context", "tovu pc context --processes"},
        {"pc prompt", "tovu pc prompt --processes"},
    };
    const auto every = [](CLI::App*) { return true; };
    for (CLI::App* group : app.get_subcommands(every)) {
        if (auto it = examples.find(group->get_name()); it != examples.end()) group->footer(examples_footer(it->second));
        for (CLI::App* command : group->get_subcommands(every)) {
            auto it = command_examples.find(group->get_name() + " " + command->get_name());
            // A command that set its own examples keeps them.
            if (it != command_examples.end() && command->get_footer().empty()) command->footer(examples_footer(it->second));
        }
    }
}

}  // namespace tovu::cli
