#pragma once
// TOVUAuth: which access token the user holds now (own token file merged with the sign-in
// application's session files, refreshed when expired), and which token the local bridge expects.
// Every call reads the files anew; nothing is cached. No token ever reaches a log or a message.
//
// Threads: every operation may run on a worker thread beside the GUI thread; the object holds only
// its folder, and token files are replaced whole, so a reader never sees half a file (two refreshes
// at once both succeed, the later file wins).
#include <filesystem>
#include <string>
#include <string_view>

#include "tovu_client_sdk/common/cancellation.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

// Members this program adds to auth_tokens.json at each refresh: the SHA-256 (hex) of the token it
// wrote into session.token and that token's expiry. The expiry is tested only while session.token
// still holds that token; one written later by the sign-in application skips the test.
inline constexpr const char* kRefreshedTokenDigest = "refreshed_token_sha256";
inline constexpr const char* kRefreshedTokenExpiry = "refreshed_token_expires_at";

namespace fs = std::filesystem;

struct InteractiveLoginOptions {
    std::string email = "local@tovu.local";
    std::string user_id = "local-user";
};

// The access token and, when there is none to use, why (shown by `tovu auth status`).
struct AccessTokenState {
    std::string token;   // "" when there is no usable token
    std::string reason;  // "" when token is usable
};

struct AuthOptions {
    // Bounds connecting and each wait for reply data of the refresh request.
    double refresh_timeout_seconds = 15;
    // False: an expired token is reported as expired rather than refreshed, so that nothing is
    // written (a look at a folder that is not set up yet).
    bool refresh = true;
};

class TOVUAuth {
public:
    // Reads and writes nothing.
    explicit TOVUAuth(fs::path config_dir);
    TOVUAuth(fs::path config_dir, AuthOptions options);

    const fs::path& config_dir() const { return config_dir_; }

    // The usable access token ("" when there is none); may refresh an expired one at the service.
    // A token holding a control character counts as absent: it would split the request's headers.
    // A refresh ends at once when `cancel` is triggered (CancelledError), nothing written.
    std::string get_access_token(const CancelHandle& cancel = {});
    // get_access_token with the reason when no token can be used.
    AccessTokenState access_token_state(const CancelHandle& cancel = {});
    bool is_authenticated();
    std::string get_user_id();
    std::string get_user_email();
    Json interactive_login(const InteractiveLoginOptions& options = {});
    // Empties auth_tokens.json and removes the session files, so that the user is signed out
    // (of the sign-in application too, which shares them). Throws FileError naming a file that
    // cannot be removed.
    Json logout();
    // The local bridge's token from local_bridge_token.json, untrimmed; "" when unavailable or
    // when it holds a control character.
    std::string get_local_bridge_token();

private:
    friend struct TOVUAuthTestPeer;

    // Every U+FEFF removed and surrounding whitespace trimmed; a null value gives "".
    static std::string _clean_session_secret(const Json& value);
    // auth_tokens.json, or (once) the first readable earlier-release file copied into it; {} otherwise.
    Json _load_data();
    void _save_data(const Json& data);
    // The non-empty session values (access_token, refresh_token, user_email); {} when a file fails.
    Json _load_session_token_data();
    void _write_session_tokens(const Json& data);
    // The new access token, "" when the refresh failed (then nothing was written).
    std::string _refresh_token(const CancelHandle& cancel = {});
    // _refresh_token with the reason of a failure.
    AccessTokenState refresh_with_reason(const CancelHandle& cancel = {});
    // The stored data with the non-empty session values laid over it.
    Json _effective_data(const Json& session);

    fs::path config_dir_;
    AuthOptions options_;
};

}  // namespace tovu
