#pragma once
// What names a vault and a note on every device of an account, whatever folder they lie in there.
// The stored ids come from folder paths, which differ from device to device; these do not.
#include <optional>
#include <string>

namespace tovu {

// "global" for a global vault, "project:ID" for the vault of project ID; "" when a vault names
// neither (it is then known by its id alone).
std::string vault_identity(const std::string& vault_type, const std::optional<std::string>& project_id);

// A path inside a vault in the one form every device compares: "/" between names, no leading
// "/" or "./".
std::string note_path_form(std::string rel_path);

// A note across devices: its vault's identity and its path inside the vault ("" without the first).
std::string note_identity(const std::string& vault_identity, const std::string& rel_path);

}  // namespace tovu
