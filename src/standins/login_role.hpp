#pragma once
// `tovu-standin login`: the sibling application's sign-in, against a running Orvix stand-in.
#include <filesystem>
#include <string>

namespace tovu::standin {

namespace fs = std::filesystem;

struct LoginOptions {
    fs::path config_dir;
    std::string server;  // the Orvix stand-in's address
    std::string email = "standin.user@example.com";
    // Writes auth_tokens.json with an access token that has already expired instead of the
    // session files, so that the client's next request refreshes it.
    bool expired = false;
};

// Signs in and writes the files; prints what it wrote (never a token). Returns the exit code.
int run_login(const LoginOptions& options);

extern const char* const kLoginHelp;

}  // namespace tovu::standin
