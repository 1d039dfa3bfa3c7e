#include "tovu_client_sdk/store/legacy_import.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include "tovu_client_sdk/common/files.hpp"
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
    restrict_config_to_owner(config_dir);
    // Leftovers of writes killed half-way (settings files, recovered copies of old databases).
    remove_abandoned_temps(config_dir);
    remove_abandoned_temps(config_dir / "data");
    Json report = {{"migrate", ensure_migrated(config_dir)}};
    report["legacy_import"] = import_legacy_if_needed(config_dir);
    return report;
}

namespace {

// A private folder for recovered copies of old databases, removed when the import ends; one left
// by a killed import is removed at a later start.
class Scratch {
public:
    explicit Scratch(const fs::path& data_dir) : path_(temp_sibling(data_dir / "legacy-recovery")) {}
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void set_import_flag(const fs::path& config_dir, const std::string& when) {
    Json state = read_migration_state(config_dir);
    state["legacy_import_v1"] = true;
    state["legacy_import_at"] = when;
    write_migration_state(config_dir, state);
}

}  // namespace

Json import_legacy_if_needed(const fs::path& config_dir) {
    Json state = read_migration_state(config_dir);
    auto flag = state.find("legacy_import_v1");
    const Json already = Json{{"status", "skipped"}, {"reason", "already_imported"}};
    if (flag != state.end() && !is_empty(*flag)) return already;
    fs::path db_path = get_db_path(config_dir);
    std::error_code ec;
    if (!fs::exists(db_path, ec)) return Json{{"status", "skipped"}, {"reason", "no_db"}};

    Json report = {{"projects", 0}, {"conversations", 0}, {"messages", 0}, {"sync_events", 0}, {"modules", 0}};
    const std::string when = now_timestamp();
    try {
        const Scratch scratch(db_path.parent_path());
        const fs::path conversations_from = _legacy_database_folder(config_dir, "conversations.db", scratch.path());
        const fs::path sync_cache_from = _legacy_database_folder(config_dir, "sync_cache.db", scratch.path());
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE, 30000);
        db.exec("PRAGMA foreign_keys = ON");
        // One write transaction from its first statement: an import that stops half-way leaves
        // nothing behind, and of several first starts at once exactly one imports; the others
        // wait for it and then find its marker.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        if (_legacy_import_marked(db)) {
            // Imported before, and the flag was lost (the process ended before writing it, or
            // someone removed it): put the flag back, never import a second time.
            set_import_flag(config_dir, when);
            return already;
        }
        _import_projects(config_dir, db, report);
        _import_conversations(conversations_from, db, report);
        _import_sync_cache(sync_cache_from, db, report);
        _import_modules_registry(config_dir, db, report);
        _mark_legacy_import(db, when);
        transaction.commit();
    } catch (const LegacySourceBusy& busy) {
        // Another program is still using an old file: nothing is imported now and the flag stays
        // unset, so a later start imports everything in one go.
        return Json{{"status", "skipped"}, {"reason", "source_busy"}, {"source", busy.source()}};
    }

    set_import_flag(config_dir, when);
    report["status"] = "ok";
    return report;
}

}  // namespace tovu
