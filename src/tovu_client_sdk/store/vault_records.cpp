// The vault's rows: registration of a vault and the local page write with its event.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/store/page_files.hpp"
#include "tovu_client_sdk/store/record_identity.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/statement_binding.hpp"
#include "tovu_client_sdk/store/store_guard.hpp"
#include "tovu_client_sdk/store/sync_statements.hpp"

namespace tovu {

namespace {

// The columns that say what a vault is: id, type, project, name and root, as parameters 1 to 5.
void bind_vault_identity(SQLite::Statement& statement, const VaultRow& row) {
    statement.bind(1, row.id);
    statement.bind(2, row.vault_type);
    detail::bind_optional(statement, 3, row.project_id);
    statement.bind(4, row.name);
    statement.bind(5, row.root_path);
}

}  // namespace

bool SharedStore::upsert_vault_row(const VaultRow& row) {
    const std::string identity = vault_identity(row.vault_type, row.project_id);
    const std::optional<std::string> identity_column =
        identity.empty() ? std::nullopt : std::optional<std::string>(identity);
    return detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement same(*db,
                               "SELECT 1 FROM vaults WHERE id = ? AND vault_type = ? AND project_id IS ? AND name = ? "
                               "AND root_path = ? AND archived = 0 AND deleted = 0 AND identity IS ?");
        bind_vault_identity(same, row);
        detail::bind_optional(same, 6, identity_column);
        const bool unchanged = same.executeStep();
        same.reset();
        SQLite::Statement home(*db, "SELECT 1 FROM vault_homes WHERE identity = ? AND vault_id = ?");
        home.bind(1, identity);
        home.bind(2, row.id);
        const bool at_home = identity.empty() || home.executeStep();
        home.reset();
        if (unchanged && at_home) return false;
        SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
        if (!unchanged) {
            SQLite::Statement insert(*db,
                                     "INSERT OR REPLACE INTO vaults (id, user_id, vault_type, project_id, name, "
                                     "root_path, created_device_id, created_module_id, created_at, updated_at, "
                                     "sync_state, archived, deleted, identity) VALUES (?, 'local', ?, ?, ?, ?, ?, ?, "
                                     "?, ?, 'local', 0, 0, ?)");
            bind_vault_identity(insert, row);
            insert.bind(6, row.device_id);
            insert.bind(7, row.module_id);
            insert.bind(8, row.now);
            insert.bind(9, row.now);
            detail::bind_optional(insert, 10, identity_column);
            insert.exec();
        }
        // A vault registered here is this device's own for its identity: what other devices write
        // into that identity lands in this folder.
        if (!at_home) {
            SQLite::Statement mine(*db,
                                   "INSERT OR REPLACE INTO vault_homes (identity, vault_id, updated_at) VALUES (?, ?, ?)");
            mine.bind(1, identity);
            mine.bind(2, row.id);
            mine.bind(3, row.now);
            mine.exec();
        }
        transaction.commit();
        return !unchanged;
    });
}

namespace {

// The local page rule: the whole row is replaced, the creation columns carried over from the row
// before (when not empty), the version raised by one, the sync state "local", not deleted; the
// word count is that of the content. Remote pages follow the sync apply step's own rule.
std::int64_t write_local_page_row(SQLite::Database& db, const LocalPageWrite& page, const std::string& vault_id,
                                  const std::string& content) {
    // Looks the page up by vault and path, not by page_id, so the version and creation columns
    // follow the path even if the caller passes another id.
    SQLite::Statement previous(db,
                               "SELECT version, created_at, created_device_id, created_module_id FROM vault_pages "
                               "WHERE vault_id = ? AND rel_path = ? LIMIT 1");
    previous.bind(1, vault_id);
    previous.bind(2, page.rel_path);
    Json rows = rows_of(previous);
    // With no earlier row this is an empty object, so the look-ups below find nothing and use
    // their fallbacks.
    const Json prev = rows.empty() ? Json::object() : rows[0];
    const auto carried = [&](const char* key, const std::string& fallback) {
        auto it = prev.find(key);
        return it != prev.end() && !is_empty(*it) ? to_text(*it) : fallback;
    };
    // A missing or non-integer version counts as 0: a first write gives version 1, and a row at
    // version 4 becomes 5.
    auto found = prev.find("version");
    const std::int64_t version =
        (found != prev.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0) + 1;

    // The literal NULLs mean that a local write drops any frontmatter, summary or creating
    // conversation the replaced row held. They take no bind number, so word_count, the tenth
    // column, binds at 8.
    SQLite::Statement insert(db,
                             "INSERT OR REPLACE INTO vault_pages (id, vault_id, address, page_type, title, rel_path, "
                             "content, frontmatter_json, summary, word_count, created_device_id, created_module_id, "
                             "created_conversation_id, created_at, updated_device_id, updated_module_id, updated_at, "
                             "version, sync_state, deleted) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, NULL, ?, ?, ?, NULL, ?, "
                             "?, ?, ?, ?, 'local', 0)");
    insert.bind(1, page.page_id);
    insert.bind(2, vault_id);
    // The address of a local page is its relative path, so the same text goes into both columns.
    insert.bind(3, page.rel_path);
    insert.bind(4, page.page_type);
    insert.bind(5, page.title);
    insert.bind(6, page.rel_path);
    insert.bind(7, content);
    insert.bind(8, static_cast<std::int64_t>(count_words(content)));
    insert.bind(9, carried("created_device_id", page.device_id));
    insert.bind(10, carried("created_module_id", page.module_id));
    insert.bind(11, carried("created_at", page.now));
    insert.bind(12, page.device_id);
    insert.bind(13, page.module_id);
    insert.bind(14, page.now);
    insert.bind(15, version);
    insert.exec();
    return version;
}

}  // namespace

std::optional<LocalPageRecord> SharedStore::record_local_page(const LocalPageWrite& page,
                                                              const std::function<std::string()>& place_page) {
    const std::string source = get_or_create_device_id();
    auto db = connect();
    std::optional<SQLite::Transaction> transaction;
    // Taking the write lock first means no read lock ever has to be upgraded, which SQLite would
    // refuse at once (without the busy wait) when another writer is queued.
    detail::store_guarded([&] { transaction.emplace(*db, SQLite::TransactionBehavior::IMMEDIATE); });
    std::optional<std::string> vault_id;
    std::string identity;
    LocalPageWrite target = page;
    std::optional<std::string> recorded_text;
    std::int64_t recorded_version = 0;
    detail::store_guarded([&] {
        SQLite::Statement vault(*db, "SELECT id, identity FROM vaults WHERE root_path = ? LIMIT 1");
        vault.bind(1, page.root_path);
        if (vault.executeStep()) {
            vault_id = vault.getColumn(0).getString();
            if (!vault.getColumn(1).isNull()) identity = vault.getColumn(1).getString();
        }
        if (!vault_id) return;
        // A page that arrived from another device keeps the id it travels under.
        SQLite::Statement known(*db,
                                "SELECT id, content, COALESCE(deleted, 0), version FROM vault_pages WHERE vault_id = ? "
                                "AND rel_path = ? LIMIT 1");
        known.bind(1, *vault_id);
        known.bind(2, page.rel_path);
        if (known.executeStep()) {
            if (!known.getColumn(0).isNull()) target.page_id = known.getColumn(0).getString();
            if (known.getColumn(2).getInt64() == 0) {
                recorded_text = known.getColumn(1).isNull() ? std::string() : known.getColumn(1).getString();
            }
            if (!known.getColumn(3).isNull()) recorded_version = known.getColumn(3).getInt64();
        }
    });
    // What another editor (or a write cut short) left in the file is a version of its own, kept
    // and queued before this write replaces it.
    std::optional<std::string> unseen;
    // When the row moved on (another device's version arrived) while the file was being edited,
    // the edit was built on what the file showed, not on the row: the two are concurrent.
    std::optional<detail::FileMark> shown;
    bool concurrent = false;
    if (vault_id && recorded_text && !page.file.empty()) {
        detail::store_guarded([&] {
            if (detail::holds_unseen_text(*db, target.page_id, page.file, recorded_text)) {
                unseen = read_text_file(page.file, Utf8Errors::Replace);
                concurrent = detail::row_moved_past_file(*db, target.page_id, *recorded_text, source);
                shown = detail::written_mark(*db, target.page_id);
            }
        });
    }
    const std::string content = place_page();
    if (!vault_id) return std::nullopt;
    try {
        LocalPageRecord record{*vault_id, 0, content};
        const auto record_version = [&](const std::string& text, bool beside_row) {
            record.version = write_local_page_row(*db, target, record.vault_id, text);
            // The version this write started from, so that other devices can tell an outdated
            // delivery from a concurrent edit.
            std::optional<std::string> parent;
            if (beside_row) {
                if (shown && shown->version) parent = detail::page_event_at(*db, target.page_id, *shown->version);
            } else if (record.version > 1) {
                parent = detail::page_event_at(*db, target.page_id, record.version - 1);
            }
            Json payload{{"id", target.page_id},   {"vault_id", record.vault_id}, {"rel_path", target.rel_path},
                         {"title", target.title}, {"content", text},             {"updated_at", target.now}};
            // What names the note on the other devices, whose ids for it come from their folders.
            if (!identity.empty()) payload["vault_identity"] = identity;
            // The row's version that this one was not built on stays, undecided, in the record's
            // one open conflict, rather than vanish under the text from the file.
            if (beside_row) {
                detail::keep_version_in_conflict(*db, target.page_id, recorded_version, record.version, payload,
                                                 target.now);
            }
            detail::insert_sync_event(*db,
                                      {.user_id = "local",
                                       .event_id = uuid4(),
                                       .event_type = "upsert",
                                       .entity_type = "vault_page",
                                       .entity_id = target.page_id,
                                       .payload = std::move(payload),
                                       .entity_version = record.version,
                                       .source_device_id = source,
                                       .parent_event_id = parent},
                                      source, now_timestamp(), std::nullopt);
        };
        const bool kept_first = unseen && (concurrent || *unseen != content);
        if (kept_first) record_version(*unseen, concurrent);
        if (!kept_first || *unseen != content) record_version(content, false);
        if (!page.file.empty()) {
            if (auto mark = detail::mark_of_file(page.file)) {
                mark->version = record.version;
                detail::remember_written(*db, target.page_id, *mark, target.now);
            }
        }
        transaction->commit();
        return record;
    } catch (const std::exception& e) {
        throw StoreError("the page " + page.rel_path + " was written, but its record failed (the next write of it "
                         "records it again): " + e.what());
    }
}

namespace {
// NULL and numbers come back too; every id is shown as text.
std::string column_text(const SQLite::Column& column) { return column.isNull() ? "" : column.getString(); }
}  // namespace

// The paths come most recently updated first; a device without any gives an empty list.
std::vector<std::pair<std::string, std::string>> SharedStore::device_project_paths(const std::string& device_id) {
    return detail::store_guarded([&] {
        auto db = connect();
        SQLite::Statement rows(*db,
                               "SELECT project_id, local_path FROM project_device_paths WHERE device_id = ? "
                               "ORDER BY updated_at DESC");
        rows.bind(1, device_id);
        std::vector<std::pair<std::string, std::string>> out;
        while (rows.executeStep()) out.emplace_back(column_text(rows.getColumn(0)), column_text(rows.getColumn(1)));
        return out;
    });
}

bool SharedStore::has_device_projects(const std::string& device_id) {
    return yields_row("SELECT 1 FROM project_device_paths WHERE device_id = ? LIMIT 1", device_id);
}

std::map<std::string, std::int64_t> SharedStore::device_project_counts() {
    return detail::store_guarded([&] {
        auto db = connect();
        std::map<std::string, std::int64_t> counts;
        // The map holds only devices that have at least one path row, so a caller must read a
        // missing key as a count of zero.
        SQLite::Statement count(*db, "SELECT device_id, COUNT(*) FROM project_device_paths GROUP BY device_id");
        while (count.executeStep()) counts[column_text(count.getColumn(0))] = count.getColumn(1).getInt64();
        return counts;
    });
}

}  // namespace tovu
