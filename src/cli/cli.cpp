#include "cli/cli.hpp"

#include <iostream>
#include <sstream>

#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/paths.hpp"

namespace tovu::cli {
namespace {

constexpr const char* kDescription =
    "tovu: TOVU Workspace on the command line. Prints exactly one JSON document on standard output "
    "(human text goes to standard error); exit status 0 when the command did what was asked, 1 when it "
    "failed, 2 for a usage error.\n"
    "The configuration folder is, in this order: --config-dir, TOVU_CONFIG_DIR, APPDATA/TOVU, "
    "$XDG_DATA_HOME/TOVU, ~/.local/share/TOVU.";

// The first argument that names neither a group nor a command where one is expected, so that it
// is reported by its name rather than as a missing subcommand; `path` is where it stands ("tovu
// vault"). False when every command name is known.
bool find_unknown_command(const CLI::App& app, const std::vector<std::string>& args, std::string& name, std::string& path) {
    const CLI::App* at = &app;
    path = app.get_name();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") return false;
        if (!arg.empty() && arg[0] == '-') {
            // The value of an option of this level is not a command name.
            const CLI::Option* option = at->get_option_no_throw(arg.substr(0, arg.find('=')));
            if (option && option->get_items_expected_min() > 0 && arg.find('=') == std::string::npos) ++i;
            continue;
        }
        const auto subcommands = at->get_subcommands([](const CLI::App*) { return true; });
        if (subcommands.empty()) return false;  // a positional argument of a command
        const CLI::App* next = nullptr;
        for (const CLI::App* sub : subcommands) {
            if (sub->check_name(arg)) next = sub;
        }
        if (!next) {
            name = arg;
            return true;
        }
        at = next;
        path += " " + at->get_name();
    }
    return false;
}

// For the shell completion: one line per program, group and command, its words first, then "::"
// and the options it takes; an option that takes a value ends in "=".
void print_option_table(const CLI::App& app, const std::string& path, std::ostream& out) {
    out << path << (path.empty() ? "" : " ") << "::";
    for (const CLI::Option* option : app.get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
        if (option->get_group().empty()) continue;  // kept out of the help, so out of the completion too
        for (const std::string& name : option->get_lnames()) {
            out << " --" << name << (option->get_items_expected_min() > 0 ? "=" : "");
        }
    }
    out << '\n';
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        print_option_table(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
    }
}

// When the folder in use holds nothing yet but ./TOVU holds an earlier database, says so: earlier
// releases kept everything there when APPDATA was unset, and nothing is moved behind the user's back.
void notice_current_folder_profile(CommandContext& context) {
    std::error_code ec;
    const fs::path here = current_folder_profile();
    const fs::path folder = context.config_dir();
    if (fs::equivalent(here, folder, ec) || !fs::exists(here / "data" / "tovu_shared.db", ec)) return;
    if (fs::exists(folder / "data" / "tovu_shared.db", ec)) return;
    context.err() << "note: " << path_text(folder) << " holds no data yet, but " << path_text(here)
                  << " holds a database from an earlier run; use --config-dir " << path_text(here)
                  << " to work on it (nothing is moved)" << std::endl;
    context.set_earlier_profile(here);
}

// The groups a run needs: only the group of the command it names when nothing before that name
// but the program's own --config-dir and --compact could ask for more (the top-level help lists
// every group, an unknown word is reported against all of them); else every group.
std::vector<GroupSetup> groups_for(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--config-dir") {
            ++i;
            continue;
        }
        if (arg == "--compact" || arg.starts_with("--config-dir=")) continue;
        if (arg.empty() || arg[0] == '-') break;
        std::vector<GroupSetup> named = groups_adding(arg);
        if (!named.empty()) return named;
        break;
    }
    return command_groups();
}

// The folder named for the run reaches every component that computes the folder itself.
class ScopedConfigDir {
public:
    explicit ScopedConfigDir(const std::optional<fs::path>& folder) : active_(folder.has_value()) {
        if (active_) set_config_dir_override(folder);
    }
    ~ScopedConfigDir() {
        if (active_) set_config_dir_override(std::nullopt);
    }
    ScopedConfigDir(const ScopedConfigDir&) = delete;
    ScopedConfigDir& operator=(const ScopedConfigDir&) = delete;

private:
    bool active_;
};

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunOptions& options) {
    CommandContext context(out, err, options.in ? *options.in : std::cin);
    CLI::App app{kDescription, "tovu"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("tovu ") + TOVU_VERSION);
    std::string config_dir;
    app.add_option("--config-dir", config_dir, "The configuration folder itself, for this run");
    bool compact = false;
    app.add_flag("--compact", compact, "Print the JSON document on one line");
    // For the build's generated documents (bash completion, manual page), kept out of the help.
    bool command_table = false;
    app.add_flag("--command-table", command_table)->group("");
    bool option_table = false;
    app.add_flag("--option-table", option_table)->group("");
    for (GroupSetup setup : groups_for(args)) setup(app, context);
    add_group_examples(app);
    // Set last: groups added after it would take it as their own.
    app.footer("Examples:\n  tovu status\n  tovu --config-dir /tmp/profile conversations list\n"
               "  tovu ask \"What does src/main.cpp do?\" --project ~/code/demo\n"
               "Run tovu GROUP --help for the commands of a group.");

    if (args.size() == 1 && args[0] == "--command-table") {
        // One line per group: the group, then its commands.
        for (const CLI::App* group : app.get_subcommands([](const CLI::App*) { return true; })) {
            out << group->get_name();
            for (const CLI::App* command : group->get_subcommands([](const CLI::App*) { return true; })) {
                out << ' ' << command->get_name();
            }
            out << '\n';
        }
        return 0;
    }
    if (args.size() == 1 && args[0] == "--option-table") {
        print_option_table(app, "", out);
        return 0;
    }
    std::string unknown, path;
    if (find_unknown_command(app, args, unknown, path)) {
        err << "unknown command '" << unknown << "'\nUsage: " << path << " COMMAND [ARGS]; " << path
            << " --help lists them" << std::endl;
        return 2;
    }
    std::optional<ScopedConfigDir> scoped;
    try {
        // Parsing runs the commands' callbacks, so the folder and the form of the output are
        // settled in the program's own callback, which runs first. CLI11 takes the arguments
        // last first.
        app.parse_complete_callback([&] {
            std::optional<fs::path> folder = options.config_dir;
            if (!config_dir.empty()) folder = path_from_text(config_dir);
            // A relative folder (of --config-dir or TOVU_CONFIG_DIR) is the one under the folder
            // the run starts in, whatever a component does with the current folder later.
            if (!folder && default_config_dir().is_relative()) folder = default_config_dir();
            if (folder) folder = path_argument(path_text(*folder));
            context.set_config_dir(folder);
            context.set_compact(compact);
            scoped.emplace(folder);
            notice_current_folder_profile(context);
        });
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        return 2;
    } catch (const UsageError& e) {
        err << "usage error: " << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        context.print_exception(e);
        return 1;
    }
    return context.exit_code();
}

CliOutcome run_cli_captured(const std::vector<std::string>& args, const RunOptions& options) {
    std::ostringstream out, err;
    CliOutcome outcome;
    outcome.exit_code = run_cli(args, out, err, options);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

}  // namespace tovu::cli
