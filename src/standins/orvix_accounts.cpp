#include "standins/orvix_accounts.hpp"

#include "standins/secrets.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"

namespace tovu::standin {

// A name-based UUID depends on its input alone, so an address keeps its id across restarts.
std::string OrvixAccounts::user_id_for(const std::string& email) { return uuid5_url("tovu:standin:user:" + email); }

// The caller must hold `mutex_`: it is not recursive, so locking here too would deadlock. With
// `expires_in` -1 the expiry lies one second in the past, and `check_bearer` refuses the token at
// once.
Json OrvixAccounts::issue(const Account& account, long expires_in) {
    std::string access = random_token(kAccessPrefix);
    std::string refresh = random_token(kRefreshPrefix);
    auto expires = Clock::now() + std::chrono::seconds(expires_in);
    access_[access] = Access{account, expires};
    refresh_[refresh] = account;
    return Json{{"access_token", access},
                {"refresh_token", refresh},
                {"token_type", "bearer"},
                {"token_expires_at", format_timestamp(expires) + "Z"},
                {"user_id", account.user_id},
                {"user_email", account.email}};
}

Json OrvixAccounts::sign_in(const std::string& email, long expires_in) {
    std::lock_guard lock(mutex_);
    return issue(Account{user_id_for(email), email}, expires_in);
}

std::optional<Json> OrvixAccounts::refresh(const std::string& refresh_token, long expires_in) {
    std::lock_guard lock(mutex_);
    auto it = refresh_.find(refresh_token);
    if (it == refresh_.end()) return std::nullopt;
    // Copied, since erasing the entry below would leave a reference dangling.
    Account account = it->second;
    // A refresh token is good for one refresh: the reply carries its successor.
    refresh_.erase(it);
    return issue(account, expires_in);
}

TokenCheck OrvixAccounts::check_bearer(const std::string& authorization) const {
    static const std::string scheme = "Bearer ";
    // The scheme is matched with exact case, and "Bearer " with nothing after it counts as not
    // authenticated.
    if (authorization.size() <= scheme.size() || authorization.compare(0, scheme.size(), scheme) != 0) {
        return {std::nullopt, "Not authenticated"};
    }
    std::string token = authorization.substr(scheme.size());
    std::lock_guard lock(mutex_);
    auto it = access_.find(token);
    if (it == access_.end()) return {std::nullopt, "Invalid or unknown token"};
    // A token is already refused at the very instant of its expiry.
    if (it->second.expires <= Clock::now()) return {std::nullopt, "Token expired"};
    return {it->second.account, ""};
}

long OrvixAccounts::spend_credit(const std::string& user_id) {
    std::lock_guard lock(mutex_);
    // The starting balance is set on a user's first call only, so that call returns 999. At 0 the
    // balance stays 0 and the call still succeeds.
    auto [it, fresh] = credits_.try_emplace(user_id, kCreditsAtStart);
    if (it->second > 0) --it->second;
    return it->second;
}

}  // namespace tovu::standin
