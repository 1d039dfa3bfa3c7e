#include "tovu_client_sdk/store/migrate.hpp"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>
#include <SQLiteCpp/Statement.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/store/store_guard.hpp"

namespace tovu {
namespace {

std::optional<fs::path>& migrations_override() {
    static std::optional<fs::path> dir;
    return dir;
}

const char* const kBackupFiles[] = {"projects.json",         "conversations.db",        "sync_cache.db",
                                    "modules_registry.json", "local_bridge_token.json", "auth_tokens.json"};

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

fs::path _backup_legacy_files(const fs::path& config_dir) {
    fs::path folder = config_dir / "backup" / ("before_v5.2_" + compact_utc_stamp());
    fs::create_directories(folder);
    for (const char* name : kBackupFiles) {
        fs::path source = config_dir / name;
        std::error_code ec;
        if (!fs::is_regular_file(source, ec)) continue;
        fs::path target = folder / name;
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        fs::last_write_time(target, fs::last_write_time(source));
    }
    return folder;
}

bool _needs_bootstrap(SQLite::Database& db) { return !db.tableExists("schema_migrations"); }

bool _is_applied(SQLite::Database& db, const std::string& version) {
    if (!db.tableExists("schema_migrations")) return false;
    SQLite::Statement query(db, "SELECT 1 FROM schema_migrations WHERE version = ? LIMIT 1");
    query.bind(1, version);
    return query.executeStep();
}

void _mark_applied(SQLite::Database& db, const std::string& version) {
    SQLite::Statement insert(db, "INSERT OR REPLACE INTO schema_migrations (version, applied_at) VALUES (?, ?)");
    insert.bind(1, version);
    insert.bind(2, now_timestamp());
    insert.exec();
}

// true when this call took the lock; false when another holder has it.
bool _acquire_lock(SQLite::Database& db) {
    db.exec("CREATE TABLE IF NOT EXISTS migration_lock (id TEXT PRIMARY KEY, locked_by_process TEXT, locked_at TEXT)");
    std::string owner = std::to_string(::getpid()) + "-" + uuid4().substr(0, 8);
    db.exec("BEGIN");
    try {
        SQLite::Statement insert(db, "INSERT INTO migration_lock (id, locked_by_process, locked_at) VALUES ('singleton', ?, ?)");
        insert.bind(1, owner);
        insert.bind(2, now_timestamp());
        insert.exec();
        db.exec("COMMIT");
        return true;
    } catch (const SQLite::Exception& e) {
        db.exec("ROLLBACK");
        if (e.getErrorCode() == SQLITE_CONSTRAINT) return false;
        throw;
    }
}

void _release_lock(SQLite::Database& db) {
    try {
        db.exec("DELETE FROM migration_lock WHERE id = 'singleton'");
    } catch (const SQLite::Exception&) {
        try {
            if (!db.getHandle() || sqlite3_get_autocommit(db.getHandle()) == 0) db.exec("ROLLBACK");
        } catch (const SQLite::Exception&) {
        }
    }
}

std::vector<std::string> _list_pending_migrations(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return names;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = path_text(entry.path().filename());
        if (name.size() > 4 && name.ends_with(".sql")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void _apply_sql_file(SQLite::Database& db, const fs::path& file) {
    std::string script = read_text_file(file);
    if (sqlite3_get_autocommit(db.getHandle()) == 0) db.exec("COMMIT");
    try {
        db.exec(script);
    } catch (...) {
        // A script that opened a transaction and failed inside it leaves it open; undo it.
        if (sqlite3_get_autocommit(db.getHandle()) == 0) {
            try {
                db.exec("ROLLBACK");
            } catch (const SQLite::Exception&) {
            }
        }
        throw;
    }
}

}  // namespace

Json _ensure_migrated(const fs::path& config_dir);

const std::set<std::string> REQUIRED_CORE_TABLES = {
    "projects",     "conversations", "messages",       "workflow_definitions",    "workflow_executions",
    "sync_events",  "sync_conflicts", "vaults",        "vault_pages",             "artifacts",
    "tool_results", "module_registry_entries",         "project_device_paths",    "device_sync_state",
    "tombstones",   "audit_log"};

fs::path get_data_dir(const fs::path& config_dir) {
    fs::path dir = config_dir / "data";
    fs::create_directories(dir);
    return dir;
}

fs::path get_db_path(const fs::path& config_dir) { return get_data_dir(config_dir) / "tovu_shared.db"; }

fs::path get_state_path(const fs::path& config_dir) { return get_data_dir(config_dir) / "migration_state.json"; }

fs::path migrations_dir() {
    if (migrations_override()) return *migrations_override();
    fs::path installed = executable_dir() / TOVU_MIGRATIONS_INSTALL_REL;
    std::error_code ec;
    if (fs::is_directory(installed, ec)) return installed;
    return TOVU_MIGRATIONS_SOURCE_DIR;
}

Json ensure_migrated(const fs::path& config_dir) {
    return detail::store_guarded([&] { return _ensure_migrated(config_dir); });
}

Json _ensure_migrated(const fs::path& config_dir) {
    fs::path db_path = get_db_path(config_dir);
    Json report = {{"db_path", path_text(db_path)}, {"migrations", Json::array()}, {"backup", nullptr}};
    std::error_code ec;
    if (!fs::exists(db_path, ec)) {
        _backup_legacy_files(config_dir);
        report["backup"] = "created";
    }
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 60000);
    db.exec("PRAGMA foreign_keys = ON");

    bool locked = false;
    if (!_needs_bootstrap(db)) {
        if (!_acquire_lock(db)) {
            report["skipped"] = "lock_held";
            return report;
        }
        locked = true;
    }
    try {
        fs::path dir = migrations_dir();
        for (const std::string& name : _list_pending_migrations(dir)) {
            std::string version = name.substr(0, name.size() - 4);
            if (_is_applied(db, version)) continue;
            fs::path file = dir / path_from_text(name);
            if (!fs::is_regular_file(file, ec)) continue;
            _apply_sql_file(db, file);
            if (!_is_applied(db, version)) _mark_applied(db, version);
            if (sqlite3_get_autocommit(db.getHandle()) == 0) db.exec("COMMIT");
            report["migrations"].push_back(version);
        }
    } catch (...) {
        if (locked) _release_lock(db);
        throw;
    }
    if (locked) _release_lock(db);
    return report;
}

Json read_migration_state(const fs::path& config_dir) {
    auto value = read_json_object_file(get_state_path(config_dir));
    return value ? *value : Json::object();
}

void write_migration_state(const fs::path& config_dir, const Json& state) {
    write_json_file(get_state_path(config_dir), state);
}

namespace testing {
void set_migrations_dir(std::optional<fs::path> dir) { migrations_override() = std::move(dir); }
}  // namespace testing

}  // namespace tovu
