#include "tovu_client_sdk/store/page_files.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <system_error>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"

namespace tovu::detail {

std::optional<FileMark> mark_of_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::string bytes;
    try {
        bytes = read_file_bytes(file);
    } catch (const Error&) {
        return std::nullopt;
    }
    FileMark mark{.sha256 = sha256_hex(bytes), .size = static_cast<std::int64_t>(bytes.size()), .mtime_ns = std::nullopt};
    const auto when = fs::last_write_time(file, ec);
    if (!ec) {
        mark.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    }
    return mark;
}

std::optional<FileMark> written_mark(SQLite::Database& db, const std::string& page_id) {
    SQLite::Statement q(db, "SELECT sha256, size, mtime_ns FROM vault_page_files WHERE page_id = ?");
    q.bind(1, page_id);
    if (!q.executeStep()) return std::nullopt;
    FileMark mark{.sha256 = q.getColumn(0).getString(), .size = q.getColumn(1).getInt64(), .mtime_ns = std::nullopt};
    if (!q.getColumn(2).isNull()) mark.mtime_ns = q.getColumn(2).getInt64();
    return mark;
}

void remember_written(SQLite::Database& db, const std::string& page_id, const FileMark& mark, const std::string& now) {
    SQLite::Statement s(db,
                        "INSERT OR REPLACE INTO vault_page_files (page_id, sha256, size, mtime_ns, written_at) "
                        "VALUES (?, ?, ?, ?, ?)");
    s.bind(1, page_id);
    s.bind(2, mark.sha256);
    s.bind(3, mark.size);
    if (mark.mtime_ns) {
        s.bind(4, *mark.mtime_ns);
    } else {
        s.bind(4);
    }
    s.bind(5, now);
    s.exec();
}

void forget_written(SQLite::Database& db, const std::string& page_id) {
    SQLite::Statement s(db, "DELETE FROM vault_page_files WHERE page_id = ?");
    s.bind(1, page_id);
    s.exec();
}

bool holds_unseen_text(SQLite::Database& db, const std::string& page_id, const fs::path& file,
                       const std::optional<std::string>& recorded_text) {
    std::optional<FileMark> now = mark_of_file(file);
    if (!now) return false;
    if (std::optional<FileMark> written = written_mark(db, page_id)) {
        // The bytes decide; an editor that saves the same text again changed nothing.
        return now->size != written->size || now->sha256 != written->sha256;
    }
    if (!recorded_text) return false;
    std::string text;
    try {
        text = read_text_file(file, Utf8Errors::Replace);
    } catch (const Error&) {
        return false;
    }
    return text != *recorded_text;
}

}  // namespace tovu::detail
