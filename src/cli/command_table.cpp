#include "cli/command_table.hpp"

namespace tovu::cli {

const std::vector<GroupSetup>& command_groups() {
    static const std::vector<GroupSetup> groups{
        add_status_commands,   add_auth_commands,      add_store_commands,    add_projects_commands,
        add_ask_command,       add_conversations_commands, add_messages_commands, add_context_commands,
        add_workflows_commands, add_sync_commands,     add_devices_commands,  add_policy_commands,
        add_tools_commands,    add_modules_commands,   add_audit_commands,    add_scan_commands,
        add_vault_commands,    add_pc_commands,
    };
    return groups;
}

}  // namespace tovu::cli
