#pragma once
// The execution policy: which tool requests of the assistant may run on this machine, and which
// need the user's explicit confirmation. The policy lasts in execution_policy.json in the default
// configuration folder; the tool runner reloads it before every request.
//
// Threads: a PolicyManager is plain data with no lock: use each instance from one thread. The tool
// runner never shares one: it judges each request on a manager loaded for that request alone, so
// the dialog may edit and save the process-wide manager on the GUI thread meanwhile.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

namespace fs = std::filesystem;

enum class ExecutionMode {
    OBSERVE_ONLY,
    SUGGEST_ONLY,
    CONFIRM_EACH,
    EXECUTE_CONFIRMED,
    EXECUTE_AUTO_PROJECT,
    DEVELOPER,
    FULL_LOCAL,
};

inline constexpr std::array<ExecutionMode, 7> kExecutionModes = {
    ExecutionMode::OBSERVE_ONLY,      ExecutionMode::SUGGEST_ONLY, ExecutionMode::CONFIRM_EACH,
    ExecutionMode::EXECUTE_CONFIRMED, ExecutionMode::EXECUTE_AUTO_PROJECT,
    ExecutionMode::DEVELOPER,         ExecutionMode::FULL_LOCAL,
};

// The mode's value text ("observe_only", ...), its form in the file and in messages.
std::string_view mode_value(ExecutionMode mode);

// The mode with exactly that value text; throws tovu::Error for any other text.
ExecutionMode execution_mode_from_value(std::string_view value);

// A permission flag or the `overwrite` parameter: granted when truthy (true, a non-zero number, a
// non-empty text, array or object).
bool flag_is_set(const Json& value);

// The answer of check_tool_allowed: the reason is empty when the request is allowed.
using PolicyDecision = std::pair<bool, std::string>;

enum class VerdictKind { allowed, held, refused };

// The whole answer for one request: whether it may run, may run only with a person's
// confirmation, or may not run, and which rule decided on what.
struct PolicyVerdict {
    VerdictKind kind = VerdictKind::allowed;
    std::string reason;   // a refusal's or a hold's reason; "" when allowed outright
    std::string rule;     // the name of the rule in the decision table (mode, permission,
                          // blocked_pattern, containment, unsafe_path, unsafe_command,
                          // command_segment, own_secret, configuration_folder, protected_path,
                          // confirmation); "" when allowed outright
    std::string matched;  // what the rule matched: a pattern, a command, a path
};

struct JudgeOptions {
    std::optional<std::string> project_path;
    // Configuration folders besides the policy's own (the SDK's folder when it was given another).
    std::vector<fs::path> configuration_folders;
    // The folder the bridge acts on when a request names none (its root), asked only when a
    // request needs it; no function, or nullopt from it: unknown, and such a request is held.
    std::function<std::optional<fs::path>()> bridge_folder;
    // Where relative paths run when the request has neither `cwd` nor a project: the program's
    // current folder when absent.
    std::optional<fs::path> working_folder;
};

// A judged request: the verdict, and the parameters in the form they are judged in and must be
// sent in (every path a key names made absolute from the folder it runs in, the folder the
// bridge would pick filled in), so that the bridge runs what was judged.
struct PolicyJudgement {
    PolicyVerdict verdict;
    Json parameters;
};

// A tool's name as the policy judges it: trimmed and in lower case.
std::string judged_tool_name(std::string_view name);

// Text form of a verdict's kind: "allowed", "held", "refused".
std::string_view verdict_text(VerdictKind kind);

// The `decision` member of an audit entry and of `tovu policy check`: mode, verdict, rule,
// matched, reason, whether the caller passed the confirmation flag and whether a person approved.
Json decision_json(const PolicyVerdict& verdict, ExecutionMode mode, bool confirmed, bool approved_by_person);

// The four policy fields as the file holds them; the dialog edits a copy and hands it to save.
struct PolicySettings {
    ExecutionMode mode = ExecutionMode::SUGGEST_ONLY;
    Json permissions = Json::object();  // permission name -> flag
    std::vector<std::string> allowed_roots;
    std::vector<std::string> blocked_commands;
    // Credential locations whose reads and writes are held for confirmation ("~" allowed).
    std::vector<std::string> protected_paths;
    // The list came from the policy file (which then keeps it as written) rather than from the
    // defaults of this release.
    bool protected_paths_from_file = false;
};

class PolicyManager {
public:
    // Computes the policy file in the default configuration folder and loads it.
    explicit PolicyManager(std::optional<std::string> user_id = std::nullopt,
                           std::optional<std::string> device_id = std::nullopt);

    // Loads the file again, replacing all four policy fields.
    void reload();
    // Writes the file (whole-file replacement) with updated_at set now; errors reach the caller.
    void save();
    // Takes these fields and writes them; a failed write leaves the manager as it was, so the
    // manager never holds a policy the file does not.
    void save(PolicySettings settings);

    const PolicySettings& settings() const { return settings_; }

    PolicyDecision check_tool_allowed(const std::string& tool_name, const Json& parameters,
                                      const std::optional<std::string>& project_path = std::nullopt) const;
    bool requires_confirmation(const std::string& tool_name, const Json& parameters) const;
    // Every rule at once. The name is judged both as received and as judged_tool_name gives it,
    // and the stricter answer counts; the first-written rules (exact names, commands as plain
    // text) come first, so the later ones only ever refuse or hold more.
    PolicyVerdict judge(const std::string& tool_name, const Json& parameters, const JudgeOptions& options = {}) const;
    // The same, with the parameters as they are to be sent.
    PolicyJudgement judge_request(const std::string& tool_name, const Json& parameters,
                                  const JudgeOptions& options = {}) const;

private:
    friend struct PolicyManagerTestPeer;

    void _set_defaults();
    void _load_policy();
    static ExecutionMode _normalize_mode(const Json& value);
    // The first-written rules of the decision table alone, for one spelling of the name (messages
    // show `shown_name`).
    PolicyVerdict _base_verdict(const std::string& lookup_name, const std::string& shown_name, const Json& parameters,
                                const std::optional<std::string>& project_path) const;
    bool _base_confirmation(const std::string& lookup_name, const Json& parameters) const;

    // The identity given at construction; no decision consults it.
    std::optional<std::string> user_id_;
    std::optional<std::string> device_id_;
    fs::path config_dir_;
    fs::path policy_file_;
    PolicySettings settings_;
};

// The blocked patterns of a new policy file: the nine Windows ones and, on other systems, the
// POSIX ones after them.
std::vector<std::string> default_blocked_commands();

// The process-wide manager of the configuration folder in effect (default_config_dir at the call):
// the first call for a folder creates its manager with the ids given; later calls for that folder
// return it and ignore their arguments, and a call after the folder changed gets that folder's.
std::shared_ptr<PolicyManager> get_policy_manager(const std::optional<std::string>& user_id = std::nullopt,
                                                  const std::optional<std::string>& device_id = std::nullopt);

namespace detail {
// Shared by the rule files of the policy.
Json policy_parameter(const Json& parameters, const char* name);  // null when absent
std::string policy_parameter_text(const Json& value);              // as received; "" for null
bool is_project_write_tool(std::string_view name);
bool is_read_only_tool(std::string_view name);
bool is_always_confirm_tool(std::string_view name);
std::optional<std::string_view> tool_permission(std::string_view name);  // nullopt: needs none
bool is_confirmation_mode(ExecutionMode mode);
bool is_read_only_mode(ExecutionMode mode);
bool policy_path_within(const std::string& root, const std::string& candidate);
bool permission_granted(const Json& permissions, std::string_view name);
}  // namespace detail

}  // namespace tovu
