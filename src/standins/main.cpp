// tovu-standin: the outside services of TOVU Workspace (the Orvix service, the local bridge, the
// sign-in application) on 127.0.0.1, for development and end-to-end tests.
#include <CLI/CLI.hpp>

#include <iostream>

#include "standins/bridge_role.hpp"
#include "standins/login_role.hpp"
#include "standins/orvix_role.hpp"
#include "standins/standin_server.hpp"

using namespace tovu::standin;

// Parses the command line into one options struct per role and runs the chosen role, whose return
// value becomes the exit code.
int main(int argc, char** argv) {
    // Stays first because on POSIX a new thread inherits the signal mask of the thread that
    // creates it, so a mask set later would miss threads already running.
    block_stop_signals();
    CLI::App app{
        "tovu-standin: stand-ins of the services TOVU Workspace talks to. Each server listens on 127.0.0.1 "
        "only, prints its address (http://127.0.0.1:PORT) as the first line of standard output (--port 0 "
        "picks a free port) and stops on SIGINT or SIGTERM."};
    // Exactly one role must be named; none at all is a usage error.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("tovu-standin ") + TOVU_VERSION);

    // The options below are bound to these fields by reference, so the struct must live until
    // parsing is done. Its initial values are the defaults, and capture_default_str copies them
    // into the help text.
    OrvixOptions orvix;
    auto* orvix_cmd = app.add_subcommand("orvix", "The Orvix service: ask, continue, token refresh, sync");
    orvix_cmd->add_option("--port", orvix.port, "Port on 127.0.0.1 (0: a free one)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    // The check runs during parsing, so a missing script file is a usage error with exit code 2,
    // not a failure of the role.
    orvix_cmd->add_option("--script", orvix.script, "JSON file of scripted ask/continue replies")->check(CLI::ExistingFile);
    orvix_cmd->add_option("--store", orvix.store, "SQLite file that keeps pushed events (default: in memory)");
    orvix_cmd->add_option("--log", orvix.log, "Append each request as one JSON line, tokens masked");
    orvix_cmd->add_option("--refresh-expires-in", orvix.refresh_expires_in,
                          "Lifetime in seconds of refreshed access tokens (negative: already expired)")
        ->capture_default_str();
    orvix_cmd->footer(kOrvixHelp);

    BridgeOptions bridge;
    auto* bridge_cmd = app.add_subcommand("bridge", "The local bridge: tools, modules, project scan");
    bridge_cmd->add_option("--config-dir", bridge.config_dir, "Folder that receives local_bridge_token.json")->required();
    bridge_cmd->add_option("--port", bridge.port, "Port on 127.0.0.1 (0: a free one)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    // Without the option the optional stays empty, and the role falls back to the current folder.
    bridge_cmd->add_option("--root", bridge.root, "The only folder the tools work in (default: the current folder)")
        ->check(CLI::ExistingDirectory);
    bridge_cmd->add_option("--log", bridge.log, "Append each request as one JSON line, tokens masked");
    bridge_cmd->footer(kBridgeHelp);

    LoginOptions login;
    auto* login_cmd = app.add_subcommand("login", "The sign-in application: writes a fresh token pair");
    login_cmd->add_option("--config-dir", login.config_dir, "The configuration folder (APPDATA/TOVU)")->required();
    login_cmd->add_option("--server", login.server, "Address of the running Orvix stand-in")->required();
    login_cmd->add_option("--email", login.email, "The user's e-mail address")->capture_default_str();
    login_cmd->add_flag("--expired", login.expired, "Write auth_tokens.json with an expired access token instead");
    login_cmd->footer(kLoginHelp);

    // Exit 2 for a usage error and 1 for a failure, like tovu (CLI11's own codes mean nothing to
    // the scripts that start the stand-ins).
    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError, so their
        // handlers must come before the general one; otherwise --help would end with 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; its return value is dropped in favour of 2.
        app.exit(e);
        return 2;
    }
    try {
        // A subcommand converts to true when it was given on the command line.
        if (*orvix_cmd) return run_orvix(orvix);
        if (*bridge_cmd) return run_bridge(bridge);
        if (*login_cmd) return run_login(login);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
    // require_subcommand has already rejected a command line without a role, so this is only a
    // fallback with the usage code.
    return 2;
}
