#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/platform.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/folder_instances.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/protected_paths.hpp"

namespace tovu {
namespace {

constexpr const char* kPolicyFileName = "execution_policy.json";

// Used in both directions: enum to text when saving, text to enum when reading. A mode without a
// row would be saved as suggest_only. The array size must equal the number of rows, since a spare
// slot would be a default pair with an empty name.
constexpr std::array<std::pair<ExecutionMode, std::string_view>, 7> kModeValues = {{
    {ExecutionMode::OBSERVE_ONLY, "observe_only"},
    {ExecutionMode::SUGGEST_ONLY, "suggest_only"},
    {ExecutionMode::CONFIRM_EACH, "confirm_each"},
    {ExecutionMode::EXECUTE_CONFIRMED, "execute_confirmed"},
    {ExecutionMode::EXECUTE_AUTO_PROJECT, "execute_auto_project"},
    {ExecutionMode::DEVELOPER, "developer"},
    {ExecutionMode::FULL_LOCAL, "full_local"},
}};

// These names pass the mode check in the read-only modes but can still fail the permission check:
// in observe_only, web_search is refused unless internet_access is granted.
constexpr std::array<std::string_view, 9> kReadOnlyTools = {
    "read_file",   "list_directory", "search_in_files", "analyze_image",   "analyze_image_content",
    "build_project_knowledge_tree", "web_search", "fetch_url", "browser_get_text",
};

// _base_verdict holds the target path of these tools inside the project folder; execute_command is
// held to allowed_roots through its cwd instead.
constexpr std::array<std::string_view, 5> kProjectWriteTools = {
    "write_file", "replace_in_file", "create_directory", "delete_file", "delete_directory",
};

// These need confirmation in every mode and with any parameters; write_file joins them only when
// it overwrites.
constexpr std::array<std::string_view, 4> kAlwaysConfirmTools = {
    "delete_file", "delete_directory", "install_package", "execute_command",
};

// A tool without a row, such as browser_get_text, meets no permission check in _base_verdict, so a
// new tool that needs a permission needs a row here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kToolPermissions = {{
    {"read_file", "read_files"},
    {"list_directory", "read_files"},
    {"search_in_files", "read_files"},
    {"analyze_image", "read_files"},
    {"analyze_image_content", "read_files"},
    {"build_project_knowledge_tree", "read_files"},
    {"write_file", "write_files"},
    {"replace_in_file", "write_files"},
    {"create_directory", "write_files"},
    {"delete_file", "delete_files"},
    {"delete_directory", "delete_files"},
    {"execute_command", "execute_commands"},
    {"web_search", "internet_access"},
    {"fetch_url", "internet_access"},
    {"install_package", "install_packages"},
}};

// The comparison is exact and case-sensitive; other spellings match only after judged_tool_name.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

namespace detail {

// In these two modes _base_verdict refuses every call and _base_confirmation answers true for
// every call.
bool is_confirmation_mode(ExecutionMode mode) {
    return mode == ExecutionMode::CONFIRM_EACH || mode == ExecutionMode::EXECUTE_CONFIRMED;
}

bool is_read_only_mode(ExecutionMode mode) {
    return mode == ExecutionMode::OBSERVE_ONLY || mode == ExecutionMode::SUGGEST_ONLY;
}

// A request parameter; null when absent or when the parameters are not a map at all.
Json policy_parameter(const Json& parameters, const char* name) {
    if (!parameters.is_object()) return nullptr;
    auto it = parameters.find(name);
    return it == parameters.end() ? Json(nullptr) : *it;
}

// The text a parameter carries, as received; a non-text value in its text form.
std::string policy_parameter_text(const Json& value) { return value.is_null() ? std::string() : to_text(value); }

bool is_project_write_tool(std::string_view name) { return contains(kProjectWriteTools, name); }
bool is_read_only_tool(std::string_view name) { return contains(kReadOnlyTools, name); }
bool is_always_confirm_tool(std::string_view name) { return contains(kAlwaysConfirmTools, name); }

std::optional<std::string_view> tool_permission(std::string_view name) {
    for (const auto& [tool, permission] : kToolPermissions) {
        if (tool == name) return permission;
    }
    return std::nullopt;
}

// A permission that is absent counts as denied. The value need not be a boolean: whatever is_empty
// does not call empty grants it.
bool permission_granted(const Json& permissions, std::string_view name) {
    if (!permissions.is_object()) return false;
    auto it = permissions.find(std::string(name));
    return it != permissions.end() && flag_is_set(*it);
}

bool policy_path_within(const std::string& root, const std::string& candidate) {
    // The file system would see such a path only up to the NUL.
    if (root.find('\0') != std::string::npos || candidate.find('\0') != std::string::npos) return false;
    try {
        return is_within(path_from_text(root), path_from_text(candidate));
    } catch (const std::exception&) {
        // A path that cannot even be formed is not inside anything.
        return false;
    }
}

}  // namespace detail

namespace {
using detail::policy_parameter;
using detail::policy_parameter_text;


// A list member of the policy file as texts; nullopt when it is neither absent/null nor an array
// of texts.
std::optional<std::vector<std::string>> text_list(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::vector<std::string>{};
    if (!it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *it) {
        // One wrong item spoils the whole list: ["format", 7] gives nullopt, not ["format"].
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

std::string_view mode_value(ExecutionMode mode) {
    for (const auto& [m, value] : kModeValues) {
        if (m == mode) return value;
    }
    // Reached only by a value outside the table, which thus reads as one of the two read-only
    // modes.
    return "suggest_only";
}

// Stricter than _normalize_mode: "Developer" throws here, while there it is lower-cased and
// accepted.
ExecutionMode execution_mode_from_value(std::string_view value) {
    for (const auto& [m, text] : kModeValues) {
        if (text == value) return m;
    }
    throw Error("Unknown execution mode: " + std::string(value));
}

bool flag_is_set(const Json& value) { return !is_empty(value); }

PolicyManager::PolicyManager(std::optional<std::string> user_id, std::optional<std::string> device_id)
    : user_id_(std::move(user_id)), device_id_(std::move(device_id)) {
    // The order matters: the file path is built from the folder, and _load_policy reads that path.
    config_dir_ = default_config_dir();
    policy_file_ = config_dir_ / kPolicyFileName;
    _load_policy();
}

// Every path through _load_policy assigns the same five fields, so changes made in memory and not
// saved are lost.
void PolicyManager::reload() { _load_policy(); }

void PolicyManager::_set_defaults() {
    settings_.mode = ExecutionMode::SUGGEST_ONLY;
    settings_.permissions = Json{{"read_files", true},        {"write_files", false},      {"execute_commands", false},
                       {"browser_control", false},  {"internet_access", false},  {"install_packages", false},
                       {"delete_files", false},     {"actions_outside_project", false}};
    settings_.allowed_roots.clear();
    settings_.blocked_commands = default_blocked_commands();
    settings_.protected_paths = default_protected_paths();
    settings_.protected_paths_from_file = false;
}

std::vector<std::string> default_blocked_commands() {
    // _base_verdict searches for these as substrings, not whole words, so "format" also stops a
    // command containing "--format=short".
    std::vector<std::string> patterns = {"format",      "rd /s",    "del /f",     "shutdown", "reboot",
                                         "taskkill /f", "net user", "reg delete", "sc delete"};
    if constexpr (!kWindows) {
        // The capital R in the chmod pattern still matches, as pattern and command are both
        // lower-cased for the comparison.
        for (const char* p : {"rm -rf /", "rm -rf ~", "mkfs", "dd of=/dev/", "poweroff", "halt", "chmod -R 777 /",
                              ":(){ :|:& };:"}) {
            patterns.emplace_back(p);
        }
    }
    return patterns;
}

// How a policy file is read:
// - missing, unreadable, not UTF-8, not JSON, or not a JSON object: the defaults, all four fields;
// - `mode` of any type goes through _normalize_mode (a non-text value reads as suggest_only);
// - a member that is absent or null reads as empty (no permission granted, no root, no pattern);
// - a member of another type than listed (`permissions` not an object, `allowed_roots` or
//   `blocked_commands` not an array of texts, e.g. a pattern that is a number) makes the whole
//   file count as broken: the defaults apply to all four fields, as for a file that cannot be
//   parsed. Guessing what such a file meant could grant more than its author intended, while the
//   defaults are the most restrictive policy there is.
// The file is replaced whole by its writers, so a read sees either the old or the new content.
void PolicyManager::_load_policy() {
    std::error_code ec;
    if (!fs::exists(policy_file_, ec)) {
        _set_defaults();
        return;
    }
    Json data;
    try {
        data = try_parse_json(read_text_file(policy_file_));
    } catch (const std::exception&) {
        data = Json(nlohmann::detail::value_t::discarded);
    }
    if (data.is_discarded() || !data.is_object()) {
        _set_defaults();
        return;
    }
    Json loaded_permissions = Json::object();
    if (auto it = data.find("permissions"); it != data.end() && !it->is_null()) {
        if (!it->is_object()) {
            _set_defaults();
            return;
        }
        loaded_permissions = *it;
    }
    auto roots = text_list(data, "allowed_roots");
    auto patterns = text_list(data, "blocked_commands");
    if (!roots || !patterns) {
        _set_defaults();
        return;
    }
    // Files written before the member existed, and a member of another type, get the defaults:
    // a missing list must not open the credential folders.
    auto guarded = data.contains("protected_paths") ? text_list(data, "protected_paths") : std::nullopt;
    auto mode_it = data.find("mode");
    settings_.mode = _normalize_mode(mode_it == data.end() ? Json(nullptr) : *mode_it);
    settings_.permissions = std::move(loaded_permissions);
    settings_.allowed_roots = std::move(*roots);
    settings_.blocked_commands = std::move(*patterns);
    settings_.protected_paths_from_file = guarded && !data["protected_paths"].is_null();
    settings_.protected_paths = settings_.protected_paths_from_file ? std::move(*guarded) : default_protected_paths();
}

ExecutionMode PolicyManager::_normalize_mode(const Json& value) {
    if (is_empty(value)) return ExecutionMode::SUGGEST_ONLY;
    if (!value.is_string()) return ExecutionMode::SUGGEST_ONLY;
    // " Full_Local " becomes "full_local" and matches; a misspelt name matches no row and ends as
    // suggest_only.
    std::string text = ascii_lower(trim(value.get<std::string>()));
    // This name has no row in kModeValues, so it is accepted on reading only and is saved back as
    // execute_auto_project.
    if (text == "execute_safe") return ExecutionMode::EXECUTE_AUTO_PROJECT;
    for (const auto& [m, name] : kModeValues) {
        if (name == text) return m;
    }
    return ExecutionMode::SUGGEST_ONLY;
}

void PolicyManager::save() {
    std::error_code ec;
    // A folder that already exists is no error here, so repeated saves pass.
    fs::create_directories(config_dir_, ec);
    if (ec) throw FileError("Cannot create the folder " + path_text(config_dir_) + ": " + ec.message());
    Json data = Json::object();
    data["mode"] = std::string(mode_value(settings_.mode));
    data["permissions"] = settings_.permissions;
    data["allowed_roots"] = settings_.allowed_roots;
    data["blocked_commands"] = settings_.blocked_commands;
    // Written for the file's readers; _load_policy does not take it back.
    data["updated_at"] = now_timestamp();
    data["protected_paths"] = settings_.protected_paths;
    write_json_file(policy_file_, data);
}

void PolicyManager::save(PolicySettings settings) {
    // save() writes settings_, so the new values must be in place first; the old ones are kept for
    // the way back.
    PolicySettings before = std::exchange(settings_, std::move(settings));
    try {
        save();
    } catch (...) {
        // Restored before the rethrow, so after a failed write the manager goes on enforcing the
        // policy it had before.
        settings_ = std::move(before);
        throw;
    }
}

// " Delete_File " becomes "delete_file", the spelling used in the tool tables.
std::string judged_tool_name(std::string_view name) { return ascii_lower(trim(name)); }

std::string_view verdict_text(VerdictKind kind) {
    switch (kind) {
        case VerdictKind::held: return "held";
        case VerdictKind::refused: return "refused";
        // Every kind other than held and refused reads as allowed, so a further kind would need
        // its own case.
        default: return "allowed";
    }
}

Json decision_json(const PolicyVerdict& verdict, ExecutionMode mode, bool confirmed, bool approved_by_person) {
    Json out = Json::object();
    out["mode"] = std::string(mode_value(mode));
    out["verdict"] = std::string(verdict_text(verdict.kind));
    // An empty rule becomes null, while matched and reason stay texts even when empty.
    out["rule"] = verdict.rule.empty() ? Json(nullptr) : Json(verdict.rule);
    out["matched"] = verdict.matched;
    out["reason"] = verdict.reason;
    out["confirmed"] = confirmed;
    out["approved_by_person"] = approved_by_person;
    return out;
}

PolicyDecision PolicyManager::check_tool_allowed(const std::string& tool_name, const Json& parameters,
                                                 const std::optional<std::string>& project_path) const {
    PolicyVerdict verdict = judge(tool_name, parameters, {.project_path = project_path, .configuration_folders = {}});
    // A held verdict passes as allowed, so a caller must also ask requires_confirmation before
    // running the tool.
    if (verdict.kind == VerdictKind::refused) return {false, verdict.reason};
    return {true, ""};
}

bool PolicyManager::requires_confirmation(const std::string& tool_name, const Json& parameters) const {
    // The base test must come first: in a confirmation mode judge answers refused, not held, and
    // the call would seem to need no confirmation. Both spellings are tried, so "Delete_File" is
    // caught like "delete_file".
    if (_base_confirmation(tool_name, parameters) || _base_confirmation(judged_tool_name(tool_name), parameters)) return true;
    // No project path is passed, so the project containment rule plays no part in this answer.
    return judge(tool_name, parameters).kind == VerdictKind::held;
}

PolicyVerdict PolicyManager::judge(const std::string& tool_name, const Json& parameters, const JudgeOptions& options) const {
    return judge_request(tool_name, parameters, options).verdict;
}

bool PolicyManager::_base_confirmation(const std::string& tool_name, const Json& parameters) const {
    if (detail::is_confirmation_mode(settings_.mode)) return true;
    if (contains(kAlwaysConfirmTools, tool_name)) return true;
    return tool_name == "write_file" && flag_is_set(policy_parameter(parameters, "overwrite"));
}

namespace {
detail::FolderInstances<PolicyManager>& policy_instances() {
    static detail::FolderInstances<PolicyManager> instances;
    return instances;
}
}  // namespace

std::shared_ptr<PolicyManager> get_policy_manager(const std::optional<std::string>& user_id,
                                                  const std::optional<std::string>& device_id) {
    return policy_instances().get([&] { return std::make_shared<PolicyManager>(user_id, device_id); });
}

namespace testing {
void reset_policy_manager() { policy_instances().clear(); }
}  // namespace testing

}  // namespace tovu
