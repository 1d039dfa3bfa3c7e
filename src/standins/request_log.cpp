/*
 * Writes each request as one line of JSON to an append-only file, with secrets masked before they
 * reach the disk. `record` lets `entry` build the line, which sends headers through `mask_header`
 * and query values and parsed bodies through `mask_json`. Text that is not JSON goes through the
 * token masking alone. The file stays open for the lifetime of the log.
 */
#include "standins/request_log.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "standins/secrets.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"

namespace tovu::standin {
namespace {

// Looks for the words anywhere in the name and in any case, so "refresh_token" and "Set-Cookie"
// match, and so does the harmless "token_type".
bool secret_name(const std::string& name) {
    std::string n = ascii_lower(name);
    for (const char* word : {"token", "secret", "password", "authorization", "cookie"}) {
        if (n.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

Json mask_json(const Json& value) {
    if (value.is_string()) return mask_tokens_in_text(value.get<std::string>());
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(mask_json(item));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, item] : value.items()) {
            // Only a non-empty string is replaced as a whole. An empty one stays visible as empty,
            // and an object or array under such a name is walked through member by member.
            bool hide = secret_name(key) && item.is_string() && !item.get<std::string>().empty();
            out[mask_tokens_in_text(key)] = hide ? Json("***") : mask_json(item);
        }
        return out;
    }
    return value;
}

// Keeps the scheme but not the credentials: "Bearer abc" becomes "Bearer ***", while "abc" without
// a blank becomes "***". Empty values stay empty, so the log still tells a missing credential from
// a hidden one.
std::string mask_header(const std::string& name, const std::string& value) {
    std::string n = ascii_lower(name);
    if (n == "authorization" || n == "proxy-authorization") {
        auto blank = value.find(' ');
        if (blank == std::string::npos) return value.empty() ? value : "***";
        std::string credentials = value.substr(blank + 1);
        return value.substr(0, blank + 1) + (credentials.empty() ? "" : "***");
    }
    if (secret_name(n)) return value.empty() ? value : "***";
    return mask_tokens_in_text(value);
}

RequestLog::RequestLog(fs::path file, std::string role) : file_(std::move(file)), role_(std::move(role)) {
    // Appending keeps earlier entries, and a newly created file is accessible to its owner only.
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) throw FileError("cannot open the request log " + path_text(file_) + ": " + std::strerror(errno));
}

RequestLog::~RequestLog() {
    if (fd_ >= 0) ::close(fd_);
}

Json RequestLog::entry(const httplib::Request& request) const {
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers) {
        // httplib adds these itself; they were not sent by the client.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        std::string shown = mask_header(name, replace_invalid_utf8(value));
        // A header sent more than once is joined into one value, each part masked by itself: two
        // cookies give "***, ***".
        if (headers.contains(name)) {
            headers[name] = headers[name].get<std::string>() + ", " + shown;
        } else {
            headers[name] = shown;
        }
    }
    // httplib also files a form body under params; only a query of the address is logged there.
    Json params = Json::object();
    if (request.target.find('?') != std::string::npos) {
        for (const auto& [name, value] : request.params) params[name] = mask_json(Json(replace_invalid_utf8(value)));
    }

    Json line = Json::object();
    line["time"] = now_timestamp();
    line["role"] = role_;
    line["method"] = request.method;
    line["path"] = replace_invalid_utf8(request.path);
    if (!params.empty()) line["query"] = params;
    line["headers"] = headers;
    const std::string& body = request.body;
    if (body.size() > kMaxLoggedBodyBytes) {
        // A body cut short would no longer parse as JSON, so it is masked as plain text.
        // `body_bytes` below still gives the full size.
        line["body"] = mask_tokens_in_text(replace_invalid_utf8(utf8_prefix(body.substr(0, kMaxLoggedBodyBytes), kMaxLoggedBodyBytes)));
        line["body_truncated"] = true;
    } else if (body.empty()) {
        line["body"] = "";
    } else {
        Json parsed = try_parse_json(body);
        // Valid JSON is logged as a JSON value and not as a quoted string, which lets members be
        // masked by name.
        line["body"] = parsed.is_discarded() ? Json(mask_tokens_in_text(replace_invalid_utf8(body))) : mask_json(parsed);
    }
    line["body_bytes"] = body.size();
    return line;
}

void RequestLog::record(const httplib::Request& request) {
    // Without indentation, and with line breaks inside strings escaped, an entry fills exactly one
    // line. The replace handler keeps `dump` from throwing on invalid UTF-8.
    std::string text = entry(request).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    // One write per line, so that two roles appending to one file never interleave their lines.
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A write may take only part of the data, so the loop continues with the rest. The lock
        // keeps other threads' entries out of the gap.
        ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a full disk must not stop the stand-in from answering
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace tovu::standin
