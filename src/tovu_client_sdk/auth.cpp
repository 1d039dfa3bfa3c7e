#include "tovu_client_sdk/auth.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "tovu_client_sdk/common/code_points.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/http_client.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu {
namespace {

constexpr const char* kTokenFile = "auth_tokens.json";
constexpr const char* kSessionToken = "session.token";
constexpr const char* kSessionRefresh = "session.refresh";
constexpr const char* kSessionEmail = "session.email";
// Tried in this order, and only while kTokenFile does not exist.
constexpr const char* kEarlierTokenFiles[] = {"orvix_auth.json", "auth.json", "token.json"};
constexpr const char* kTokenNames[] = {"access_token", "session_token", "token"};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Token files and session files hold secrets: nobody but the owner may read them.
constexpr ReplaceOptions kSecretFile{.owner_only = true, .text_mode = true};

// The member as text, "" when it is absent or empty by the empty-value rule.
std::string member_text(const Json& data, const char* key) {
    // Anything that is not an object answers "", so callers need not check the type first.
    if (!data.is_object()) return "";
    auto it = data.find(key);
    if (it == data.end() || is_empty(*it)) return "";
    return to_text(*it);
}

// The first name with a non-empty value wins: an empty "access_token" beside a filled "token"
// gives the latter.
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
        // Bad JSON comes back as a discarded value, while a failed read throws; both end as
        // nullopt.
        Json value = try_parse_json(read_file_bytes(path));
        if (value.is_discarded() || !value.is_object()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The error_code form does not throw: a path that cannot be examined counts as missing.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool all_digits(std::string_view text, std::size_t count) {
    // Also catches text that ends too early, since substr() near the end returns fewer characters
    // than asked for.
    if (text.size() != count) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Checks nothing itself: callers pass at most four characters that all_digits() has accepted, so
// the value cannot overflow.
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

// An expiry in ISO 8601 extended form, as UTC; nullopt for any other text:
//   YYYY-MM-DD[?HH[:MM[:SS[.f...]]][Z|±HH[[:]MM]]]   ("?" is any one character)
// Without a zone the time is UTC. Issuers mostly write "Z" or "+00:00": an expiry read as
// unreadable would never be tested, and the stale token would keep being sent.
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
    // The digits may still name no real day, such as 2023-02-30.
    if (!ymd.ok()) return std::nullopt;
    ExpiryTime when = sys_days{ymd};
    if (text.size() == 10) return when;

    // One separator character (a whole UTF-8 sequence counts as one) and then the time.
    std::size_t separator = 1;
    decode_code_point(text, 10, separator);
    const std::size_t pos = 10 + separator;
    // A separator with nothing after it is refused, so the time below has at least one character.
    if (pos >= text.size()) return std::nullopt;
    std::string_view time = text.substr(pos);

    int fields[3] = {0, 0, 0};
    const int limits[3] = {23, 59, 59};
    std::size_t at = 0;
    int count = 0;
    // Reads one to three two-digit fields. "12:30" stops after two with the seconds left at 0,
    // while "12:30:" goes round again, finds no digits and is refused. The limit of 59 also
    // refuses a leap second written as 60.
    while (count < 3) {
        if (!all_digits(time.substr(at, 2), 2)) return std::nullopt;
        fields[count] = number(time.substr(at, 2));
        if (fields[count] > limits[count]) return std::nullopt;
        ++count;
        at += 2;
        // The end has to be tested before time[at] is read. A colon after the third field is left
        // for the zone check, which refuses it.
        if (at == time.size() || time[at] != ':' || count == 3) break;
        ++at;
    }
    microseconds fraction{0};
    if (at < time.size() && time[at] == '.') {
        // A fraction belongs to the seconds only: "12:30.5" is refused.
        if (count != 3) return std::nullopt;
        std::size_t first = ++at;
        long long micros = 0;
        while (at < time.size() && time[at] >= '0' && time[at] <= '9') {
            if (at - first < 6) micros = micros * 10 + (time[at] - '0');  // finer digits are dropped
            ++at;
        }
        if (at == first) return std::nullopt;
        // Scales a short fraction up to six digits: ".25" is read as 25 and multiplied by 10 four
        // times, giving 250000 microseconds.
        for (std::size_t digits = at - first; digits < 6; ++digits) micros *= 10;
        fraction = microseconds{micros};
    }
    minutes offset{0};
    std::string_view zone = time.substr(at);
    if (!zone.empty() && zone != "Z" && zone != "z") {
        if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
        int sign = zone[0] == '-' ? -1 : 1;
        std::string_view rest = zone.substr(1);
        std::string digits;
        // "+05:45" and "+0545" both become "0545"; "+05" stays "05" and gets 0 minutes below.
        if (rest.size() == 5 && rest[2] == ':') {
            digits = std::string(rest.substr(0, 2)) + std::string(rest.substr(3, 2));
        } else if (rest.size() == 4 || rest.size() == 2) {
            digits = std::string(rest);
        } else {
            return std::nullopt;
        }
        if (!all_digits(digits, digits.size())) return std::nullopt;
        int hh = number(std::string_view(digits).substr(0, 2));
        int mm = digits.size() == 4 ? number(std::string_view(digits).substr(2, 2)) : 0;
        if (hh > 23 || mm > 59) return std::nullopt;
        // The sign covers hours and minutes together: "-05:30" is -330 minutes, and subtracting
        // that moves the time forward to UTC.
        offset = minutes{sign * (hh * 60 + mm)};
    }
    // 12:00+05:45 is 06:15 UTC.
    return when + hours{fields[0]} + minutes{fields[1]} + seconds{fields[2]} + fraction - offset;
}

}  // namespace detail

TOVUAuth::TOVUAuth(fs::path config_dir) : TOVUAuth(std::move(config_dir), AuthOptions{}) {}

TOVUAuth::TOVUAuth(fs::path config_dir, AuthOptions options)
    : config_dir_(std::move(config_dir)), options_(options) {}

// Removes byte-order marks wherever they stand, not just at the start. Trimming comes last, so
// that white space a mark had shielded goes too.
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

// Once kTokenFile exists it alone counts, even when it is unreadable and yields an empty object.
// Otherwise the first earlier file that can be read and saved under the new name is used, and the
// next call finds the copy. The earlier file itself stays where it is.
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
            // Data that could not be saved is not used; the next candidate gets its turn.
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

// Missing or blank files simply add no value. One that exists but cannot be read voids all three,
// so the caller falls back on the token file instead of mixing values from an incomplete session.
Json TOVUAuth::_load_session_token_data() {
    const std::pair<const char*, const char*> files[] = {
        {"access_token", kSessionToken}, {"refresh_token", kSessionRefresh}, {"user_email", kSessionEmail}};
    Json values = Json::object();
    for (const auto& [key, name] : files) {
        fs::path path = config_dir_ / name;
        if (!path_exists(path)) continue;
        bool is_email = std::string_view(key) == "user_email";
        std::string text;
        try {
            // An address that does not decode is still the user's: shown with U+FFFD, it signs
            // nobody out.
            text = read_text_file(path, is_email ? Utf8Errors::Replace : Utf8Errors::Throw);
        } catch (const std::exception&) {
            return Json::object();
        }
        // A byte-order mark in the address is kept: only secrets are cleaned of it.
        std::string value = is_email ? trim(text) : _clean_session_secret(text);
        if (!value.empty()) values[key] = value;
    }
    return values;
}

// Session values replace those of the token file key by key. Members the session lacks, such as
// "server_url" or "user_id", stay. Because first_token() looks at "access_token" first, a session
// token also outranks one stored under another name.
Json TOVUAuth::_effective_data(const Json& session) {
    Json data = _load_data();
    for (auto it = session.begin(); it != session.end(); ++it) data[it.key()] = it.value();
    return data;
}

// An empty value leaves its file untouched, so data without a refresh token does not wipe the one
// in the session file.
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

std::string TOVUAuth::_refresh_token(const CancelHandle& cancel) { return refresh_with_reason(cancel).token; }

AccessTokenState TOVUAuth::refresh_with_reason(const CancelHandle& cancel) {
    if (!options_.refresh) return {"", "the access token expired; it is refreshed once " + path_text(config_dir_) + " is set up"};
    auto failed = [](std::string why) { return AccessTokenState{"", "the access token expired and its refresh failed: " + why}; };
    Json data = _effective_data(_load_session_token_data());
    std::string refresh = member_text(data, "refresh_token");
    if (refresh.empty()) return failed("no refresh token is known");
    std::string base = member_text(data, "server_url");
    if (base.empty()) base = TOVU_DEFAULT_SERVER_URL;

    Json reply = Json::object();
    try {
        HttpResponse response = http_post_json(join_url(base, "/auth/refresh"), Json{{"refresh_token", refresh}}, {},
                                               options_.refresh_timeout_seconds, {.cancel = cancel});
        if (response.status != 200) return failed("the service answered HTTP " + std::to_string(response.status));
        const std::string type = ascii_lower(response.header("content-type"));
        if (type.rfind("application/json", 0) == 0) {
            reply = try_parse_json(response.body);
            if (reply.is_discarded() || !reply.is_object()) return failed("the reply is not a JSON object");
        }
    } catch (const TransportError& e) {
        return failed(e.what());
    }
    std::string token = first_token(reply);
    if (token.empty()) return failed("the reply carries no access token");

    // Whatever is stored here is sent again later: a token that would split a header, or a reply
    // that moves the refresh (and the refresh token with it) to another address, is refused whole.
    for (const char* key : {"access_token", "session_token", "token", "refresh_token"}) {
        if (has_control_character(member_text(reply, key))) {
            return failed("the reply's " + std::string(key) + " holds a control character");
        }
    }
    if (reply.contains("server_url")) {
        auto without_slashes = [](std::string url) {
            while (!url.empty() && url.back() == '/') url.pop_back();
            return url;
        };
        if (without_slashes(member_text(reply, "server_url")) != without_slashes(base)) {
            return failed("the reply would change the service address");
        }
    }

    for (auto it = reply.begin(); it != reply.end(); ++it) data[it.key()] = it.value();
    data["access_token"] = token;
    data[kRefreshedTokenDigest] = sha256_hex(_clean_session_secret(trim(token)));
    std::string expires = member_text(reply, "token_expires_at");
    if (expires.empty()) {
        data.erase(kRefreshedTokenExpiry);
    } else {
        data[kRefreshedTokenExpiry] = expires;
    }
    _save_data(data);
    _write_session_tokens(data);
    return {token, ""};
}

std::string TOVUAuth::get_access_token(const CancelHandle& cancel) { return access_token_state(cancel).token; }

AccessTokenState TOVUAuth::access_token_state(const CancelHandle& cancel) {
    Json session = _load_session_token_data();
    Json data = _effective_data(session);
    std::string token = first_token(data);
    if (token.empty()) return {"", "no access token is stored and session.token is empty or missing"};
    if (token.rfind("local-", 0) == 0) return {"", "the access token is a local placeholder (\"local-\")"};
    if (has_control_character(token)) return {"", "the access token holds a control character, so it is never sent"};

    auto expired = [](const std::string& expires) {
        auto when = detail::parse_expiry(expires);
        return when && *when <= std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
    };
    if (session.contains("access_token")) {
        // The sign-in application's token has no known expiry; a token this program refreshed
        // and wrote there has, for as long as it is still the one in the file.
        bool ours = member_text(data, kRefreshedTokenDigest) == sha256_hex(token);
        if (ours && expired(member_text(data, kRefreshedTokenExpiry))) return refresh_with_reason(cancel);
        return {token, ""};
    }
    if (expired(member_text(data, "token_expires_at"))) return refresh_with_reason(cancel);
    return {token, ""};
}

// Takes the whole path of get_access_token(), so an expired token sets off a refresh and the call
// may wait for the network.
bool TOVUAuth::is_authenticated() { return !get_access_token().empty(); }

std::string TOVUAuth::get_user_id() { return member_text(_load_data(), "user_id"); }

std::string TOVUAuth::get_user_email() { return member_text(_load_data(), "user_email"); }

// Touches no file and contacts no service; it echoes the user id and address it was given.
Json TOVUAuth::interactive_login(const InteractiveLoginOptions& options) {
    return Json{{"status", "disabled"},
                {"user_id", options.user_id},
                {"user_email", options.email},
                {"detail", "Local fake login is disabled; use /auth/login for production tokens."}};
}

Json TOVUAuth::logout() {
    // The file is emptied and not deleted: while it exists, _load_data() does not go back to the
    // earlier token files, which could bring the old sign-in back.
    _save_data(Json::object());
    // Left in place, the session files would keep the user signed in.
    for (const char* name : {kSessionToken, kSessionRefresh, kSessionEmail}) {
        std::error_code ec;
        // A file that is already missing sets no error, so logging out twice works. A real failure
        // stops here and leaves the remaining session files in place.
        fs::remove(config_dir_ / name, ec);
        if (ec) throw FileError("Cannot remove " + path_text(config_dir_ / name) + ": " + ec.message());
    }
    return Json{{"status", "ok"}};
}

std::string TOVUAuth::get_local_bridge_token() {
    try {
        auto data = read_object(config_dir_ / "local_bridge_token.json");
        std::string token = data ? member_text(*data, "local_bridge_token") : "";
        // A token with a control character is treated like a missing one, so callers have a single
        // case to handle: the empty string.
        return has_control_character(token) ? "" : token;
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace tovu
