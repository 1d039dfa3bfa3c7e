// tovu auth: whether the user holds a usable token, and the local login stubs. Never prints a token.
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

void add_auth_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("auth", "Session tokens of the signed-in user");
    group->require_subcommand(1);

    auto* status = group->add_subcommand("status", "Show whether a usable access token is present (refreshes an expired one)");
    status->callback([&context] {
        const std::shared_ptr<TOVUAuth> held = context.reading_auth();
        TOVUAuth& auth = *held;
        AccessTokenState state = auth.access_token_state();
        Json out{{"authenticated", !state.token.empty()},
                 {"user_id", auth.get_user_id()},
                 {"user_email", auth.get_user_email()}};
        // Why nobody is signed in, never the token itself.
        if (state.token.empty()) out["reason"] = state.reason;
        context.print_json(out);
        if (state.token.empty()) context.err() << "note: not signed in; " << sign_in_hint(context.config_dir()) << std::endl;
    });

    auto* logout = group->add_subcommand("logout", "Sign out: empty the stored token data and remove the session files");
    logout->callback([&context] { context.print_result(context.sdk().auth->logout()); });

    auto* login = group->add_subcommand("login", "Report that local login is disabled (sign in with the sign-in application)");
    auto options = std::make_shared<InteractiveLoginOptions>();
    login->add_option("--email", options->email, "E-mail address to report");
    login->add_option("--user-id", options->user_id, "User id to report");
    login->callback([&context, options] {
        // Nothing to store: the answer only says where signing in happens.
        context.print_result(TOVUAuth(context.config_dir()).interactive_login(*options));
        context.err() << "note: " << sign_in_hint(context.config_dir()) << std::endl;
    });
}

}  // namespace tovu::cli
