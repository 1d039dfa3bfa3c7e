#pragma once
// Making the shared store ready, and the one-time import of the previous release's data.
//
// Threads: both keep no state in the process and may run on any thread; concurrent first starts
// import once (the marker row inside the import's own transaction decides).
#include <filesystem>
#include <string>
#include <string_view>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

namespace fs = std::filesystem;

// {"migrate": report of ensure_migrated, "legacy_import": report of import_legacy_if_needed}.
Json ensure_shared_store_ready(const fs::path& config_dir);

// Imports projects.json, conversations.db, sync_cache.db and modules_registry.json once per
// configuration folder (flag legacy_import_v1 in migration_state.json).
Json import_legacy_if_needed(const fs::path& config_dir);

// The project id: the name-based UUID (v5, URL namespace) of "tovu:project:" + path, exact text.
std::string _uid_for_path(std::string_view path);

}  // namespace tovu
