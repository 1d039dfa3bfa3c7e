#pragma once
// The request log of a stand-in: one JSON line per request received (method, path, headers,
// body), with every token value masked, so that tests can check what a client really sent.
#include <filesystem>
#include <mutex>
#include <string>

#include "tovu_client_sdk/common/json.hpp"

namespace httplib {
struct Request;
}

namespace tovu::standin {

namespace fs = std::filesystem;

// Bodies longer than this are logged as their first bytes, as text, with "body_truncated".
inline constexpr std::size_t kMaxLoggedBodyBytes = 1024 * 1024;

// The JSON value with every token masked: the whole text of a member whose name speaks of a
// token, secret, password or authorisation, and each stand-in token inside any other text.
Json mask_json(const Json& value);

// A header value as it may be logged: the authorisation scheme kept and its credentials masked,
// a token header masked whole, any other value with its stand-in tokens masked.
std::string mask_header(const std::string& name, const std::string& value);

class RequestLog {
public:
    // Appends to the file (created readable by its owner only); throws FileError.
    RequestLog(fs::path file, std::string role);
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    void record(const httplib::Request& request);

    // The line that record() writes, without the line feed.
    Json entry(const httplib::Request& request) const;

private:
    fs::path file_;
    std::string role_;
    int fd_ = -1;
    std::mutex mutex_;
};

}  // namespace tovu::standin
