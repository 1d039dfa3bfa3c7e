/*
 * Remembers, per page id, the hash, size, time and page version of the bytes last written to a
 * note's file, and judges a file on disk against that memory. The functions in detail work on a
 * database handed to them, so they join whatever transaction the caller holds; the SharedStore
 * functions further down open a connection, pick the kind of transaction and call them. A mark has
 * to be taken after the file is written and dropped once the file is gone, or later comparisons go
 * against the wrong bytes. Write intents live in a text file instead, so a rollback leaves them in
 * place.
 */
#include "tovu_client_sdk/store/page_files.hpp"
#include "tovu_client_sdk/store/page_file_records.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/store/conflict_records_internal.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/store_guard.hpp"
#include "tovu_client_sdk/store/sync_statements.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"

namespace tovu::detail {

// Nothing is returned for a directory, a device or a failed call alike, so an empty result does
// not prove that the path is free. Without follow_links a link is examined itself, fails the
// regular-file test and counts as no file.
std::optional<FileStat> stat_of_file(const fs::path& file, bool follow_links) {
    // One call for the type, the size and the time: the scan of a large vault makes it per note.
    struct stat info {};
    if ((follow_links ? ::stat(file.c_str(), &info) : ::lstat(file.c_str(), &info)) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    // The seconds are widened to 64 bits before the multiplication, which would overflow a 32-bit
    // type. A time of 5 s and 20 ns becomes 5000000020.
    return FileStat{.size = static_cast<std::int64_t>(info.st_size),
                    .mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

// Reads the whole file to hash it. The size is taken from the bytes read, not from the stat, so
// hash and size describe the same content even if the file grows in between. The version stays
// empty here; remember_page_files fills it in from the page's row.
std::optional<FileMark> mark_of_file(const fs::path& file) {
    const auto stat = stat_of_file(file, true);
    if (!stat) return std::nullopt;
    std::string bytes;
    try {
        bytes = read_file_bytes(file);
    } catch (const Error&) {
        // A file that disappears or turns unreadable after the stat is treated like one that was
        // not there.
        return std::nullopt;
    }
    // The time is read before the bytes: a write between the two then shows as a newer time.
    return FileMark{.sha256 = sha256_hex(bytes), .size = static_cast<std::int64_t>(bytes.size()), .mtime_ns = stat->mtime_ns};
}

// A NULL time or version stays empty instead of becoming 0, which would pass for a real value.
std::optional<FileMark> written_mark(SQLite::Database& db, const std::string& page_id) {
    SQLite::Statement q(db, "SELECT sha256, size, mtime_ns, version FROM vault_page_files WHERE page_id = ?");
    q.bind(1, page_id);
    if (!q.executeStep()) return std::nullopt;
    FileMark mark{.sha256 = q.getColumn(0).getString(), .size = q.getColumn(1).getInt64(), .mtime_ns = std::nullopt};
    if (!q.getColumn(2).isNull()) mark.mtime_ns = q.getColumn(2).getInt64();
    if (!q.getColumn(3).isNull()) mark.version = q.getColumn(3).getInt64();
    return mark;
}

// The whole row is replaced, so a mark without a time or version also wipes the one stored before;
// nothing is merged from the older row.
void remember_written(SQLite::Database& db, const std::string& page_id, const FileMark& mark, const std::string& now) {
    SQLite::Statement s(db,
                        "INSERT OR REPLACE INTO vault_page_files (page_id, sha256, size, mtime_ns, written_at, version) "
                        "VALUES (?, ?, ?, ?, ?, ?)");
    s.bind(1, page_id);
    s.bind(2, mark.sha256);
    s.bind(3, mark.size);
    if (mark.mtime_ns) {
        s.bind(4, *mark.mtime_ns);
    } else {
        // Binding an index without a value stores NULL, which written_mark reads back as an empty
        // optional.
        s.bind(4);
    }
    s.bind(5, now);
    if (mark.version) {
        s.bind(6, *mark.version);
    } else {
        s.bind(6);
    }
    s.exec();
}

void forget_written(SQLite::Database& db, const std::string& page_id) {
    SQLite::Statement s(db, "DELETE FROM vault_page_files WHERE page_id = ?");
    s.bind(1, page_id);
    s.exec();
}

// Tries the evidence from strongest to weakest: the page's mark, the starter note's mark, then the
// recorded text. A file that is missing or cannot be read holds nothing to protect and gives
// false; a readable file with no evidence at all gives true.
bool holds_unseen_text(SQLite::Database& db, const std::string& page_id, const fs::path& file,
                       const std::optional<std::string>& recorded_text, const std::string& starter_id) {
    std::optional<FileMark> now = mark_of_file(file);
    if (!now) return false;
    std::optional<FileMark> written = written_mark(db, page_id);
    // The starter note's mark counts only while the page has none of its own, since a page's mark
    // tells of a write to that page. An empty starter_id switches this step off.
    if (!written && !starter_id.empty() && starter_id != page_id) written = written_mark(db, starter_id);
    if (written) {
        // The bytes decide; an editor that saves the same text again changed nothing.
        return now->size != written->size || now->sha256 != written->sha256;
    }
    // A file that neither the program wrote nor a row records is someone's note.
    if (!recorded_text) return true;
    // Invalid UTF-8 is replaced instead of refused, so a damaged file can still be compared with
    // the recorded text.
    std::string text;
    try {
        text = read_text_file(file, Utf8Errors::Replace);
    } catch (const Error&) {
        // Same answer as for a missing file: without its text there is no difference to report.
        return false;
    }
    return text != *recorded_text;
}

// Several events can carry the same version number, for instance when two devices each made a
// version 4. Taking the greatest id gives the same pick on each call. Both spellings of the entity
// type are accepted.
std::optional<std::string> page_event_at(SQLite::Database& db, const std::string& page_id, std::int64_t version) {
    SQLite::Statement head(db,
                           "SELECT event_id FROM sync_events WHERE entity_id = ? AND entity_type IN ('vault_page', "
                           "'vault_pages') AND entity_version = ? AND event_id IS NOT NULL ORDER BY event_id DESC LIMIT 1");
    head.bind(1, page_id);
    head.bind(2, static_cast<std::int64_t>(version));
    if (!head.executeStep()) return std::nullopt;
    return head.getColumn(0).getString();
}

// With a mark the answer comes from content, without one from the device that made the row's
// current version. For example, if the mark holds the hash of text A and the row now holds text B,
// the file is behind and the result is true.
bool row_moved_past_file(SQLite::Database& db, const std::string& page_id, const std::string& recorded_text,
                         const std::string& own_device) {
    // This compares the hash of file bytes with the hash of the row's text, so it depends on notes
    // being written to disk exactly as the row holds them.
    if (std::optional<FileMark> written = written_mark(db, page_id)) {
        // The file last showed the row's text exactly when the program wrote those bytes.
        return written->sha256 != sha256_hex(recorded_text);
    }
    // No file was ever written for this row here: a row that came from another device was never
    // shown, one written here (before marks were kept) was.
    SQLite::Statement q(db,
                        "SELECT e.source_device_id FROM vault_pages p JOIN sync_events e ON e.entity_id = p.id AND "
                        "e.entity_version = p.version AND e.entity_type IN ('vault_page', 'vault_pages') WHERE p.id = ? "
                        "ORDER BY e.event_id DESC LIMIT 1");
    q.bind(1, page_id);
    // No event at the row's current version means nothing points to another device, so the file is
    // taken to be up to date.
    if (!q.executeStep()) return false;
    // An event without a source device cannot be claimed as this device's own and counts as
    // foreign.
    return q.getColumn(0).isNull() || q.getColumn(0).getString() != own_device;
}

// Does nothing when the version has no event, as the text to keep comes from there. It begins no
// transaction itself, so opening the conflict and adding the side succeed or fail together only
// inside one held by the caller.
void keep_version_in_conflict(SQLite::Database& db, const std::string& page_id, std::int64_t version,
                              std::int64_t over_version, const Json& over_payload, const std::string& now) {
    const std::optional<std::string> event = page_event_at(db, page_id, version);
    if (!event) return;
    SQLite::Statement q(db, "SELECT source_device_id, payload_json, created_at FROM sync_events WHERE event_id = ?");
    q.bind(1, *event);
    if (!q.executeStep()) return;
    // A payload that is missing, unreadable or not an object becomes an empty object, so the
    // lookups below work and the version is still recorded.
    Json payload = q.getColumn(1).isNull() ? Json::object() : try_parse_json(q.getColumn(1).getString());
    if (!payload.is_object()) payload = Json::object();
    std::string made = q.getColumn(2).isNull() ? now : q.getColumn(2).getString();
    // The time is chosen in this order: the payload's own updated_at if it is a string, the
    // event's created_at, and last the time of this call.
    if (auto it = payload.find("updated_at"); it != payload.end() && it->is_string()) made = it->get<std::string>();
    const ConflictSide side{.event_id = *event,
                            .version = version,
                            .device_id = q.getColumn(0).isNull() ? std::string() : q.getColumn(0).getString(),
                            .made_at = made,
                            .payload = payload};
    auto records = conflict_records_on(db);
    // The kept version takes the remote place and the one written over it the local place,
    // whichever device made them. Keeping version 4 beside an over_version of 5 gives
    // remote_version 4 and local_version 5.
    const std::string conflict = records->open_conflict({.user_id = "local",
                                                         .entity_type = "vault_page",
                                                         .entity_id = page_id,
                                                         .local_version = over_version,
                                                         .remote_version = version,
                                                         .local_payload_json = to_column_json(over_payload),
                                                         .remote_payload_json = to_column_json(payload),
                                                         .remote_event_id = *event},
                                                        now);
    // Comes second because the side is attached to the conflict id that open_conflict returns.
    records->add_side(conflict, side, now);
}

namespace {
fs::path intents_file(const fs::path& config_dir) { return config_dir / "data" / "page_write_intents.tsv"; }
}  // namespace

// Appends one line of three tab-separated fields; for a file about to be removed the last field is
// empty, so the line ends in a tab. Call it before touching the file, otherwise a kill in between
// leaves a change that no intent explains.
void note_write_intent(const fs::path& config_dir, const WriteIntent& intent) {
    const auto plain = [](const std::string& text) { return text.find_first_of("\t\n\r") == std::string::npos; };
    // A tab or line break in the id or path would shift the fields of the line, so such an intent
    // is left unrecorded and the caller gets no error.
    if (!plain(intent.page_id) || !plain(intent.rel_path)) return;
    std::ofstream out(intents_file(config_dir), std::ios::app | std::ios::binary);
    out << intent.page_id << '\t' << intent.rel_path << '\t' << intent.sha256 << '\n';
    // The flush hands the line to the operating system, where it outlives a kill of the process,
    // and makes a failed write visible to the check below. A file that could not be opened is
    // caught by the same check.
    out.flush();
    if (!out) throw FileError("cannot write " + path_text(intents_file(config_dir)));
}

// Returns the intents in the order they were noted, repeated ones included. A file that does not
// exist gives an empty list.
std::vector<WriteIntent> read_write_intents(const fs::path& config_dir) {
    std::vector<WriteIntent> out;
    std::ifstream in(intents_file(config_dir), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t one = line.find('\t');
        // When the first tab is missing the second search is skipped, so one test covers both
        // cases. In a line made of p1, a.md and ff the tabs stand at 2 and 7, and the fields are
        // cut at 0, 3 and 8.
        const std::size_t two = one == std::string::npos ? one : line.find('\t', one + 1);
        // A line cut short by a kill is no intent.
        if (two == std::string::npos) continue;
        out.push_back({line.substr(0, one), line.substr(one + 1, two - one - 1), line.substr(two + 1)});
    }
    return out;
}

// With an error code the removal does not throw, whether the file was absent or could not be
// deleted. In the second case the same intents are read again next time.
void clear_write_intents(const fs::path& config_dir) {
    std::error_code ec;
    fs::remove(intents_file(config_dir), ec);
}

}  // namespace tovu::detail

namespace tovu {

namespace {

// Keeps NULL apart from empty text; callers that do not care about the difference add value_or.
std::optional<std::string> text_column(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

}  // namespace

std::optional<VaultFileRecords> vault_file_records(SharedStore& store, const std::string& root_path) {
    return detail::store_guarded([&]() -> std::optional<VaultFileRecords> {
        auto db = store.connect();
        // Both queries must see the same state, or a page could be paired with a vault or mark
        // from another moment. Nothing is written, so the transaction is left to roll back by
        // itself.
        SQLite::Transaction snapshot(*db, SQLite::TransactionBehavior::DEFERRED);
        SQLite::Statement vault(*db, "SELECT id, name FROM vaults WHERE root_path = ? LIMIT 1");
        vault.bind(1, root_path);
        if (!vault.executeStep()) return std::nullopt;
        VaultFileRecords out{.vault_id = vault.getColumn(0).getString(),
                             .name = text_column(vault.getColumn(1)).value_or(""),
                             .notes = {}};
        // The left join keeps pages that have no mark, which the scan needs to know about as well.
        SQLite::Statement pages(*db,
                                "SELECT p.id, p.rel_path, COALESCE(p.deleted, 0), f.sha256, f.size, f.mtime_ns, f.version "
                                "FROM vault_pages p LEFT JOIN vault_page_files f ON f.page_id = p.id "
                                "WHERE p.vault_id = ? AND p.id IS NOT NULL AND p.rel_path IS NOT NULL");
        pages.bind(1, out.vault_id);
        while (pages.executeStep()) {
            NoteFileRecord note{.page_id = pages.getColumn(0).getString(),
                                .rel_path = pages.getColumn(1).getString(),
                                .deleted = pages.getColumn(2).getInt64() != 0,
                                .mark = std::nullopt};
            // A NULL hash means that no mark was joined. Time and version are tested separately
            // because an existing mark may lack either.
            if (!pages.getColumn(3).isNull()) {
                note.mark = detail::FileMark{.sha256 = pages.getColumn(3).getString(),
                                             .size = pages.getColumn(4).getInt64(),
                                             .mtime_ns = std::nullopt};
                if (!pages.getColumn(5).isNull()) note.mark->mtime_ns = pages.getColumn(5).getInt64();
                if (!pages.getColumn(6).isNull()) note.mark->version = pages.getColumn(6).getInt64();
            }
            out.notes.push_back(std::move(note));
        }
        return out;
    });
}

// If two vaults share an identity and its home names the first, only the first one's folder is
// returned, whichever device registered the second. A vault without an identity joins no home and
// is judged by its creator.
std::vector<std::string> home_vault_roots(SharedStore& store, const std::vector<std::string>& device_ids) {
    return detail::store_guarded([&] {
        auto db = store.connect();
        SQLite::Statement q(*db,
                            "SELECT v.root_path, v.created_device_id, v.id, h.vault_id FROM vaults v LEFT JOIN vault_homes h "
                            "ON h.identity = v.identity WHERE COALESCE(v.deleted, 0) = 0 AND v.root_path IS NOT NULL AND "
                            "v.root_path <> '' ORDER BY v.root_path");
        std::vector<std::string> roots;
        while (q.executeStep()) {
            // The home of its identity, where one is kept; else a vault this device registered.
            const bool own = q.getColumn(3).isNull()
                                 ? std::find(device_ids.begin(), device_ids.end(),
                                             text_column(q.getColumn(1)).value_or("")) != device_ids.end()
                                 : q.getColumn(3).getString() == q.getColumn(2).getString();
            if (own) roots.push_back(q.getColumn(0).getString());
        }
        return roots;
    });
}

std::optional<detail::FileMark> page_file_mark(SharedStore& store, const std::string& id) {
    return detail::store_guarded([&] {
        auto db = store.connect();
        return detail::written_mark(*db, id);
    });
}

// The write lock is taken before the versions are read, so no other connection can move a page on
// between reading its version and storing the mark. All marks are committed together.
void remember_page_files(SharedStore& store, const std::vector<std::pair<std::string, fs::path>>& files,
                         const std::string& now) {
    if (files.empty()) return;
    detail::store_guarded([&] {
        auto db = store.connect();
        SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement version(*db, "SELECT version FROM vault_pages WHERE id = ?");
        for (const auto& [id, file] : files) {
            auto mark = detail::mark_of_file(file);
            // A file that cannot be read is passed over and whatever mark it had stays.
            if (!mark) continue;
            version.bind(1, id);
            // An id without a page row, such as a starter note's, keeps an empty version.
            if (version.executeStep() && !version.getColumn(0).isNull()) mark->version = version.getColumn(0).getInt64();
            // SQLite refuses new bindings on a statement that has been stepped, so it is reset
            // before the next file.
            version.reset();
            detail::remember_written(*db, id, *mark, now);
        }
        tx.commit();
    });
}

// A live row whose content is NULL gives empty text, so an empty optional means that the page is
// absent or deleted.
std::optional<std::string> live_page_text(SharedStore& store, const std::string& page_id) {
    return detail::store_guarded([&]() -> std::optional<std::string> {
        auto db = store.connect();
        SQLite::Statement q(*db, "SELECT content FROM vault_pages WHERE id = ? AND COALESCE(deleted, 0) = 0");
        q.bind(1, page_id);
        if (!q.executeStep()) return std::nullopt;
        return text_column(q.getColumn(0)).value_or("");
    });
}

bool record_local_page_deletion(SharedStore& store, const LocalPageDeletion& deletion) {
    // Fetched before the transaction below, so that a write made by this call on another
    // connection cannot end up waiting for our own lock.
    const std::string source = store.get_or_create_device_id();
    return detail::store_guarded([&] {
        auto db = store.connect();
        SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
        // Under the write lock: a page write that put the file back meanwhile wins.
        std::error_code ec;
        // Only a definite "not found" goes on. A dangling link still counts as present, and a
        // failed check, such as a denied folder, yields another type and so does not delete the
        // page.
        if (fs::symlink_status(deletion.file, ec).type() != fs::file_type::not_found) return false;
        SQLite::Statement row(*db,
                              "SELECT vault_id, rel_path, title, content, version FROM vault_pages WHERE id = ? AND "
                              "COALESCE(deleted, 0) = 0");
        row.bind(1, deletion.page_id);
        if (!row.executeStep()) return false;
        const std::string vault_id = text_column(row.getColumn(0)).value_or("");
        const std::string rel_path = text_column(row.getColumn(1)).value_or("");
        const std::string title = text_column(row.getColumn(2)).value_or("");
        const std::string content = text_column(row.getColumn(3)).value_or("");
        // A row without a version counts as 0, so its deletion becomes version 1.
        const std::int64_t before = row.getColumn(4).isNull() ? 0 : row.getColumn(4).getInt64();
        // The values are copied out above, so the read can be ended before the same row is
        // updated.
        row.reset();
        const std::int64_t version = before + 1;
        SQLite::Statement mark(*db,
                               "UPDATE vault_pages SET deleted = 1, version = ?, updated_device_id = ?, "
                               "updated_module_id = ?, updated_at = ?, sync_state = 'local' WHERE id = ?");
        mark.bind(1, version);
        mark.bind(2, deletion.device_id);
        mark.bind(3, deletion.module_id);
        mark.bind(4, deletion.now);
        mark.bind(5, deletion.page_id);
        mark.exec();
        // The event carries the row's new version, which is how page_event_at finds it later, and
        // names the event of the version before as its parent. Deleting version 7 gives an event
        // at 8 whose parent is the one at 7, or none if 7 has no event.
        detail::insert_sync_event(*db,
                                  {.user_id = "local",
                                   .event_id = uuid4(),
                                   .event_type = "delete",
                                   .entity_type = "vault_page",
                                   .entity_id = deletion.page_id,
                                   .payload = Json{{"id", deletion.page_id},
                                                   {"vault_id", vault_id},
                                                   {"rel_path", rel_path},
                                                   {"title", title},
                                                   {"content", content},
                                                   {"deleted", true},
                                                   {"updated_at", deletion.now}},
                                   .entity_version = version,
                                   .source_device_id = source,
                                   .parent_event_id = detail::page_event_at(*db, deletion.page_id, before)},
                                  source, now_timestamp(), std::nullopt);
        // With the file gone its mark must go too, or a new file for this page would be compared
        // with bytes from before the deletion.
        detail::forget_written(*db, deletion.page_id);
        // Until here any return or exception rolls back the row, the event and the mark together.
        tx.commit();
        return true;
    });
}

}  // namespace tovu
