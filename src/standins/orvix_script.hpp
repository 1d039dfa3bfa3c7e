#pragma once
// Scripted replies of the Orvix stand-in's ask and continue endpoints.
//
// A script is a JSON file: {"rules": [rule, ...]} (or the list of rules alone). The first rule
// that matches a request decides its reply; a request that no rule matches gets the stand-in's
// plain answer. A rule's members:
//   "endpoint"      "ask" or "continue"; both when absent
//   "text_contains" matches when the request's text (ask: `text`, continue: `original_query`)
//                   contains this text
//   "iteration"     matches a continue whose `iteration` equals this number (never an ask)
//   "times"         the rule is used this many times at most
//   "status"        the reply's HTTP status (default 200)
//   "delay_ms"      waits this long before answering (at most 60000)
//   "merge"         an object laid over the plain answer (e.g. {"suggested_actions": [...]})
//   "body"          any JSON value sent instead of the plain answer
//   "body_text"     a text sent as it is, with "content_type" (default "text/plain")
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu::standin {

namespace fs = std::filesystem;

struct ScriptRequest {
    std::string endpoint;  // "ask" or "continue"
    std::string text;
    std::optional<long long> iteration;
};

struct ScriptRule {
    std::optional<std::string> endpoint;
    std::optional<std::string> text_contains;
    std::optional<long long> iteration;
    std::optional<long long> times;
    int status = 200;
    long long delay_ms = 0;
    std::optional<Json> merge;
    std::optional<Json> body;
    std::optional<std::string> body_text;
    std::string content_type = "text/plain";
};

class OrvixScript {
public:
    OrvixScript() = default;
    // Reads and checks the script; throws Error naming the rule and member that are wrong.
    static OrvixScript load(const fs::path& file);
    static OrvixScript from_json(const Json& script);

    // The first matching rule (its use counted), nullopt when none matches.
    std::optional<ScriptRule> match(const ScriptRequest& request);

private:
    std::vector<ScriptRule> rules_;
    std::vector<long long> used_;
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

}  // namespace tovu::standin
