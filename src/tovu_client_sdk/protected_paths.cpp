/*
 * Turns path text into filesystem paths and ranks how sensitive the place they reach is. The
 * constructor resolves secret files, configuration folders and protected entries once into a list,
 * and judge expands a request's text by the same rules, resolves it and compares it with that
 * list. The environment is read again at each expansion, while the list keeps the values seen at
 * construction.
 */
#include "tovu_client_sdk/protected_paths.hpp"

#include <cctype>

#include "tovu_client_sdk/common/env.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/platform.hpp"

namespace tovu {
namespace {

// The cast matters because std::isalnum is undefined for negative char values, which non-ASCII
// bytes can be.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_separator(char c) { return c == '/' || c == '\\'; }

std::optional<std::string> home_folder() {
    auto home = get_env(kWindows ? "USERPROFILE" : "HOME");
    // An empty value counts as unset; otherwise "~/.ssh" would turn into "/.ssh" at the filesystem
    // root.
    if (!home || home->empty()) return std::nullopt;
    return home;
}

std::optional<std::string> variable(const std::string& name) {
    auto value = get_env(name.c_str());
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string> default_protected_paths() {
    return {"~/.ssh", "~/.gnupg", "~/.aws", "~/.config/gcloud", "~/.kube", "~/.docker/config.json", "~/.netrc"};
}

// Expands the start of the text only, and once: a value that itself begins with ~ or $ is not
// expanded again.
std::optional<std::string> expand_path_text(std::string_view text) {
    if (text.empty()) return std::string();
    if (text[0] == '~') {
        if (text.size() > 1 && !is_separator(text[1])) return std::nullopt;  // ~user
        auto home = home_folder();
        if (!home) return std::nullopt;
        return *home + std::string(text.substr(1));
    }
    if (text[0] == '$') {
        std::size_t end;
        std::string name;
        if (text.size() > 1 && text[1] == '{') {
            end = text.find('}');
            if (end == std::string_view::npos) return std::nullopt;
            // For "${HOME}/x" the brace is at 6, so the name is the 4 characters from 2, and the
            // rest starts at 7.
            name = std::string(text.substr(2, end - 2));
            ++end;
        } else {
            end = 1;
            while (end < text.size() && is_name_char(text[end])) ++end;
            name = std::string(text.substr(1, end - 1));
        }
        // Reached by a lone "$", "$/x" and "${}".
        if (name.empty()) return std::nullopt;
        for (char c : name) {
            if (!is_name_char(c)) return std::nullopt;  // ${x:-...} and the like
        }
        auto value = variable(name);
        if (!value) return std::nullopt;
        return *value + std::string(text.substr(end));
    }
    if (text[0] == '%') {
        std::size_t end = text.find('%', 1);
        // "%%" gives end == 1, an empty name, and is refused like a missing closing sign.
        if (end == std::string_view::npos || end == 1) return std::nullopt;
        auto value = variable(std::string(text.substr(1, end - 1)));
        if (!value) return std::nullopt;
        return *value + std::string(text.substr(end + 1));
    }
    return std::string(text);
}

PathGuard::PathGuard(const std::vector<fs::path>& configuration_folders, const std::vector<std::string>& protected_paths,
                     const std::vector<fs::path>& bases) {
    for (const auto& folder : configuration_folders) {
        for (const char* name : kClientSecretFiles) {
            entries_.push_back({canonical_or_absolute(folder / name), path_text(folder / name), PathRisk::own_secret});
        }
        entries_.push_back({canonical_or_absolute(folder), path_text(folder), PathRisk::configuration_folder});
    }
    for (const auto& entry : protected_paths) {
        auto expanded = expand_path_text(entry);
        if (!expanded || expanded->empty() || expanded->find('\0') != std::string::npos) continue;
        // The entry keeps its unexpanded spelling, so a finding reports "~/.ssh" rather than the
        // resolved folder.
        entries_.push_back({canonical_or_absolute(path_from_text(*expanded)), entry, PathRisk::protected_path});
    }
    for (const auto& base : bases) bases_.push_back(canonical_or_absolute(base));
}

PathFinding PathGuard::judge(std::string_view text, PathAccess access) const {
    PathFinding finding;
    auto expanded = expand_path_text(text);
    if (!expanded) {
        finding.risk = PathRisk::unexpandable;
        finding.matched = std::string(text);
        return finding;
    }
    if (expanded->empty() || expanded->find('\0') != std::string::npos) return finding;
    fs::path given = path_from_text(*expanded);
    // The path as resolved without any base comes first; only relative paths gain one more
    // candidate per base.
    std::vector<fs::path> candidates{canonical_or_absolute(given)};
    if (given.is_relative()) {
        for (const auto& base : bases_) candidates.push_back(canonical_or_absolute(base / given));
    }
    for (const auto& candidate : candidates) {
        for (const auto& entry : entries_) {
            if (entry.risk == PathRisk::configuration_folder && (access == PathAccess::read || access == PathAccess::read_below)) {
                continue;
            }
            // A search of a folder reads every file below it.
            bool reached = is_within_canonical(entry.canonical, candidate) ||
                           (access == PathAccess::read_below && is_within_canonical(candidate, entry.canonical));
            // Relies on the declaration order of PathRisk. The strict comparison keeps the first
            // entry among equals, and a command naming token.json in the configuration folder
            // stays own_secret when the folder's own, lower entry matches too.
            if (reached && entry.risk > finding.risk) {
                finding.risk = entry.risk;
                finding.matched = entry.shown;
            }
        }
    }
    return finding;
}

}  // namespace tovu
