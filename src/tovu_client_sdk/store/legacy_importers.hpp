#pragma once
// The four importers of the previous release's files. Each reads one source in the configuration
// folder, writes its rows over the given connection (inside the caller's transaction) and raises
// its count in the report. A missing source, JSON that does not parse or has another shape, and an
// old database without the expected table or columns (or that is no database at all) add nothing.
// An old database that another process holds locked throws LegacySourceBusy, so that the caller
// can undo the whole import and try again at a later start; other errors reach the caller.
#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

namespace fs = std::filesystem;

class LegacySourceBusy : public std::runtime_error {
public:
    explicit LegacySourceBusy(std::string source)
        : std::runtime_error(source + " is locked by another process"), source_(std::move(source)) {}
    const std::string& source() const { return source_; }

private:
    std::string source_;
};

// The folder from which the importer of the old database `name` reads it: the configuration
// folder; or, for a database that the old release left mid-write (a journal that a reader may not
// roll back), a copy of it with its -journal, -wal and -shm files in `scratch`, recovered there,
// so that the old release's own files stay untouched. LegacySourceBusy while another process
// holds the old database or changes it during the copy.
fs::path _legacy_database_folder(const fs::path& config_dir, const std::string& name, const fs::path& scratch);

// The marker row of a completed import, written inside the import's own transaction: the truth
// about whether this database has had its import, whatever migration_state.json says.
bool _legacy_import_marked(SQLite::Database& db);
void _mark_legacy_import(SQLite::Database& db, const std::string& when);

void _import_projects(const fs::path& config_dir, SQLite::Database& db, Json& report);
void _import_conversations(const fs::path& config_dir, SQLite::Database& db, Json& report);
void _import_sync_cache(const fs::path& config_dir, SQLite::Database& db, Json& report);
void _import_modules_registry(const fs::path& config_dir, SQLite::Database& db, Json& report);

}  // namespace tovu
