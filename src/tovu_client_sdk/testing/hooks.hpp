#pragma once
// Test-only hooks into the library's process-wide state: tests include this header, the program
// never does. Each returns a process-wide instance to its first state or redirects a build
// setting, so that one test's folder never leaks into the next.
#include <filesystem>
#include <optional>

namespace tovu::testing {

namespace fs = std::filesystem;

// Forgets the facade of get_sdk.
void reset_sdk();
// Forgets every store of get_shared_store (holders of one go on using it).
void reset_shared_store();
// Forgets the logger of get_audit_logger.
void reset_audit_logger();
// Forgets the manager of get_policy_manager.
void reset_policy_manager();
// Points the migration runner at another scripts folder; nullopt restores the shipped one.
void set_migrations_dir(std::optional<fs::path> dir);
// The templates folder of vault managers made from now on; nullopt returns to the shipped one.
void set_vault_templates_dir(const std::optional<fs::path>& dir);

}  // namespace tovu::testing
