#pragma once
// What the program itself last wrote to each note's file (vault_page_files), so that a file that
// still holds it is told from one that another editor, a sync folder or a killed write changed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace SQLite {
class Database;
}

namespace tovu::detail {

namespace fs = std::filesystem;

// A file's bytes as far as telling them apart goes.
struct FileMark {
    std::string sha256;
    std::int64_t size = 0;
    std::optional<std::int64_t> mtime_ns;
};

// The mark of the regular file at the path now; nothing when there is none or it cannot be read.
std::optional<FileMark> mark_of_file(const fs::path& file);

std::optional<FileMark> written_mark(SQLite::Database& db, const std::string& page_id);
void remember_written(SQLite::Database& db, const std::string& page_id, const FileMark& mark, const std::string& now);
void forget_written(SQLite::Database& db, const std::string& page_id);

// Whether the file holds text the program did not write: it is there and differs from the
// mark. Without a mark (a page written before marks were kept) its text is compared with the
// text recorded for the page, when there is one.
bool holds_unseen_text(SQLite::Database& db, const std::string& page_id, const fs::path& file,
                       const std::optional<std::string>& recorded_text);

}  // namespace tovu::detail
