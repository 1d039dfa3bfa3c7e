#pragma once
// The shared database's files, the migration runner and its lock.
//
// ensure_migrated(config_dir) brings data/tovu_shared.db up to date with the .sql scripts of the
// migrations folder, in file-name order. Before the first script on a database that does not
// exist yet, the previous release's files are copied into backup/before_v5.2_<UTC stamp>.
// After bootstrap (once schema_migrations exists) the run is serialised by the migration_lock
// row: a process that finds it held skips ("skipped": "lock_held") and never waits. A lock left by
// a process that is gone (or older than ten minutes) is taken over, and the report says whose it
// was ("lock_taken_over"). Each script runs in one transaction with its record, unless it opens
// its own.
//
// Most runs find nothing to do, which a read-only look tells over a connection of the store's
// kind (store_connections), kept for the store's operations that follow; only a run with scripts
// to apply or a lock row to handle opens a connection of its own.
//
// Threads: the runner keeps no state of its own in the process (the kept connections guard
// themselves); concurrent runs (threads or processes) are serialised by the lock row and the
// database's own locking.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

namespace fs = std::filesystem;

// The sixteen tables of the first release's schema.
extern const std::set<std::string> REQUIRED_CORE_TABLES;

// Every table that the migration scripts built into the store make (and no later one drops):
// what a database set up by this release holds, and what the store verifies at start-up.
const std::set<std::string>& migration_tables();

// Tightens the configuration folder, its data folder and files, and the backup folders with
// their database copies and manifests to their owner (0700 folders, 0600 files): they hold the
// user's conversations. Run at every start, so that folders made by earlier releases are closed too.
void restrict_config_to_owner(const fs::path& config_dir);

// The data folder (created with any missing parents, readable by its owner only).
fs::path get_data_dir(const fs::path& config_dir);
// data/tovu_shared.db (the data folder is created).
fs::path get_db_path(const fs::path& config_dir);
// The same path without making its folder: for a look that must leave a folder as it is.
fs::path shared_db_path(const fs::path& config_dir);
// data/migration_state.json (the data folder is created).
fs::path get_state_path(const fs::path& config_dir);

// The migration report: {"db_path", "migrations": [...], "backup": "created"|null[, "skipped": "lock_held"]
// [, "lock_taken_over": {"locked_by_process", "locked_at"}]}.
// Errors of a script reach the caller after the lock has been released.
Json ensure_migrated(const fs::path& config_dir);

// The state file's object; {} when it is missing, unreadable or not a JSON object.
Json read_migration_state(const fs::path& config_dir);
// Replaces the state file with the map (file form, whole-file replacement).
void write_migration_state(const fs::path& config_dir, const Json& state);

// The folder of the scripts as shipped beside the programs (or the one a test set).
fs::path migrations_dir();

// One migration script: its file name ("001_initial.sql") and its text, built into the library or
// read from a file.
struct MigrationScript {
    std::string name;
    fs::path file;               // empty for a built-in script
    std::string_view built_in;   // the text of a built-in script
    std::string version() const;  // the name without ".sql"
    std::string text() const;
};

// The scripts the runner applies, in file-name order: those built into the library, so that any
// program linking it sets a database up without being told where files are; a program that ships
// scripts of its own names their folder's parent with set_program_data_dir (the folder's
// `migrations`), and a test may name a folder of its own.
std::vector<MigrationScript> migration_scripts();

}  // namespace tovu
