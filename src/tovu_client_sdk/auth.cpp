#include "tovu_client_sdk/auth.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/http_client.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu {
namespace {

constexpr const char* kTokenFile = "auth_tokens.json";
constexpr const char* kSessionToken = "session.token";
constexpr const char* kSessionRefresh = "session.refresh";
constexpr const char* kSessionEmail = "session.email";
constexpr const char* kEarlierTokenFiles[] = {"orvix_auth.json", "auth.json", "token.json"};
constexpr const char* kTokenNames[] = {"access_token", "session_token", "token"};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Token files and session files hold secrets: nobody but the owner may read them.
constexpr ReplaceOptions kSecretFile{.owner_only = true, .text_mode = true};

// The member as text, "" when it is absent or empty by the empty-value rule.
std::string member_text(const Json& data, const char* key) {
    if (!data.is_object()) return "";
    auto it = data.find(key);
    if (it == data.end() || is_empty(*it)) return "";
    return to_text(*it);
}

std::string first_token(const Json& data) {
    for (const char* key : kTokenNames) {
        std::string value = member_text(data, key);
        if (!value.empty()) return value;
    }
    return "";
}

// A JSON object file; nullopt when it cannot be read, is not JSON or is not an object.
std::optional<Json> read_object(const fs::path& path) {
    try {
        Json value = try_parse_json(read_file_bytes(path));
        if (value.is_discarded() || !value.is_object()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool all_digits(std::string_view text, std::size_t count) {
    if (text.size() != count) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int number(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

}  // namespace

namespace detail {

// Microseconds reach far beyond the clock's nanosecond range, so that a far-away expiry such as
// the year 2999 compares correctly instead of overflowing.
using ExpiryTime = std::chrono::sys_time<std::chrono::microseconds>;

// An expiry in the accepted date-time form (see below), as UTC; nullopt for any other text,
// including one with a UTC offset.
//   YYYY-MM-DD[?HH[:MM[:SS[.fff|.ffffff]]]]   ("?" is any one character)
std::optional<ExpiryTime> parse_expiry(std::string_view text) {
    using namespace std::chrono;
    if (text.size() < 10) return std::nullopt;
    std::string_view date = text.substr(0, 10);
    if (!all_digits(date.substr(0, 4), 4) || date[4] != '-' || !all_digits(date.substr(5, 2), 2) ||
        date[7] != '-' || !all_digits(date.substr(8, 2), 2)) {
        return std::nullopt;
    }
    year_month_day ymd{year{number(date.substr(0, 4))}, month{static_cast<unsigned>(number(date.substr(5, 2)))},
                       day{static_cast<unsigned>(number(date.substr(8, 2)))}};
    if (!ymd.ok()) return std::nullopt;
    ExpiryTime when = sys_days{ymd};
    if (text.size() == 10) return when;

    // One separator character (a whole UTF-8 sequence counts as one) and then the time.
    std::size_t pos = 10;
    unsigned char lead = static_cast<unsigned char>(text[pos]);
    pos += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (pos >= text.size()) return std::nullopt;
    std::string_view time = text.substr(pos);

    int fields[3] = {0, 0, 0};
    const int limits[3] = {23, 59, 59};
    std::size_t at = 0;
    int count = 0;
    while (count < 3) {
        if (!all_digits(time.substr(at, 2), 2)) return std::nullopt;
        fields[count] = number(time.substr(at, 2));
        if (fields[count] > limits[count]) return std::nullopt;
        ++count;
        at += 2;
        if (at == time.size()) break;
        if (time[at] != ':' || count == 3) break;
        ++at;
    }
    microseconds fraction{0};
    if (at < time.size()) {
        if (count != 3 || time[at] != '.') return std::nullopt;
        std::string_view digits = time.substr(at + 1);
        if (all_digits(digits, 3)) {
            fraction = milliseconds{number(digits)};
        } else if (all_digits(digits, 6)) {
            fraction = microseconds{number(digits)};
        } else {
            return std::nullopt;
        }
    }
    return when + hours{fields[0]} + minutes{fields[1]} + seconds{fields[2]} + fraction;
}

}  // namespace detail

TOVUAuth::TOVUAuth(fs::path config_dir) : TOVUAuth(std::move(config_dir), AuthOptions{}) {}

TOVUAuth::TOVUAuth(fs::path config_dir, AuthOptions options)
    : config_dir_(std::move(config_dir)), options_(options) {}

std::string TOVUAuth::_clean_session_secret(const Json& value) {
    if (value.is_null()) return "";
    std::string text = value.is_string() ? value.get<std::string>() : to_text(value);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (std::string_view(text).substr(i, 3) == kByteOrderMark) {
            i += 3;
            continue;
        }
        out += text[i++];
    }
    return trim(out);
}

Json TOVUAuth::_load_data() {
    fs::path own = config_dir_ / kTokenFile;
    if (path_exists(own)) return read_object(own).value_or(Json::object());
    for (const char* name : kEarlierTokenFiles) {
        fs::path earlier = config_dir_ / name;
        if (!path_exists(earlier)) continue;
        auto data = read_object(earlier);
        if (!data) continue;
        try {
            _save_data(*data);
        } catch (const std::exception&) {
            continue;
        }
        return *data;
    }
    return Json::object();
}

void TOVUAuth::_save_data(const Json& data) {
    fs::create_directories(config_dir_);
    write_json_file(config_dir_ / kTokenFile, data, kSecretFile);
}

Json TOVUAuth::_load_session_token_data() {
    const std::pair<const char*, const char*> files[] = {
        {"access_token", kSessionToken}, {"refresh_token", kSessionRefresh}, {"user_email", kSessionEmail}};
    Json values = Json::object();
    for (const auto& [key, name] : files) {
        fs::path path = config_dir_ / name;
        if (!path_exists(path)) continue;
        std::string text;
        try {
            text = read_text_file(path);
        } catch (const std::exception&) {
            return Json::object();
        }
        // A byte-order mark in the address is kept: only secrets are cleaned of it.
        std::string value = std::string_view(key) == "user_email" ? trim(text) : _clean_session_secret(text);
        if (!value.empty()) values[key] = value;
    }
    return values;
}

Json TOVUAuth::_effective_data(const Json& session) {
    Json data = _load_data();
    for (auto it = session.begin(); it != session.end(); ++it) data[it.key()] = it.value();
    return data;
}

void TOVUAuth::_write_session_tokens(const Json& data) {
    fs::create_directories(config_dir_);
    std::string access = _clean_session_secret(trim(first_token(data)));
    std::string refresh = _clean_session_secret(trim(member_text(data, "refresh_token")));
    std::string email = trim(member_text(data, "user_email"));
    if (email.empty()) email = trim(member_text(data, "email"));
    if (!access.empty()) replace_file(config_dir_ / kSessionToken, access, kSecretFile);
    if (!refresh.empty()) replace_file(config_dir_ / kSessionRefresh, refresh, kSecretFile);
    if (!email.empty()) replace_file(config_dir_ / kSessionEmail, email, kSecretFile);
}

std::string TOVUAuth::_refresh_token() {
    Json data = _effective_data(_load_session_token_data());
    std::string refresh = member_text(data, "refresh_token");
    if (refresh.empty()) return "";
    std::string base = member_text(data, "server_url");
    if (base.empty()) base = TOVU_DEFAULT_SERVER_URL;

    Json reply = Json::object();
    try {
        HttpResponse response = http_post_json(join_url(base, "/auth/refresh"), Json{{"refresh_token", refresh}}, {},
                                               options_.refresh_timeout_seconds);
        if (response.status != 200) return "";
        std::string type = response.header("content-type");
        for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (type.rfind("application/json", 0) == 0) {
            reply = try_parse_json(response.body);
            if (reply.is_discarded() || !reply.is_object()) return "";
        }
    } catch (const TransportError&) {
        return "";
    }
    std::string token = first_token(reply);
    if (token.empty()) return "";

    for (auto it = reply.begin(); it != reply.end(); ++it) data[it.key()] = it.value();
    data["access_token"] = token;
    _save_data(data);
    _write_session_tokens(data);
    return token;
}

std::string TOVUAuth::get_access_token() {
    Json session = _load_session_token_data();
    Json data = _effective_data(session);
    std::string token = first_token(data);
    if (token.empty() || token.rfind("local-", 0) == 0) return "";
    if (session.contains("access_token")) return token;
    std::string expires = member_text(data, "token_expires_at");
    if (expires.empty()) return token;
    auto when = detail::parse_expiry(expires);
    if (!when) return token;
    if (*when <= std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now())) return _refresh_token();
    return token;
}

bool TOVUAuth::is_authenticated() { return !get_access_token().empty(); }

std::string TOVUAuth::get_user_id() { return member_text(_load_data(), "user_id"); }

std::string TOVUAuth::get_user_email() { return member_text(_load_data(), "user_email"); }

Json TOVUAuth::interactive_login(const InteractiveLoginOptions& options) {
    return Json{{"status", "disabled"},
                {"user_id", options.user_id},
                {"user_email", options.email},
                {"detail", "Local fake login is disabled; use /auth/login for production tokens."}};
}

Json TOVUAuth::logout() {
    _save_data(Json::object());
    return Json{{"status", "ok"}};
}

std::string TOVUAuth::get_local_bridge_token() {
    try {
        auto data = read_object(config_dir_ / "local_bridge_token.json");
        return data ? member_text(*data, "local_bridge_token") : "";
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace tovu
