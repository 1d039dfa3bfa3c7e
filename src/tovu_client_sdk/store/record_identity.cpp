/*
 * Builds each identity as prefixed text, a note's being its vault's identity, a colon and the
 * cleaned path, and passes an empty vault identity on as an empty result.
 */
#include "tovu_client_sdk/store/record_identity.hpp"

#include <algorithm>

namespace tovu {

std::string vault_identity(const std::string& vault_type, const std::optional<std::string>& project_id) {
    if (vault_type == "global") return "global";
    if (vault_type == "project" && project_id && !project_id->empty()) return "project:" + *project_id;
    return "";
}

std::string note_path_form(std::string rel_path) {
    std::replace(rel_path.begin(), rel_path.end(), '\\', '/');
    // Repeats because removing one prefix can expose another: ".//a.md" becomes "/a.md", then
    // "a.md".
    for (;;) {
        if (rel_path.starts_with("/")) {
            rel_path.erase(0, 1);
        } else if (rel_path.starts_with("./")) {
            rel_path.erase(0, 2);
        } else {
            return rel_path;
        }
    }
}

std::string note_identity(const std::string& vault_identity, const std::string& rel_path) {
    if (vault_identity.empty()) return "";
    return vault_identity + ":" + note_path_form(rel_path);
}

}  // namespace tovu
