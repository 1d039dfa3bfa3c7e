#pragma once
// TOVUAuth: which access token the user holds now (own token file merged with the sign-in
// application's session files, refreshed when expired), and which token the local bridge expects.
// Every call reads the files anew; nothing is cached. No token ever reaches a log or a message.
#include <filesystem>
#include <string>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

namespace fs = std::filesystem;

struct InteractiveLoginOptions {
    std::string email = "local@tovu.local";
    std::string user_id = "local-user";
};

class TOVUAuth {
public:
    // Reads and writes nothing.
    explicit TOVUAuth(fs::path config_dir);

    const fs::path& config_dir() const { return config_dir_; }

    // The usable access token ("" when there is none); may refresh an expired one at the service.
    std::string get_access_token();
    bool is_authenticated();
    std::string get_user_id();
    std::string get_user_email();
    Json interactive_login(const InteractiveLoginOptions& options = {});
    Json logout();
    // The local bridge's token from local_bridge_token.json, untrimmed; "" when unavailable.
    std::string get_local_bridge_token();

private:
    fs::path config_dir_;
};

}  // namespace tovu
