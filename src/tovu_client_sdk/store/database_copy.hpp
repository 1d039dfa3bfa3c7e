#pragma once
// Folder store/: the one place that knows the shared database's schema: the migration runner and
// its scripts, the repository SharedStore, whole-database copies and the one-time legacy import.
//
// Whole-database copies that stay correct while other processes use the database: backups of the
// live file, the integrity check of a copy, and putting a copy back into the live file.
//
// Nothing here renames or replaces a database file: other modules may hold the live database open,
// and a file swapped under an open connection corrupts what that connection sees. Every copy goes
// through SQLite's online backup API instead, page by page under SQLite's own locks.
#include <filesystem>
#include <string>

namespace tovu {

namespace fs = std::filesystem;

// Copies the live database into `target` (created readable by its owner only), consistent even
// while another process writes. StoreError with SQLite's message and the system's cause.
void backup_database_to(const fs::path& live, const fs::path& target);

// "ok" when the file is an SQLite database that passes PRAGMA integrity_check, else the first
// problem found (or why the file could not be read as a database).
std::string database_integrity(const fs::path& file);

// Copies `source` into the live database (created when missing) over an ordinary connection,
// under the live database's write lock and through its journal: when the copy fails half-way (a
// full disk), the live database stays exactly as it was and the error names the real cause.
void restore_database_from(const fs::path& source, const fs::path& live);

}  // namespace tovu
