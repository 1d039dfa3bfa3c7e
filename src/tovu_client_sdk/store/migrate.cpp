#include "tovu_client_sdk/store/migrate.hpp"
#include "tovu_client_sdk/store/embedded_migrations.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/program_files.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/store_guard.hpp"

namespace tovu {
namespace {

std::optional<fs::path>& migrations_override() {
    static std::optional<fs::path> dir;
    return dir;
}

const char* const kBackupFiles[] = {"projects.json",         "conversations.db",        "sync_cache.db",
                                    "modules_registry.json", "local_bridge_token.json", "auth_tokens.json"};

fs::path _backup_legacy_files(const fs::path& config_dir) {
    fs::path folder = config_dir / "backup" / ("before_v5.2_" + compact_utc_stamp());
    fs::create_directories(folder);
    restrict_to_owner(config_dir / "backup");
    restrict_to_owner(folder);
    for (const char* name : kBackupFiles) {
        fs::path source = config_dir / name;
        std::error_code ec;
        if (!fs::is_regular_file(source, ec)) continue;
        fs::path target = folder / name;
        copy_file_contents(source, target);  // a full disk reads as one, not as an I/O error
        fs::last_write_time(target, fs::last_write_time(source));
    }
    return folder;
}

void rollback_open_transaction(SQLite::Database& db) {
    if (sqlite3_get_autocommit(db.getHandle()) == 0) {
        try {
            db.exec("ROLLBACK");
        } catch (const SQLite::Exception&) {
        }
    }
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

// Every script is recorded as applied and no lock row is left: the migrating step would
// take the lock, apply nothing and release it. A lock row, held or stale, still goes the long way,
// which reports it or takes it over.
bool nothing_to_migrate(SQLite::Database& db, const std::vector<MigrationScript>& scripts) {
    if (_needs_bootstrap(db) || !db.tableExists("migration_lock")) return false;
    SQLite::Transaction read(db, SQLite::TransactionBehavior::DEFERRED);
    if (db.execAndGet("SELECT COUNT(*) FROM migration_lock").getInt() != 0) return false;
    std::set<std::string> applied;
    SQLite::Statement versions(db, "SELECT version FROM schema_migrations");
    while (versions.executeStep()) applied.insert(versions.getColumn(0).getString());
    for (const MigrationScript& script : scripts) {
        if (!applied.contains(script.version())) return false;
    }
    return true;
}

// A lock row whose holder can no longer release it: the holder's process is gone from this
// machine, or, when that cannot be told, the lock is older than ten minutes (or its time is not a
// time stamp at all). A live holder's fresh lock is left alone.
bool lock_is_stale(const std::string& owner, const std::string& locked_at) {
    const std::size_t dash = owner.find('-');
    const std::string digits = owner.substr(0, dash);
    const bool has_pid = !digits.empty() && digits.size() < 10 &&
                         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (has_pid) {
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) return true;
    }
    const bool is_stamp = locked_at.size() >= 19 && locked_at[4] == '-' && locked_at[10] == 'T';
    const std::string limit = format_timestamp(Clock::now() - std::chrono::minutes(10));
    return !is_stamp || locked_at < limit;
}

// true when this call took the lock; false when another holder has it. A stale lock is taken
// over inside the same write transaction, so two processes never both take it, and the report
// records whose lock it was.
bool _acquire_lock(SQLite::Database& db, Json& report) {
    db.exec("CREATE TABLE IF NOT EXISTS migration_lock (id TEXT PRIMARY KEY, locked_by_process TEXT, locked_at TEXT)");
    std::string owner = std::to_string(::getpid()) + "-" + uuid4().substr(0, 8);
    db.exec("BEGIN IMMEDIATE");
    try {
        SQLite::Statement held(db, "SELECT locked_by_process, locked_at FROM migration_lock WHERE id = 'singleton'");
        if (held.executeStep()) {
            const std::string holder = held.getColumn(0).getString();
            const std::string since = held.getColumn(1).getString();
            held.reset();
            if (!lock_is_stale(holder, since)) {
                db.exec("ROLLBACK");
                return false;
            }
            db.exec("DELETE FROM migration_lock WHERE id = 'singleton'");
            report["lock_taken_over"] = Json{{"locked_by_process", holder}, {"locked_at", since}};
            std::fprintf(stderr, "taking over the migration lock left by process %s since %s\n", holder.c_str(),
                         since.c_str());
        }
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
        rollback_open_transaction(db);
    }
}


// The first word of every statement of a script, upper-cased; quotes and comments are skipped so
// that a "BEGIN" inside a text or a comment is not taken for a statement.
std::vector<std::string> statement_keywords(std::string_view script) {
    std::vector<std::string> words;
    bool at_start = true;
    for (std::size_t i = 0; i < script.size();) {
        const char c = script[i];
        if (c == '-' && i + 1 < script.size() && script[i + 1] == '-') {
            i = script.find('\n', i);
            if (i == std::string_view::npos) break;
        } else if (c == '/' && i + 1 < script.size() && script[i + 1] == '*') {
            i = script.find("*/", i + 2);
            if (i == std::string_view::npos) break;
            i += 2;
        } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            i = script.find(close, i + 1);
            if (i == std::string_view::npos) break;
            ++i;
            at_start = false;
        } else if (c == ';') {
            at_start = true;
            ++i;
        } else if (std::isalpha(static_cast<unsigned char>(c)) && at_start) {
            std::string word;
            while (i < script.size() && std::isalpha(static_cast<unsigned char>(script[i]))) {
                word += static_cast<char>(std::toupper(static_cast<unsigned char>(script[i++])));
            }
            words.push_back(std::move(word));
            at_start = false;
        } else {
            if (!std::isspace(static_cast<unsigned char>(c))) at_start = false;
            ++i;
        }
    }
    return words;
}

// A script that opens, ends or marks transactions itself, or holds a statement that cannot run
// inside one, runs as written; any other script is wrapped by the runner.
bool manages_own_transaction(std::string_view script) {
    static const std::set<std::string> kOwn = {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE", "VACUUM"};
    for (const auto& word : statement_keywords(script)) {
        if (kOwn.count(word)) return true;
    }
    return false;
}

// Runs the script and records its version. A script wrapped by the runner is applied and
// recorded in one transaction: one that fails half-way leaves nothing behind and runs cleanly
// at the next start.
void _apply_sql_file(SQLite::Database& db, const MigrationScript& migration) {
    const std::string version = migration.version();
    const std::string script = migration.text();
    if (sqlite3_get_autocommit(db.getHandle()) == 0) db.exec("COMMIT");
    const bool own = manages_own_transaction(script);
    try {
        if (!own) db.exec("BEGIN IMMEDIATE");
        db.exec(script);
        if (!_is_applied(db, version)) _mark_applied(db, version);
        if (sqlite3_get_autocommit(db.getHandle()) == 0) db.exec("COMMIT");
    } catch (...) {
        // A script that opened a transaction and failed inside it leaves it open; undo it.
        rollback_open_transaction(db);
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

namespace {

// The words of an SQL script, "--" comments left out: runs of letters, digits and "_", each other
// character but blanks a word of its own. A plain scan: the set is read at every start, and a
// regular expression over every script took a good part of a short command's time.
std::vector<std::string_view> sql_words(std::string_view text) {
    const auto word_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
            i = text.find('\n', i);
            if (i == std::string_view::npos) break;
        } else if (word_char(c)) {
            const std::size_t start = i;
            while (i < text.size() && word_char(text[i])) ++i;
            words.push_back(text.substr(start, i - start));
        } else {
            if (!std::isspace(static_cast<unsigned char>(c))) words.push_back(text.substr(i, 1));
            ++i;
        }
    }
    return words;
}

bool is_word(std::string_view word, std::string_view upper) {
    return word.size() == upper.size() && std::equal(word.begin(), word.end(), upper.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

const std::set<std::string>& migration_tables() {
    static const std::set<std::string> tables = [] {
        // CREATE [VIRTUAL] TABLE [IF NOT EXISTS] name and DROP TABLE [IF EXISTS] name, the name
        // perhaps quoted, in the order the scripts run.
        std::set<std::string> made;
        for (const detail::EmbeddedMigration& script : detail::embedded_migrations()) {
            const std::vector<std::string_view> words = sql_words(script.script);
            for (std::size_t i = 0; i < words.size(); ++i) {
                const bool create = is_word(words[i], "CREATE");
                if (!create && !is_word(words[i], "DROP")) continue;
                std::size_t at = i + 1;
                if (create && at < words.size() && is_word(words[at], "VIRTUAL")) ++at;
                if (at >= words.size() || !is_word(words[at], "TABLE")) continue;
                ++at;
                if (at < words.size() && is_word(words[at], "IF")) {
                    ++at;
                    if (create && at < words.size() && is_word(words[at], "NOT")) ++at;
                    if (at < words.size() && is_word(words[at], "EXISTS")) ++at;
                }
                if (at < words.size() && (words[at] == "\"" || words[at] == "`")) ++at;
                const auto is_name = [](std::string_view word) {
                    const auto first = static_cast<unsigned char>(word[0]);
                    return std::isalnum(first) || first == '_';
                };
                if (at >= words.size() || !is_name(words[at])) continue;
                if (create) {
                    made.insert(std::string(words[at]));
                } else {
                    made.erase(std::string(words[at]));
                }
            }
        }
        return made;
    }();
    return tables;
}

fs::path get_data_dir(const fs::path& config_dir) {
    fs::path dir = config_dir / "data";
    if (fs::create_directories(dir)) restrict_to_owner(dir);
    return dir;
}

void restrict_config_to_owner(const fs::path& config_dir) {
    std::error_code ec;
    if (!fs::is_directory(config_dir, ec)) return;
    restrict_to_owner(config_dir);
    const fs::path data = config_dir / "data";
    restrict_to_owner(data);
    for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) restrict_to_owner(it->path());
    // Backups hold copies of the database and the vault: each folder, and the database copies
    // and manifests in it (the vault's own files keep their rights inside a closed folder).
    const fs::path backups = config_dir / "backup";
    restrict_to_owner(backups);
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
        restrict_to_owner(it->path());
        for (const char* name : {"tovu_shared.db", "manifest.json"}) restrict_to_owner(it->path() / name);
    }
}

fs::path get_db_path(const fs::path& config_dir) { return get_data_dir(config_dir) / "tovu_shared.db"; }

fs::path shared_db_path(const fs::path& config_dir) { return config_dir / "data" / "tovu_shared.db"; }

fs::path get_state_path(const fs::path& config_dir) { return get_data_dir(config_dir) / "migration_state.json"; }

fs::path migrations_dir() {
    if (migrations_override()) return *migrations_override();
    return program_data_dir() / "migrations";
}

std::string MigrationScript::version() const { return name.substr(0, name.size() - 4); }

std::string MigrationScript::text() const { return file.empty() ? std::string(built_in) : read_text_file(file); }

std::vector<MigrationScript> migration_scripts() {
    std::optional<fs::path> dir = migrations_override();
    std::error_code ec;
    if (!dir) {
        if (auto data = explicit_program_data_dir(); data && fs::is_directory(*data / "migrations", ec)) dir = *data / "migrations";
    }
    std::vector<MigrationScript> scripts;
    if (!dir) {
        for (const detail::EmbeddedMigration& embedded : detail::embedded_migrations()) {
            scripts.push_back({.name = std::string(embedded.name), .file = {}, .built_in = embedded.script});
        }
        return scripts;
    }
    if (!fs::is_directory(*dir, ec)) return scripts;
    for (const auto& entry : fs::directory_iterator(*dir, ec)) {
        std::string name = path_text(entry.path().filename());
        std::error_code kind;
        if (name.size() > 4 && name.ends_with(".sql") && fs::is_regular_file(entry.path(), kind)) {
            scripts.push_back({.name = name, .file = entry.path(), .built_in = {}});
        }
    }
    std::sort(scripts.begin(), scripts.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return scripts;
}

Json ensure_migrated(const fs::path& config_dir) {
    return detail::store_guarded([&] { return _ensure_migrated(config_dir); });
}

Json _ensure_migrated(const fs::path& config_dir) {
    fs::path db_path = get_db_path(config_dir);
    Json report = {{"db_path", path_text(db_path)}, {"migrations", Json::array()}, {"backup", nullptr}};
    const std::vector<MigrationScript> scripts = migration_scripts();
    std::error_code ec;
    const bool existed = fs::exists(db_path, ec);
    if (existed) {
        // Most starts find nothing to do: a read-only look then spares the migration's own
        // connection, the lock's two write transactions and their flushes to disk. The look goes
        // over a connection of the store's kind, which the store's first operations then reuse.
        auto look = store_connections(db_path)->checkout();
        if (nothing_to_migrate(*look, scripts)) return report;
    } else {
        _backup_legacy_files(config_dir);
        report["backup"] = "created";
        // Created here, readable by its owner only, before SQLite makes it (its journals then
        // take the same rights): it holds the user's conversations.
        const int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 60000);
    db.exec("PRAGMA foreign_keys = ON");
    bool locked = false;
    if (!_needs_bootstrap(db)) {
        if (!_acquire_lock(db, report)) {
            report["skipped"] = "lock_held";
            return report;
        }
        locked = true;
    }
    try {
        for (const MigrationScript& migration : scripts) {
            const std::string version = migration.version();
            if (_is_applied(db, version)) continue;
            try {
                _apply_sql_file(db, migration);
            } catch (...) {
                // A process bootstrapping a new database runs scripts without the lock, so another
                // process (holding the lock or not) may have run the same script a moment earlier; a
                // script that cannot run twice then fails here, harmlessly.
                if (!_is_applied(db, version)) throw;
                continue;
            }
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
    write_json_file(get_state_path(config_dir), state, {.owner_only = true});
}

namespace testing {
void set_migrations_dir(std::optional<fs::path> dir) { migrations_override() = std::move(dir); }
}  // namespace testing

}  // namespace tovu
