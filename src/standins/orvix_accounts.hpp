#pragma once
// The users of the Orvix stand-in: sign-in by e-mail address, access tokens with an expiry
// (written in UTC with "Z", as most issuers write it), refresh tokens that are used once, and a
// credit balance per user. Held in memory only.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu::standin {

struct Account {
    std::string user_id;
    std::string email;
};

// Why a Bearer token was refused (the text of the 401 reply).
struct TokenCheck {
    std::optional<Account> account;
    std::string refusal;
};

inline constexpr long kDefaultAccessSeconds = 3600;
inline constexpr long kCreditsAtStart = 1000;

class OrvixAccounts {
public:
    // A fresh token pair for the address; an access token that expires after `expires_in`
    // seconds (negative: one that has already expired). The reply members of a sign-in.
    Json sign_in(const std::string& email, long expires_in = kDefaultAccessSeconds);

    // A new token pair for a refresh token issued here and not used before; nullopt otherwise.
    // The new access token expires after `expires_in` seconds (negative: already expired).
    std::optional<Json> refresh(const std::string& refresh_token, long expires_in = kDefaultAccessSeconds);

    // The account of an "Authorization: Bearer ..." header value.
    TokenCheck check_bearer(const std::string& authorization) const;

    // Takes one credit from the user and returns what is left.
    long spend_credit(const std::string& user_id);

    // The stable user id of an address.
    static std::string user_id_for(const std::string& email);

private:
    Json issue(const Account& account, long expires_in);

    struct Access {
        Account account;
        std::chrono::system_clock::time_point expires;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Access> access_;
    std::map<std::string, Account> refresh_;
    std::map<std::string, long> credits_;
};

}  // namespace tovu::standin
