#include "cli/cli.hpp"

#include <algorithm>
#include <sstream>

#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"

namespace tovu::cli {

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunOptions& options) {
    CommandContext context(out, err, options.config_dir);
    CLI::App app{"tovu: TOVU Workspace on the command line. Works on the default configuration folder "
                 "(APPDATA/TOVU, else ./TOVU).",
                 "tovu"};
    app.require_subcommand(1);
    for (GroupSetup setup : command_groups()) setup(app, context);
    try {
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        return 2;
    } catch (const UsageError& e) {
        err << "usage error: " << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        err << "error: " << e.what() << std::endl;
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
