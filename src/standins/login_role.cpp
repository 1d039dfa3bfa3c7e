/*
 * Signs in over HTTP and stores the returned tokens in the configuration folder. run_login first
 * refuses a folder that does not suit --expired, then posts the address, checks the reply and
 * writes either one JSON file or three plain ones. Failures are reported on standard error with
 * exit code 1, whether found by a test or thrown.
 */
#include "standins/login_role.hpp"

#include <iostream>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/http_client.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"

namespace tovu::standin {

const char* const kLoginHelp = R"(Posts {"email"} to SERVER/auth/login and writes, readable by the owner only:
  without --expired: session.token, session.refresh and session.email (the values alone);
  with --expired: auth_tokens.json only, holding access_token (already expired), refresh_token,
  token_expires_at (in the past), user_id, user_email and server_url (SERVER), so that the
  client's next request refreshes the token. Use --expired on a folder without session files:
  a session token skips the expiry test.)";

namespace {

// Sent as the requested lifetime: -3600 seconds puts the expiry one hour in the past.
constexpr long kExpiredBySeconds = -3600;

// Missing, non-text and empty members are treated alike; the Error thrown ends in run_login's
// catch.
std::string member_text(const Json& reply, const char* key) {
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string() || it->get<std::string>().empty()) {
        throw Error(std::string("the sign-in reply has no '") + key + "'");
    }
    return it->get<std::string>();
}

}  // namespace

int run_login(const LoginOptions& options) {
    try {
        fs::create_directories(options.config_dir);
        // Tested before the request, so a refused call neither signs in nor changes existing
        // files.
        if (options.expired && fs::exists(options.config_dir / "session.token")) {
            std::cerr << "error: " << path_text(options.config_dir / "session.token")
                      << " exists; a session token skips the expiry test, so --expired needs a folder without it"
                      << std::endl;
            return 1;
        }
        Json request{{"email", options.email}};
        if (options.expired) request["expires_in"] = kExpiredBySeconds;
        HttpResponse response = http_post_json(join_url(options.server, "/auth/login"), request, {}, 15);
        Json reply = try_parse_json(response.body);
        if (response.status != 200 || !reply.is_object()) {
            // The detail may be any JSON value, so it is dumped as JSON and a text keeps its
            // quotes. A reply without one, or one that is not a JSON object, is shown by its
            // beginning.
            std::string detail = reply.is_object() && reply.contains("detail") ? reply["detail"].dump() : utf8_prefix(response.body, 300);
            std::cerr << "error: sign-in failed with HTTP " << response.status << ": " << detail << std::endl;
            return 1;
        }
        // The members that the chosen mode requires are all read before its first file is written,
        // so an incomplete reply leaves no partial set of tokens behind.
        std::string access = member_text(reply, "access_token");
        std::string refresh = member_text(reply, "refresh_token");
        std::string email = member_text(reply, "user_email");
        Json written = Json::array();
        ReplaceOptions secret{.owner_only = true, .text_mode = false};
        if (options.expired) {
            Json tokens = Json::object();
            tokens["access_token"] = access;
            tokens["refresh_token"] = refresh;
            tokens["token_expires_at"] = member_text(reply, "token_expires_at");
            tokens["user_id"] = member_text(reply, "user_id");
            tokens["user_email"] = email;
            tokens["server_url"] = options.server;
            write_json_file(options.config_dir / "auth_tokens.json", tokens, {.owner_only = true});
            written.push_back("auth_tokens.json");
        } else {
            // The three files are replaced one after another; if a later one fails, the earlier
            // ones stay written.
            replace_file(options.config_dir / "session.token", access, secret);
            replace_file(options.config_dir / "session.refresh", refresh, secret);
            replace_file(options.config_dir / "session.email", email, secret);
            written = Json::array({"session.token", "session.refresh", "session.email"});
        }
        // Without --expired, user_id and token_expires_at have not been required, so an absent one
        // is printed as empty text.
        std::cout << to_file_json(Json{{"status", "ok"},
                                       {"config_dir", path_text(options.config_dir)},
                                       {"user_email", email},
                                       {"user_id", reply.value("user_id", "")},
                                       {"token_expires_at", reply.value("token_expires_at", "")},
                                       {"written", written}})
                  << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace tovu::standin
