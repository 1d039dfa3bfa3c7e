// tovu: the client library on the command line, for scripts and end-to-end tests.
#include <iostream>

#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/errors.hpp"

namespace tovu::cli {
std::multimap<int, GroupSetup>& command_table() {
    static std::multimap<int, GroupSetup> table;
    return table;
}
}  // namespace tovu::cli

int main(int argc, char** argv) {
    using namespace tovu::cli;
    CLI::App app{"tovu: TOVU Workspace on the command line. Works on the default configuration folder "
                 "(APPDATA/TOVU, else ./TOVU)."};
    app.require_subcommand(1);
    for (auto& [order, setup] : command_table()) setup(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    } catch (const UsageError& e) {
        std::cerr << "usage error: " << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
    return exit_code();
}
