#include "tovu_client_sdk/store/legacy_import.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/legacy_importers.hpp"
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

Json import_legacy_if_needed(const fs::path& config_dir) {
    Json state = read_migration_state(config_dir);
    auto flag = state.find("legacy_import_v1");
    if (flag != state.end() && !is_empty(*flag)) return Json{{"status", "skipped"}, {"reason", "already_imported"}};
    fs::path db_path = get_db_path(config_dir);
    std::error_code ec;
    if (!fs::exists(db_path, ec)) return Json{{"status", "skipped"}, {"reason", "no_db"}};

    Json report = {{"projects", 0}, {"conversations", 0}, {"messages", 0}, {"sync_events", 0}, {"modules", 0}};
    try {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE, 30000);
        db.exec("PRAGMA foreign_keys = ON");
        // One transaction: an import that stops half-way leaves nothing behind.
        SQLite::Transaction transaction(db);
        _import_projects(config_dir, db, report);
        _import_conversations(config_dir, db, report);
        _import_sync_cache(config_dir, db, report);
        _import_modules_registry(config_dir, db, report);
        transaction.commit();
    } catch (const LegacySourceBusy& busy) {
        // Another program is still using an old file: nothing is imported now and the flag stays
        // unset, so a later start imports everything in one go.
        return Json{{"status", "skipped"}, {"reason", "source_busy"}, {"source", busy.source()}};
    }

    state = read_migration_state(config_dir);
    state["legacy_import_v1"] = true;
    state["legacy_import_at"] = now_timestamp();
    write_migration_state(config_dir, state);
    report["status"] = "ok";
    return report;
}

}  // namespace tovu
