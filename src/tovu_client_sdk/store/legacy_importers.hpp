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

void _import_projects(const fs::path& config_dir, SQLite::Database& db, Json& report);
void _import_conversations(const fs::path& config_dir, SQLite::Database& db, Json& report);
void _import_sync_cache(const fs::path& config_dir, SQLite::Database& db, Json& report);
void _import_modules_registry(const fs::path& config_dir, SQLite::Database& db, Json& report);

}  // namespace tovu
