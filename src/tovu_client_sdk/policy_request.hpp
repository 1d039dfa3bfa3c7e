#pragma once
// One tool request as the policy's rules see it: its name in both spellings, the folder its
// relative paths run in, every path found in its parameters (in the absolute form that is judged
// and sent), and the judgement of one path for one use, which the rules for shell words share.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovu_client_sdk/command_rules.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/protected_paths.hpp"

namespace tovu::detail {

struct JudgedPath {
    std::string where;   // where the parameters hold it: "path", "paths[1]", "options.file", "command"
    std::string text;    // as received ("" for a path the request leaves out)
    fs::path absolute;   // the form judged and, for a named path, sent
    PathAccess access = PathAccess::any;
    // Under a key that names a path (or a word of a command): judged strictly and sent in its
    // absolute form. Other texts that merely look like paths are judged for secrets and credential
    // locations only.
    bool named = false;
    // Why the path cannot be judged ("" when it can): not text, cannot be expanded, the bridge's
    // folder is unknown.
    std::string unjudgeable;
    bool has_nul = false;
    PathFinding finding;
};

struct RequestContext {
    const PolicySettings* settings = nullptr;
    std::string shown_name;          // the tool's name as received
    std::vector<std::string> names;  // as received, then as judged_tool_name gives it when that differs
    std::string name;                // judged_tool_name
    const Json* parameters = nullptr;  // as received
    Json sent;                       // as sent to the bridge: named paths in absolute form
    std::optional<std::string> project;
    fs::path base;                   // the folder relative paths run in
    std::optional<fs::path> bridge_folder;  // the folder the bridge acts on when a request names none
    std::function<std::optional<fs::path>()> ask_bridge_folder;  // asked once, when first needed
    bool bridge_folder_asked = false;
    bool outside_allowed = false;    // actions_outside_project
    PathGuard guard;
    std::vector<JudgedPath> paths;
    CommandJudgement command;        // execute_command only
    std::string command_text;

    RequestContext(PathGuard g) : guard(std::move(g)) {}
    bool is(std::string_view tool) const;  // either spelling
    // The bridge's folder, asked for at the first call.
    const std::optional<fs::path>& known_bridge_folder();
    bool granted(std::string_view permission) const;
};

// One path of the request judged for one use by the path rules of the decision table, in their
// order: refused (a NUL, the client's secrets, a write into the configuration folder, a write or
// deletion outside the project), held (cannot be judged, names the configuration folder, a
// protected path) or allowed. A relative text is taken from the request's folder.
PolicyVerdict judge_path(const RequestContext& request, std::string_view text, PathAccess access);

// The same for a path already collected (named or not).
JudgedPath make_judged_path(const RequestContext& request, std::string where, std::string_view text, PathAccess access,
                            bool named);

}  // namespace tovu::detail
