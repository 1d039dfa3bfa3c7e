#pragma once
// The execution policy: which tool requests of the assistant may run on this machine, and which
// need the user's explicit confirmation. The policy lasts in execution_policy.json in the default
// configuration folder; the tool runner reloads it before every request.
#include <array>
#include <filesystem>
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

class PolicyManager {
public:
    // Computes the policy file in the default configuration folder and loads it.
    explicit PolicyManager(std::optional<std::string> user_id = std::nullopt,
                           std::optional<std::string> device_id = std::nullopt);

    // Loads the file again, replacing all four policy fields.
    void reload();
    // Writes the file (whole-file replacement) with updated_at set now; errors reach the caller.
    void save();

    PolicyDecision check_tool_allowed(const std::string& tool_name, const Json& parameters,
                                      const std::optional<std::string>& project_path = std::nullopt) const;
    bool requires_confirmation(const std::string& tool_name, const Json& parameters) const;

    void _set_defaults();
    void _load_policy();
    static ExecutionMode _normalize_mode(const Json& value);

    // The identity given at construction; no decision consults it.
    std::optional<std::string> user_id;
    std::optional<std::string> device_id;
    fs::path config_dir;
    fs::path policy_file;

    ExecutionMode mode = ExecutionMode::SUGGEST_ONLY;
    Json permissions = Json::object();  // permission name -> flag
    std::vector<std::string> allowed_roots;
    std::vector<std::string> blocked_commands;
};

// The process-wide manager: the first call creates it with the ids given; later calls return it
// and ignore their arguments.
std::shared_ptr<PolicyManager> get_policy_manager(const std::optional<std::string>& user_id = std::nullopt,
                                                  const std::optional<std::string>& device_id = std::nullopt);

namespace testing {
void reset_policy_manager();
}  // namespace testing

}  // namespace tovu
