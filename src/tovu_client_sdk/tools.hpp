#pragma once
// ToolManager: runs one tool request suggested by the assistant. It reloads and consults the
// execution policy, refuses the request or holds it for confirmation, sends an allowed request to
// the local bridge, records the outcome (a tool_results row and an audit entry) and returns the
// bridge's reply or a failure map. Refusals, holds and bridge failures come back as maps; only a
// failed audit write of a refusal or a failure reaches the caller as an error. Every request
// leaves one audit entry whose summary says, under `decision`, which rule decided and whether a
// person approved it.
//
// A run cancelled through its handle while the bridge works on it is recorded like a failure
// (a tool_results row and a "tool_error" audit entry whose error is kToolCancelledText, with
// `cancelled` true) and then ends in CancelledError: the bridge may have run the tool or not. A
// handle already triggered before the request ends in CancelledError with nothing sent or written.
//
// Threads: run_tool, executor's function and list_tools may run on a worker thread while the GUI
// thread uses the facade: each request judges the policy on a snapshot loaded for it alone, and
// the records go through connections of their own. set_project_path belongs to the thread that
// runs the requests (set it before handing the manager to a worker).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tovu_client_sdk/approval.hpp"
#include "tovu_client_sdk/audit.hpp"
#include "tovu_client_sdk/bridge/client.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/policy.hpp"

namespace tovu {

namespace fs = std::filesystem;
class TOVUAuth;

inline constexpr std::size_t kToolResultMaxChars = 20000;
inline constexpr std::size_t kAuditOutputMaxChars = 1000;

// The text returned for a bridge reply of status 401.
inline constexpr const char* kBridgeUnauthorizedText =
    "Local Bridge rejected the tool request with HTTP 401. This usually means X-TOVU-Local-Token is "
    "missing/stale or the bridge was started with a different APPDATA than the client. Restart Local "
    "Bridge from the same user session and verify %APPDATA%\\TOVU\\local_bridge_token.json.";

// The recorded error of a tool run stopped while the bridge was running it.
inline constexpr const char* kToolCancelledText =
    "Cancelled: the tool run was stopped while the local bridge was running it; its outcome there is unknown.";

struct RunToolOptions {
    std::optional<std::string> conversation_id;
    std::optional<std::string> project_id;
    std::optional<std::string> module_id;
    bool confirmed = false;
    CancelHandle cancel;  // stops the bridge call at once; see run_tool
    // The project folder for the containment rule; set_project_path's folder when absent.
    std::optional<std::string> project_folder;
    // Asked when the policy holds the request and it is not confirmed: an approval runs it as
    // confirmed, a refusal (or no approver) returns the held result. May block while a person
    // decides; must outlive the call.
    Approver* approver = nullptr;
};

// The policy's answer for a request as the runner judges it, with the mode it was judged under.
struct ToolJudgement {
    PolicyJudgement judgement;
    ExecutionMode mode = ExecutionMode::SUGGEST_ONLY;
};

struct ToolResultRecord {
    std::optional<std::string> conversation_id;
    std::optional<std::string> project_id;
    std::optional<std::string> module_id;
};

struct ToolManagerParts {
    fs::path config_dir;
    std::shared_ptr<TOVUAuth> auth;
    std::string local_bridge_url;
    std::shared_ptr<AuditLogger> audit;  // the trail every request is recorded in
    BridgeClientOptions bridge_options = {};
};

// The tools the local bridge offers (its /tools list); an empty list when it does not answer, or
// answers with an error or without a list. Needs no tool runner, so that a folder that is not set
// up can be asked about.
Json list_bridge_tools(BridgeClient& bridge, const CancelHandle& cancel = {});

// The judgement of a request as it would run through `bridge`, nothing run or recorded: `policy`
// as loaded, `config_dir` a configuration folder, the bridge asked for the folder it acts on only
// when the request needs it. Both the runner and a look at a request without running it judge
// through this, so that they answer alike; needs no tool runner, so that a folder that is not
// set up can be asked about.
ToolJudgement judge_tool_request(const PolicyManager& policy, BridgeClient& bridge, const fs::path& config_dir,
                                 const std::string& tool_name, const Json& parameters,
                                 const std::optional<std::string>& project_folder, const CancelHandle& cancel = {});

class ToolManager {
public:
    explicit ToolManager(ToolManagerParts parts);

    Json run_tool(const std::string& tool_name, const Json& parameters, const RunToolOptions& options = {});
    // The judgement run_tool makes, nothing run or recorded: the policy file read anew, the
    // facade's folder a configuration folder, the bridge asked for its own folder only when the
    // request names none. The project folder is set_project_path's when absent.
    ToolJudgement judge(const std::string& tool_name, const Json& parameters,
                        const std::optional<std::string>& project_folder = std::nullopt, const CancelHandle& cancel = {});
    // The tool executor of the multi-round loop: run_tool with the name, parameters and the loop's
    // cancellation handle. The function refers to this manager, which must outlive it.
    std::function<Json(const std::string&, const Json&, const CancelHandle&)> executor();

    // The bridge's list of tool descriptions; [] on any failure.
    // Ends at once when `cancel` is triggered (CancelledError).
    Json list_tools(const CancelHandle& cancel = {});
    void set_project_path(const std::string& path);
    const std::optional<std::string>& project_path() const { return project_path_; }

    const fs::path& config_dir() const { return config_dir_; }
    const std::shared_ptr<AuditLogger>& audit() const { return audit_; }

private:
    friend struct ToolManagerTestPeer;

    // Writes the tool_results row; never fails (a missing database or any error skips the row).
    void _record_tool_result(const std::string& tool_name, const Json& parameters, const Json& result, bool success,
                             const ToolResultRecord& ids = {});
    // device_id of local_bridge_token.json, read anew; "unknown-device" when unavailable.
    std::string _device_id() const;
    Json failure(const std::string& tool_name, const Json& parameters, const RunToolOptions& options,
                 const std::string& error, std::optional<long> http_status, const Json& decision,
                 bool cancelled = false);

    fs::path config_dir_;
    std::shared_ptr<TOVUAuth> auth_;
    BridgeClient bridge_;
    std::shared_ptr<AuditLogger> audit_;
    std::optional<std::string> project_path_;
};

}  // namespace tovu
