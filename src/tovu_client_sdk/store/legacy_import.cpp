#include "tovu_client_sdk/store/legacy_import.hpp"

#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/store/migrate.hpp"

namespace tovu {

std::string _uid_for_path(std::string_view path) {
    return uuid5_url("tovu:project:" + std::string(path));
}

Json ensure_shared_store_ready(const fs::path& config_dir) {
    Json report = {{"migrate", ensure_migrated(config_dir)}};
    report["legacy_import"] = import_legacy_if_needed(config_dir);
    return report;
}

// LEGACY-IMPORT-PLACEHOLDER: replaced by the importers of the previous release's files.
Json import_legacy_if_needed(const fs::path& config_dir) { return Json{{"status", "skipped"}}; }

}  // namespace tovu
