#pragma once
// The command groups of `tovu`, in the order of the help text. Each group file defines its add_*
// function; commands capture the run's context by reference and store their arguments per run.
#include <CLI/CLI.hpp>

#include <string_view>
#include <vector>

#include "cli/cli_support.hpp"

namespace tovu::cli {

using GroupSetup = void (*)(CLI::App& app, CommandContext& context);

void add_status_commands(CLI::App& app, CommandContext& context);
void add_auth_commands(CLI::App& app, CommandContext& context);
void add_store_commands(CLI::App& app, CommandContext& context);
void add_projects_commands(CLI::App& app, CommandContext& context);
void add_ask_command(CLI::App& app, CommandContext& context);
void add_conversations_commands(CLI::App& app, CommandContext& context);
void add_messages_commands(CLI::App& app, CommandContext& context);
void add_context_commands(CLI::App& app, CommandContext& context);
void add_workflows_commands(CLI::App& app, CommandContext& context);
void add_sync_commands(CLI::App& app, CommandContext& context);
void add_devices_commands(CLI::App& app, CommandContext& context);
void add_policy_commands(CLI::App& app, CommandContext& context);
void add_tools_commands(CLI::App& app, CommandContext& context);
void add_modules_commands(CLI::App& app, CommandContext& context);
void add_audit_commands(CLI::App& app, CommandContext& context);
void add_scan_commands(CLI::App& app, CommandContext& context);
void add_vault_commands(CLI::App& app, CommandContext& context);
void add_search_command(CLI::App& app, CommandContext& context);
void add_pc_commands(CLI::App& app, CommandContext& context);

// Every group, in the order of the help text.
const std::vector<GroupSetup>& command_groups();

// The groups that add the top-level command `name`, in the same order; empty when none does.
// Building the whole table takes a good part of a short command's start, so a run that names its
// command sets up only that command's group.
std::vector<GroupSetup> groups_adding(std::string_view name);

// A few examples per group and per command that takes arguments, shown at the end of
// `tovu GROUP --help` and `tovu GROUP COMMAND --help`.
void add_group_examples(CLI::App& app);

}  // namespace tovu::cli
