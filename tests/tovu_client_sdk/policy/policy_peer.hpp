#pragma once
// Test-only access to a policy manager's fields and defaults, so a test can set up a policy
// without a file and compare against the defaults a missing file gives.
#include <filesystem>
#include <optional>
#include <string>

#include "tovu_client_sdk/policy.hpp"

namespace tovu {

struct PolicyManagerTestPeer {
    static PolicySettings& settings(PolicyManager& manager) { return manager.settings_; }
    static void set_defaults(PolicyManager& manager) { manager._set_defaults(); }
    static ExecutionMode normalize_mode(const Json& value) { return PolicyManager::_normalize_mode(value); }
    static const std::optional<std::string>& user_id(const PolicyManager& manager) { return manager.user_id_; }
    static const std::optional<std::string>& device_id(const PolicyManager& manager) { return manager.device_id_; }
    static const std::filesystem::path& policy_file(const PolicyManager& manager) { return manager.policy_file_; }
    // The first-written rules alone, which the later ones may only make stricter.
    static PolicyVerdict base_verdict(const PolicyManager& manager, const std::string& tool, const Json& parameters,
                                      const std::optional<std::string>& project_path) {
        return manager._base_verdict(tool, tool, parameters, project_path);
    }
    static bool base_confirmation(const PolicyManager& manager, const std::string& tool, const Json& parameters) {
        return manager._base_confirmation(tool, parameters);
    }
};

// The manager's fields, writable.
inline PolicySettings& fields(PolicyManager& manager) { return PolicyManagerTestPeer::settings(manager); }

}  // namespace tovu
