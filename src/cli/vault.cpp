// tovu vault: vault folders, pages, the graph and timeline, and the cleanup operations with backups.
#include <memory>
#include <optional>

#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/vault/cleanup.hpp"
#include "tovu_client_sdk/vault/markdown_lint.hpp"

namespace tovu::cli {
namespace {

// One set of fields serves the commands below; each command makes its own instance and binds only
// what it needs. The meaning of number and flag depends on the command: number is the limit of
// timeline and the line budget of fold, while flag stands for --reset-template, --all-devices or
// --yes.
struct VaultArgs {
    std::optional<std::string> vault;  // absent: the global vault of the configuration folder
    std::string path;
    std::string text;
    std::string dest;
    std::string title = "TOVU Vault";
    std::int64_t number = 0;
    bool flag = false;
    bool announce = false;
};

// The parser's required() only asks that an argument is present, so an empty one such as "" has to
// be refused here, as a usage error.
void require_text(const std::string& value, const std::string& what) {
    if (value.empty()) throw UsageError(what + " must not be empty");
}

// Zero passes: only values below it are refused.
void require_non_negative(std::int64_t value, const std::string& what) {
    if (value < 0) throw UsageError(what + " must not be negative");
}

// Adds --vault to a command; the folder is checked when the command runs.
void add_vault_option(CLI::App* cmd, const std::shared_ptr<VaultArgs>& args) {
    cmd->add_option("--vault", args->vault, "Vault folder (default: the global vault)");
}

// An absent --vault passes, since it stands for the global vault; one that is given but empty is
// an error and does not fall back to the global vault.
void check_vault(const VaultArgs& args) {
    if (args.vault) require_text(*args.vault, "--vault");
}

// For the commands that change a vault, which hold the facade already and ask it for the global
// path. It does not check the option itself, so callers run check_vault first.
fs::path vault_folder(const VaultArgs& args, TOVUClientSDK& sdk) {
    return args.vault ? path_argument(*args.vault) : sdk.vault->global_vault_path();
}

// The vault that a command which only reads looks at, without the facade (which would set the
// folder up): a folder that is not there is an error rather than an empty vault.
fs::path vault_to_read(const VaultArgs& args, CommandContext& context) {
    // Checked here, so the reading commands need no call of their own.
    check_vault(args);
    const fs::path folder = args.vault ? path_argument(*args.vault) : context.config_dir() / "vault" / "global";
    std::error_code ec;
    // The overload with an error code does not throw: a path that cannot be examined counts as not
    // there and gets the same message as a missing one.
    if (!fs::is_directory(folder, ec)) {
        // The hint is added only for the global vault, because init-global would not create a
        // folder named with --vault.
        throw Error("no vault folder " + path_text(folder) + (args.vault ? "" : " (tovu vault init-global creates it)"));
    }
    return folder;
}

// The window's cleanup manager: the facade's store, no sync engine, the user "local".
std::shared_ptr<VaultCleanupManager> window_cleanup_manager(TOVUClientSDK& sdk) {
    return std::make_shared<VaultCleanupManager>(VaultCleanupOptions{.store = sdk.store, .user_id = "local"});
}

// Both init commands take the facade from sdk_with_vault_changes, while structure, which registers
// nothing, takes the plain one.
void add_init_commands(CLI::App* group, CommandContext& context) {
    group->add_subcommand("init-global", "Create and register the global vault")->callback([&context] {
        context.print_result(context.sdk_with_vault_changes().vault->init_global());
    });

    auto* project = group->add_subcommand("init-project", "Create and register a project's vault");
    // The parser keeps references to these fields and fills them after this function has returned.
    // The callback's copy of the pointer is what keeps them alive, and every command below that
    // takes arguments relies on the same arrangement.
    auto project_args = std::make_shared<VaultArgs>();
    project->add_option("PATH", project_args->path, "Project folder")->required();
    project->callback([&context, project_args] {
        require_text(project_args->path, "PATH");
        context.print_result(context.sdk_with_vault_changes().vault->init_project(path_text(path_argument(project_args->path))));
    });

    auto* structure = group->add_subcommand("structure", "Create the starter tree in a folder (no registration)");
    auto structure_args = std::make_shared<VaultArgs>();
    structure->add_option("DIR", structure_args->path, "Vault folder")->required();
    structure->add_option("--title", structure_args->title, "Title of wiki/index.md");
    structure->callback([&context, structure_args] {
        require_text(structure_args->path, "DIR");
        context.print_result(context.sdk().vault->ensure_vault_structure(path_argument(structure_args->path), structure_args->title));
    });
}

// Three kinds of command meet here. hot, cleanup-hot and ingest change a vault and go through the
// facade; graph, links and timeline resolve their folder with vault_to_read and call VaultManager
// without an instance; lint and fold work on a single file and know no vault.
void add_page_commands(CLI::App* group, CommandContext& context) {
    auto* hot = group->add_subcommand("hot", "Write the summary into the hot cache page");
    auto hot_args = std::make_shared<VaultArgs>();
    hot->add_option("SUMMARY", hot_args->text, "Summary text; - reads it from standard input")->required();
    add_vault_option(hot, hot_args);
    hot->callback([&context, hot_args] {
        // The option is checked before the summary is read, so a bad --vault fails at once and
        // does not first wait for standard input.
        check_vault(*hot_args);
        const std::string summary = text_argument(context, hot_args->text);
        // Taken only once the summary has been read, so a failure to read it ends the command
        // before the facade is asked for. The same reference then serves to find the folder and to
        // write the page.
        TOVUClientSDK& sdk = context.sdk_with_vault_changes();
        context.print_result(sdk.vault->update_hot(vault_folder(*hot_args, sdk), summary));
    });

    auto* graph = group->add_subcommand("graph", "Show the wiki-link graph");
    auto graph_args = std::make_shared<VaultArgs>();
    add_vault_option(graph, graph_args);
    graph->callback([&context, graph_args] {
        // Resolved before the stream is started, so a missing folder is reported as an error and
        // not in the middle of a JSON document.
        const fs::path folder = vault_to_read(*graph_args, context);
        context.print_json_stream([&](JsonStreamWriter& out) { VaultManager::write_wiki_graph(folder, out); });
    });

    auto* links = group->add_subcommand("links", "Show the notes joined by their links, targets matched to notes");
    auto links_args = std::make_shared<VaultArgs>();
    add_vault_option(links, links_args);
    links->callback([&context, links_args] {
        // The graph is built in full first and only then written, so a failure while the notes are
        // read comes before any output.
        const LinkGraph graph = VaultManager::link_graph(vault_to_read(*links_args, context));
        context.print_json_stream([&](JsonStreamWriter& out) { graph.write(out); });
    });

    auto* timeline = group->add_subcommand("timeline", "Show the most recently changed notes");
    auto timeline_args = std::make_shared<VaultArgs>();
    // Set before parsing: the parser overwrites the field only when --limit is given, so this
    // value is the default. fold sets its own default the same way.
    timeline_args->number = 50;
    add_vault_option(timeline, timeline_args);
    timeline->add_option("--limit", timeline_args->number, "How many notes (default 50)");
    timeline->callback([&context, timeline_args] {
        // The limit is checked before the folder, so a negative one is a usage error even where
        // there is no vault.
        require_non_negative(timeline_args->number, "--limit");
        context.print_json(VaultManager::timeline_events(vault_to_read(*timeline_args, context), timeline_args->number));
    });

    auto* cleanup = group->add_subcommand("cleanup-hot", "Reset the hot cache page");
    auto cleanup_args = std::make_shared<VaultArgs>();
    add_vault_option(cleanup, cleanup_args);
    cleanup->add_flag("--reset-template", cleanup_args->flag, "Copy the installed template when there is one");
    cleanup->callback([&context, cleanup_args] {
        check_vault(*cleanup_args);
        TOVUClientSDK& sdk = context.sdk_with_vault_changes();
        context.print_result(sdk.vault->cleanup_hot_cache(vault_folder(*cleanup_args, sdk), cleanup_args->flag));
    });

    auto* ingest = group->add_subcommand("ingest", "Copy a file into the vault; a Markdown file becomes a page, anything else an attachment");
    auto ingest_args = std::make_shared<VaultArgs>();
    ingest->add_option("SOURCE", ingest_args->path, "File to copy")->required();
    ingest->add_option("--dest", ingest_args->dest, "Path inside the vault (default: the file's name)");
    add_vault_option(ingest, ingest_args);
    ingest->callback([&context, ingest_args] {
        require_text(ingest_args->path, "SOURCE");
        check_vault(*ingest_args);
        TOVUClientSDK& sdk = context.sdk_with_vault_changes();
        // Without --dest an empty string is passed on, and choosing the file's name is left to the
        // facade.
        context.print_result(sdk.vault->ingest_markdown_file(vault_folder(*ingest_args, sdk), path_argument(ingest_args->path),
                                                     ingest_args->dest));
    });

    auto* lint = group->add_subcommand("lint", "List the tab and long-line issues of a Markdown file");
    auto lint_args = std::make_shared<VaultArgs>();
    lint->add_option("FILE", lint_args->path, "Markdown file")->required();
    lint->callback([&context, lint_args] {
        require_text(lint_args->path, "FILE");
        // Opened before anything is written, so that a file that cannot be read leaves no output;
        // the issues are written as they are found.
        MarkdownLint lint(path_argument(lint_args->path));
        context.print_json_stream([&](JsonStreamWriter& out) {
            // The array is opened and closed around the issues, so a file without any gives an
            // empty array, still a complete JSON document.
            out.begin_array();
            lint.each_issue([&out](const std::string& issue) { out.string(issue); });
            out.end_array();
        });
    });

    auto* fold = group->add_subcommand("fold", "Shorten a Markdown file to its first and last lines");
    auto fold_args = std::make_shared<VaultArgs>();
    fold_args->number = 80;
    fold->add_option("FILE", fold_args->path, "Markdown file")->required();
    fold->add_option("--budget", fold_args->number, "Line budget (default 80)");
    fold->callback([&context, fold_args] {
        require_non_negative(fold_args->number, "--budget");
        require_text(fold_args->path, "FILE");
        // Invalid UTF-8 is to be replaced and not refused, because the text goes into a JSON
        // string, which has to be valid UTF-8.
        const std::string content = read_text_file(path_argument(fold_args->path), Utf8Errors::Replace);
        // The shortened text is only printed under "text"; nothing here writes it back to the
        // file.
        context.print_json(Json{{"text", VaultManager::fold_heading_stub(content, fold_args->number)}});
    });
}

// These commands work through a VaultCleanupManager. Each removing or restoring command makes its
// checks before it calls the manager, so a mistyped path or a missing confirmation ends the
// command with nothing removed.
void add_cleanup_commands(CLI::App* group, CommandContext& context) {
    group->add_subcommand("backup", "Back up the global vault and the shared database")->callback([&context] {
        context.print_json(Json{{"backup_path", window_cleanup_manager(context.sdk())->backup_global_vault()}});
    });

    group->add_subcommand("backups", "List the backups with their scope, time and whether each is complete")
        ->callback([&context] {
            // The backups stay listed on a folder that is not set up (after a factory reset, say).
            context.print_json(VaultCleanupManager::list_backups_in(context.config_dir() / "backup"));
        });

    auto* remove = group->add_subcommand("delete-project", "Back up and remove a project's vault");
    auto remove_args = std::make_shared<VaultArgs>();
    remove->add_option("PATH", remove_args->path, "Project folder")->required();
    remove->add_flag("--all-devices", remove_args->flag, "Record the deletion as one for all devices");
    remove->add_flag("--announce", remove_args->announce, "Queue the deletion as a sync event");
    remove->callback([&context, remove_args] {
        require_text(remove_args->path, "PATH");
        const std::string project = path_text(path_argument(remove_args->path));
        // Asked before sdk(), since the facade would set the folder up: on a folder that is not
        // set up, the command ends with the plain message that there is no such vault.
        context.require_set_up("no project vault in " + project);
        TOVUClientSDK& sdk = context.sdk();
        // A folder without a vault would only leave an empty backup behind, unless the project is
        // still registered and the deletion is for every device: its vault may be gone here
        // already (deleted on this device first), and the other devices still hold theirs.
        std::error_code ec;
        const fs::path vault = sdk.vault->project_vault_path(project);
        // The registration is looked up only with --all-devices. With the vault folder gone, a
        // plain deletion fails, one for all devices goes on if the project is still registered,
        // and one for an unregistered project fails as well.
        const bool for_others = remove_args->flag && sdk.vault->has_registered_vault(project);
        if (!fs::is_directory(vault, ec) && !for_others) {
            throw Error("no project vault in " + project + " (" + path_text(vault) + ")");
        }
        // The two flags are independent: --announce picks the manager, the one with sign-in and
        // server address or the window's own, and --all-devices picks the method called on it. All
        // four combinations are possible.
        auto manager = remove_args->announce ? get_cleanup_manager(sdk.config_dir, {.auth = sdk.auth,
                                                                                    .server_url = sdk.get_server_url()})
                                             : window_cleanup_manager(sdk);
        context.print_result(remove_args->flag ? manager->delete_all_devices_project(project)
                                               : manager->delete_local_project(project));
    });

    auto* reset = group->add_subcommand("factory-reset", "Back up, then remove the shared database and global vault");
    auto reset_args = std::make_shared<VaultArgs>();
    reset->add_flag("--yes", reset_args->flag, "Confirm the reset");
    reset->callback([&context, reset_args] {
        // Refused before the SDK is touched, so a call without --yes changes nothing.
        if (!reset_args->flag) throw UsageError("factory-reset removes the shared database and the global vault; confirm with --yes");
        context.print_result(window_cleanup_manager(context.sdk())->factory_reset_local());
    });

    auto* restore = group->add_subcommand("restore", "Restore the global vault and database from a backup folder");
    auto restore_args = std::make_shared<VaultArgs>();
    restore->add_option("BACKUP_DIR", restore_args->path, "Backup folder")->required();
    restore->callback([&context, restore_args] {
        require_text(restore_args->path, "BACKUP_DIR");
        std::error_code ec;
        const fs::path backup = path_argument(restore_args->path);
        // The backup folder is checked before sdk() is called; a path that cannot be examined is
        // reported as missing too.
        if (!fs::is_directory(backup, ec)) throw Error("no backup folder " + path_text(backup));
        context.print_result(window_cleanup_manager(context.sdk())->restore_from_backup(path_text(backup)));
    });
}

}  // namespace

// The caller has nothing to keep besides the context, which the callbacks hold by reference: the
// argument objects belong to the callbacks, and those to the app.
void add_vault_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("vault", "Vault folders, pages, graph, timeline, backups and cleanup");
    group->require_subcommand(1);
    add_init_commands(group, context);
    add_page_commands(group, context);
    add_cleanup_commands(group, context);
}

}  // namespace tovu::cli
