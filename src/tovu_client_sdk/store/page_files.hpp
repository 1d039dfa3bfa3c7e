#pragma once
// What the program itself last wrote to each note's file (vault_page_files), so that a file that
// still holds it is told from one that another editor, a sync folder or a killed write changed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"

namespace SQLite {
class Database;
}

namespace tovu::detail {

namespace fs = std::filesystem;

// A file's bytes as far as telling them apart goes, and the page version they showed.
struct FileMark {
    std::string sha256;
    std::int64_t size = 0;
    std::optional<std::int64_t> mtime_ns;
    // Nothing: a mark kept before versions were, or a file with no page (a starter note).
    std::optional<std::int64_t> version = std::nullopt;
};

// The size and modification time of the regular file at the path, without reading it; nothing
// when there is none, or (unless `follow_links`) when the path is a link.
struct FileStat {
    std::int64_t size = 0;
    std::optional<std::int64_t> mtime_ns;
};
std::optional<FileStat> stat_of_file(const fs::path& file, bool follow_links = true);

// The mark of the regular file at the path now; nothing when there is none or it cannot be read.
std::optional<FileMark> mark_of_file(const fs::path& file);

std::optional<FileMark> written_mark(SQLite::Database& db, const std::string& page_id);
void remember_written(SQLite::Database& db, const std::string& page_id, const FileMark& mark, const std::string& now);
void forget_written(SQLite::Database& db, const std::string& page_id);

// Whether the file holds text the program did not write: it is there and differs from the
// mark (the page's, else that of the starter note the vault was set up with at `starter_id`).
// Without a mark (a page written before marks were kept) its text is compared with the text
// recorded for the page; with neither, the file is someone else's.
bool holds_unseen_text(SQLite::Database& db, const std::string& page_id, const fs::path& file,
                       const std::optional<std::string>& recorded_text, const std::string& starter_id = {});

// Whether the page's row moved on since its file was last written: the file then shows an
// older version than the row, and an edit made in it is concurrent with the row's version.
// `recorded_text` is the row's text, `own_device` this device's id.
bool row_moved_past_file(SQLite::Database& db, const std::string& page_id, const std::string& recorded_text,
                         const std::string& own_device);

// The event id of the page's version (the greatest at that version), or nothing.
std::optional<std::string> page_event_at(SQLite::Database& db, const std::string& page_id, std::int64_t version);

// Keeps the page's version `version` (its queued event's text) as an undecided side of the
// page's one open conflict, against `over_payload` written at `over_version` beside it.
void keep_version_in_conflict(SQLite::Database& db, const std::string& page_id, std::int64_t version,
                              std::int64_t over_version, const Json& over_payload, const std::string& now);

// What a remote change is about to write to a note's file, noted outside the database before the
// file is written: when a kill takes the change's transaction back, the file is left ahead of its
// row, and this note tells the scan that the text there is that change's (which the next pull
// brings again), not an edit of someone's. `sha256` empty: the file is being removed.
struct WriteIntent {
    std::string page_id;
    std::string rel_path;
    std::string sha256;
};
void note_write_intent(const fs::path& config_dir, const WriteIntent& intent);
std::vector<WriteIntent> read_write_intents(const fs::path& config_dir);
// Once every vault was looked at, the intents have served.
void clear_write_intents(const fs::path& config_dir);

}  // namespace tovu::detail
