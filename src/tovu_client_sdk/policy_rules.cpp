// The rules judged after the first-written ones: shell syntax, NUL bytes, the client's secrets,
// the configuration folder, credential locations, the folder the bridge resolves relative paths
// from, and the holds for confirmation. They only ever refuse or hold what the earlier rules let
// through.
#include <algorithm>

#include "tovu_client_sdk/command_rules.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/protected_paths.hpp"

namespace tovu {
namespace {

using detail::policy_parameter;
using detail::policy_parameter_text;

// Parameters that name a file or folder in the tools this client knows of and in the ones the
// assistant tends to invent.
constexpr const char* kPathParameters[] = {"file_path", "path",   "directory_path", "cwd", "directory", "folder", "source",
                                           "destination", "target", "src",        "dst", "image_path", "root"};

// A command with more words than this is held rather than judged word by word.
constexpr std::size_t kMaxJudgedWords = 512;

PolicyVerdict verdict(VerdictKind kind, std::string reason, const char* rule, std::string matched) {
    return PolicyVerdict{kind, std::move(reason), rule, std::move(matched)};
}

// The folder the bridge runs in and resolves relative paths from: the request's cwd, else the
// project folder.
std::optional<fs::path> bridge_folder(const Json& parameters, const std::optional<std::string>& project) {
    Json cwd = policy_parameter(parameters, "cwd");
    if (cwd.is_string() && !cwd.get<std::string>().empty()) {
        auto expanded = expand_path_text(cwd.get<std::string>());
        if (expanded && expanded->find('\0') == std::string::npos) {
            fs::path folder = path_from_text(*expanded);
            if (folder.is_relative() && project) return path_from_text(*project) / folder;
            return folder;
        }
    }
    if (project) return path_from_text(*project);
    return std::nullopt;
}

// Every way the bridge may read a relative or expandable path: as written, expanded, and from
// the bridge's folder.
std::vector<std::string> readings(const std::string& text, const std::optional<fs::path>& base) {
    std::vector<std::string> out{text};
    auto expanded = expand_path_text(text);
    if (expanded && *expanded != text) out.push_back(*expanded);
    std::string last = out.back();
    if (base && path_from_text(last).is_relative()) out.push_back(path_text(*base / path_from_text(last)));
    return out;
}

struct PathHit {
    PathFinding finding;
    std::string text;
};

}  // namespace

PolicyVerdict PolicyManager::_extra_verdict(const std::string& name, const std::string& shown_name, const Json& parameters,
                                            const JudgeOptions& options) const {
    const bool outside_allowed = detail::permission_granted(settings_.permissions, "actions_outside_project");
    std::optional<std::string> project;
    if (options.project_path && !options.project_path->empty()) project = options.project_path;
    const bool is_command = name == "execute_command";
    const std::string command = is_command ? policy_parameter_text(policy_parameter(parameters, "command")) : "";

    std::vector<std::pair<const char*, std::string>> paths;
    for (const char* key : kPathParameters) {
        Json value = policy_parameter(parameters, key);
        if (value.is_string()) paths.emplace_back(key, value.get<std::string>());
    }
    for (const auto& [key, text] : paths) {
        if (text.find('\0') != std::string::npos) {
            return verdict(VerdictKind::refused, std::string("Path holds a NUL character: ") + key, "unsafe_path", key);
        }
    }
    if (command.find('\0') != std::string::npos) {
        return verdict(VerdictKind::refused, "Command holds a NUL character", "unsafe_command", "");
    }

    CommandJudgement judged;
    if (is_command) {
        judged = judge_command(command, settings_.blocked_commands);
        if (judged.blocked_pattern) {
            return verdict(VerdictKind::refused, "Blocked command: " + *judged.blocked_pattern, "command_segment",
                           judged.blocked_segment);
        }
    }

    // Secrets, the configuration folder and credential locations; the strictest finding counts.
    std::optional<fs::path> base = bridge_folder(parameters, project);
    std::vector<fs::path> bases;
    if (base) bases.push_back(*base);
    if (project && (!base || path_from_text(*project) != *base)) bases.push_back(path_from_text(*project));
    std::vector<fs::path> folders{config_dir_};
    folders.insert(folders.end(), options.configuration_folders.begin(), options.configuration_folders.end());
    PathGuard guard(folders, settings_.protected_paths, bases);

    PathAccess access = PathAccess::write;
    if (name == "search_in_files" || name == "build_project_knowledge_tree") {
        access = PathAccess::read_below;
    } else if (detail::is_read_only_tool(name)) {
        access = PathAccess::read;
    }
    PathHit worst;
    auto consider = [&](const std::string& text, PathAccess how) {
        PathFinding finding = guard.judge(text, how);
        if (finding.risk > worst.finding.risk) worst = {finding, text};
    };
    for (const auto& [key, text] : paths) {
        consider(text, is_command && std::string_view(key) == "cwd" ? PathAccess::command : access);
    }
    if (is_command) {
        std::size_t count = 0;
        for (const auto& word : judged.words) {
            if (word.empty() || (word[0] == '-' && word.find('=') == std::string::npos)) continue;
            if (++count > kMaxJudgedWords) {
                judged.problems.push_back("too many words to judge");
                break;
            }
            consider(word, PathAccess::command);
            if (auto eq = word.find('='); eq != std::string::npos && eq + 1 < word.size()) {
                consider(word.substr(eq + 1), PathAccess::command);
            }
        }
    }
    if (worst.finding.risk == PathRisk::own_secret) {
        return verdict(VerdictKind::refused, "Access to the client's secret files denied: " + worst.text, "own_secret",
                       worst.finding.matched);
    }
    if (worst.finding.risk == PathRisk::configuration_folder && !is_command) {
        return verdict(VerdictKind::refused, "Write inside the configuration folder denied: " + worst.text,
                       "configuration_folder", worst.finding.matched);
    }

    // The containment rules once more, for the folder the bridge resolves relative paths from and
    // for expanded paths.
    if (detail::is_project_write_tool(name) && project && !outside_allowed) {
        for (const char* key : {"file_path", "path", "directory_path"}) {
            Json value = policy_parameter(parameters, key);
            if (!flag_is_set(value)) continue;
            std::string target = policy_parameter_text(value);
            for (const auto& reading : readings(target, base)) {
                if (!detail::policy_path_within(*project, reading)) {
                    return verdict(VerdictKind::refused, "Write outside project denied: " + target, "containment", target);
                }
            }
            break;
        }
    }
    if (is_command && !outside_allowed && !settings_.allowed_roots.empty()) {
        Json cwd = policy_parameter(parameters, "cwd");
        if (flag_is_set(cwd)) {
            std::string cwd_text = policy_parameter_text(cwd);
            std::optional<fs::path> project_base;
            if (project) project_base = path_from_text(*project);
            for (const auto& reading : readings(cwd_text, project_base)) {
                bool inside = std::any_of(settings_.allowed_roots.begin(), settings_.allowed_roots.end(),
                                          [&](const std::string& root) { return detail::policy_path_within(root, reading); });
                if (!inside) {
                    return verdict(VerdictKind::refused, "execute_command cwd outside allowed_roots: " + cwd_text,
                                   "containment", cwd_text);
                }
            }
        }
    }

    if (!judged.problems.empty()) {
        std::string reasons;
        for (const auto& p : judged.problems) reasons += (reasons.empty() ? "" : ", ") + p;
        return verdict(VerdictKind::held, "Command cannot be judged safely: " + reasons, "unsafe_command",
                       judged.problems.front());
    }
    switch (worst.finding.risk) {
        case PathRisk::configuration_folder:
            return verdict(VerdictKind::held, "Command names the configuration folder: " + worst.text,
                           "configuration_folder", worst.finding.matched);
        case PathRisk::protected_path:
            return verdict(VerdictKind::held, "Protected path: " + worst.text, "protected_path", worst.finding.matched);
        case PathRisk::unexpandable:
            return verdict(VerdictKind::held, "Path cannot be expanded for judging: " + worst.text, "unsafe_path",
                           worst.finding.matched);
        default:
            break;
    }
    if (_base_confirmation(shown_name, parameters) || _base_confirmation(name, parameters)) {
        return verdict(VerdictKind::held, "Action '" + shown_name + "' needs confirmation", "confirmation", name);
    }
    return {};
}

}  // namespace tovu
