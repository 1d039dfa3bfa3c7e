// tovu pc hardware | build-description | context [--processes] | prompt [--processes]
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "orvix_module/pc_context.hpp"

namespace tovu::cli {

// None of these commands touches the facade or asks whether the folder is set up, so they work on
// a new configuration folder and leave it as it is.
void add_pc_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("pc", "This machine: hardware profile and working environment");
    group->require_subcommand(1);

    group->add_subcommand("hardware", "Memory, GPU memory, processors, system and the recommended build tier")
        ->callback([&context] { context.print_json(_get_hardware_profile()); });

    group->add_subcommand("build-description", "The recommended build, as shown to the user")->callback([&context] {
        context.print_json(Json{{"text", get_recommended_build_description()}});
    });

    // Each command has its own flag, shared between the option that sets it and the callback that
    // reads it later; it stays false unless --processes is given.
    auto context_processes = std::make_shared<bool>(false);
    auto* pc_context = group->add_subcommand("context", "Folders, user, write access, safe environment, hardware");
    pc_context->add_flag("--processes", *context_processes, "Add up to 30 running process names");
    pc_context->callback([&context, context_processes] {
        context.print_json(collect_pc_context({.include_processes = *context_processes}));
    });

    // Kept apart from the flag of the context command, so setting one does not affect the other.
    auto prompt_processes = std::make_shared<bool>(false);
    auto* prompt = group->add_subcommand("prompt", "A fresh environment snapshot as prompt text");
    prompt->add_flag("--processes", *prompt_processes, "Add up to 15 running process names");
    prompt->callback([&context, prompt_processes] {
        // The snapshot is collected anew for this call, with the same single option as in the
        // context command; what differs is that it is then turned into text and wrapped in an
        // object.
        context.print_json(Json{{"text", format_context_for_prompt(collect_pc_context({.include_processes = *prompt_processes}))}});
    });
}

}  // namespace tovu::cli
