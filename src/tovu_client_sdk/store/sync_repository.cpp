/*
 * Keeps the queue of sync events, the synced records and the conflicts between them in SQLite. A
 * session holds one connection for its lifetime and reuses its prepared statements, while the
 * repository's other calls borrow a connection for a single query. Writes that belong together run
 * in a session transaction, whose body receives a write object over that same connection, and
 * inside a batch each such transaction becomes a savepoint. Sent events are collected in memory
 * and written in groups, so the pushed column can lag behind until a flush. An event id enters the
 * queue once, and a repeated insert is skipped rather than failing.
 */
#include "tovu_client_sdk/store/sync_repository.hpp"
#include "tovu_client_sdk/store/page_files.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <unordered_map>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/store/conflict_records_internal.hpp"
#include "tovu_client_sdk/store/statement_cache.hpp"
#include "tovu_client_sdk/store/sync_statements.hpp"
#include "tovu_client_sdk/store/statement_binding.hpp"
#include "tovu_client_sdk/store/store_guard.hpp"

namespace tovu {
namespace detail {

// Returns 0 for a blank type or id, an unknown type, a missing row and a NULL version alike. The
// queries don't filter on deleted, so a soft-deleted record still reports its last version.
std::int64_t entity_version_on(SQLite::Database& db, const std::string& entity_type, const std::string& entity_id) {
    const std::string type = trim(entity_type);
    const std::string id = trim(entity_id);
    if (type.empty() || id.empty()) return 0;
    const char* sql = nullptr;
    switch (sync_entity_kind(type)) {
        // A vault has only existence to report: 1 when its row is there, 0 when it isn't.
        case SyncEntityKind::vault: {
            SQLite::Statement q(db, "SELECT 1 FROM vaults WHERE id = ?");
            q.bind(1, id);
            return q.executeStep() ? 1 : 0;
        }
        case SyncEntityKind::vault_page: sql = "SELECT version FROM vault_pages WHERE id = ?"; break;
        case SyncEntityKind::artifact: sql = "SELECT version FROM artifacts WHERE id = ?"; break;
        case SyncEntityKind::workflow_definition: sql = "SELECT version FROM workflow_definitions WHERE id = ?"; break;
        case SyncEntityKind::none: return 0;
    }
    // The vault and none cases have returned inside the switch, so sql is set here.
    SQLite::Statement q(db, sql);
    q.bind(1, id);
    if (!q.executeStep() || q.getColumn(0).isNull()) return 0;
    return q.getColumn(0).getInt64();
}

// Sixteen columns but fourteen parameters: retry_count and last_error are the literals 0 and NULL.
// The numbering therefore skips them, and applied, the thirteenth column, is parameter 11.
const char* const kInsertSyncEventSql =
    "INSERT OR IGNORE INTO sync_events (user_id, event_type, entity_type, entity_id, payload_json, "
    "created_at, pushed, event_id, source_device_id, parent_event_id, retry_count, last_error, "
    "applied, applied_at, entity_version, merged_event_ids) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, NULL, ?, ?, ?, ?)";

// Prepares the insert for a single event. Callers that insert many pass a kept statement to
// insert_sync_event_with instead.
std::int64_t insert_sync_event(SQLite::Database& db, const EnqueueSyncEventOptions& event, const std::string& source,
                               const std::string& now, const std::optional<std::string>& applied_at, bool pushed) {
    SQLite::Statement ins(db, kInsertSyncEventSql);
    return insert_sync_event_with(ins, db, event, source, now, applied_at, pushed);
}

// Returns the new row's id, or 0 when the insert was ignored, as for an event id the queue already
// holds. The statement must be new or reset, because SQLite refuses bindings on one that is still
// in its run.
std::int64_t insert_sync_event_with(SQLite::Statement& ins, SQLite::Database& db, const EnqueueSyncEventOptions& event,
                                    const std::string& source, const std::string& now,
                                    const std::optional<std::string>& applied_at, bool pushed) {
    ins.bind(1, event.user_id);
    ins.bind(2, event.event_type);
    ins.bind(3, event.entity_type);
    ins.bind(4, event.entity_id);
    ins.bind(5, to_column_json(event.payload));
    ins.bind(6, now);
    ins.bind(7, pushed ? 1 : 0);
    ins.bind(8, event.event_id);
    ins.bind(9, source);
    bind_optional(ins, 10, event.parent_event_id);
    // The flag is derived from the presence of the time, so applied and applied_at can't disagree
    // in a new row.
    ins.bind(11, applied_at ? 1 : 0);
    bind_optional(ins, 12, applied_at);
    ins.bind(13, static_cast<int64_t>(event.entity_version));
    // An event that merged nothing stores NULL, not an empty JSON array.
    if (event.merged_event_ids.empty()) {
        ins.bind(14);
    } else {
        ins.bind(14, to_column_json(Json(event.merged_event_ids)));
    }
    // This test must come before the row id is read: after an ignored insert SQLite still reports
    // the id of an earlier one, which would pass for the new event's row.
    if (ins.exec() == 0) return 0;
    return db.getLastInsertRowid();
}

// Stores the conflict as open and returns whether a row was added. A row that breaks a constraint
// such as uniqueness is skipped without an error, and the result is false.
bool insert_conflict(SQLite::Database& db, const std::string& id, const SyncConflictRecord& conflict,
                     const std::optional<std::string>& remote_event, const std::string& now) {
    SQLite::Statement s(db,
                        "INSERT OR IGNORE INTO sync_conflicts (id, user_id, entity_type, entity_id, local_version, "
                        "remote_version, local_payload_json, remote_payload_json, conflict_type, status, created_at, "
                        "remote_event_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'modify_modify', 'open', ?, ?)");
    s.bind(1, id);
    s.bind(2, conflict.user_id);
    s.bind(3, conflict.entity_type);
    s.bind(4, conflict.entity_id);
    s.bind(5, static_cast<int64_t>(conflict.local_version));
    s.bind(6, static_cast<int64_t>(conflict.remote_version));
    bind_optional(s, 7, conflict.local_payload_json);
    s.bind(8, conflict.remote_payload_json);
    s.bind(9, now);
    bind_optional(s, 10, remote_event);
    return s.exec() > 0;
}

}  // namespace detail

namespace {

// Gives a null pointer for a kind without a table. Callers test for it before they build SQL,
// since appending a null pointer to a string is undefined behaviour.
const char* table_of(SyncEntityKind kind) {
    switch (kind) {
        case SyncEntityKind::workflow_definition: return "workflow_definitions";
        case SyncEntityKind::vault: return "vaults";
        case SyncEntityKind::vault_page: return "vault_pages";
        case SyncEntityKind::artifact: return "artifacts";
        case SyncEntityKind::none: break;
    }
    return nullptr;
}

}  // namespace

// Rows may carry either the singular or the plural name of a type, so queries match both: "vaults"
// gives "vault" and "vaults". An unknown type is returned twice, and an IN (?, ?) over the pair
// then matches just that word.
std::pair<std::string, std::string> detail::type_forms(const std::string& entity_type) {
    switch (sync_entity_kind(entity_type)) {
        case SyncEntityKind::workflow_definition: return {"workflow_definition", "workflow_definitions"};
        case SyncEntityKind::vault: return {"vault", "vaults"};
        case SyncEntityKind::vault_page: return {"vault_page", "vault_pages"};
        case SyncEntityKind::artifact: return {"artifact", "artifacts"};
        case SyncEntityKind::none: break;
    }
    return {entity_type, entity_type};
}

// Fills three parameters in a row, so the SQL must have entity_id = ? directly followed by
// entity_type IN (?, ?). With at = 2 they are 2, 3 and 4, and the caller's next parameter is 5.
void detail::bind_record(SQLite::Statement& s, int at, const std::string& entity_type, const std::string& entity_id) {
    const auto [one, many] = type_forms(entity_type);
    s.bind(at, entity_id);
    s.bind(at + 1, one);
    s.bind(at + 2, many);
}

namespace {

using detail::type_forms;

using detail::StatementCache;

// The rows of a cached statement, which is then reset.
std::optional<Json> first_row_of(SQLite::Statement& q) {
    // The row is read out before the reset, which ends the statement's run and gives up its
    // current row.
    std::optional<Json> row = first_row(q);
    q.reset();
    return row;
}

// The first column of the first row as text, or nothing (a NULL too).
std::optional<std::string> first_text(SQLite::Statement& q) {
    std::optional<std::string> text;
    if (q.executeStep() && !q.getColumn(0).isNull()) text = q.getColumn(0).getString();
    q.reset();
    return text;
}

// The write side handed to a transaction's body. It owns neither the connection nor the statements
// but refers to the session's, so it must not be kept after the body returns. It opens and commits
// nothing itself: that is left to SyncSession::transaction.
class ConnectionWrite final : public SyncWrite {
public:
    ConnectionWrite(SQLite::Database& db, SQLite::Statement& known, StatementCache& cache)
        : db_(db), known_(known), cache_(cache) {}

    // Made on first use, so a transaction that touches no conflict records doesn't pay for them.
    ConflictRecords& records() override {
        if (!records_) records_ = detail::conflict_records_on(db_);
        return *records_;
    }
    // The session keeps the conflict records, so that their statements are prepared once.
    void keep_records_in(std::unique_ptr<ConflictRecords>& slot) {
        if (slot) {
            records_ = std::move(slot);
        }
        // The slot is remembered even when it was empty, so that records first made during this
        // transaction also reach the session at the end.
        slot_ = &slot;
    }
    // Runs when the body throws too, so the session gets its records back after a failed
    // transaction. Without a slot they are destroyed together with this object.
    ~ConnectionWrite() override {
        if (slot_ && records_) {
            detail::reset_conflict_records(*records_);
            *slot_ = std::move(records_);
        }
    }

    // May leave the statement standing on its row. That is harmless within the transaction,
    // because the next call resets it first and SyncSession::transaction resets it when the body
    // ends.
    bool knows_event(const std::string& event_id) override {
        if (event_id.empty()) return false;
        known_.reset();
        known_.bind(1, event_id);
        return known_.executeStep();
    }

    std::int64_t entity_version(const std::string& entity_type, const std::string& entity_id) override {
        // The rule of detail::entity_version_on, over cached statements.
        const std::string type = trim(entity_type);
        const std::string id = trim(entity_id);
        if (type.empty() || id.empty()) return 0;
        const char* sql = nullptr;
        switch (sync_entity_kind(type)) {
            // The literal 1 is read through the same path as a real version, so an existing vault
            // reports 1 and a missing one 0.
            case SyncEntityKind::vault: sql = "SELECT 1 FROM vaults WHERE id = ?"; break;
            case SyncEntityKind::vault_page: sql = "SELECT version FROM vault_pages WHERE id = ?"; break;
            case SyncEntityKind::artifact: sql = "SELECT version FROM artifacts WHERE id = ?"; break;
            case SyncEntityKind::workflow_definition: sql = "SELECT version FROM workflow_definitions WHERE id = ?"; break;
            case SyncEntityKind::none: return 0;
        }
        SQLite::Statement& q = cache_(sql);
        q.bind(1, id);
        std::int64_t version = 0;
        if (q.executeStep() && !q.getColumn(0).isNull()) version = q.getColumn(0).getInt64();
        // Ends the read at once, so that the body's later writes don't run beside a select still
        // in progress.
        q.reset();
        return version;
    }

    std::optional<Json> current_event(const std::string& entity_type, const std::string& entity_id,
                                      std::int64_t version) override {
        return greatest_event(entity_type, entity_id, version, std::nullopt);
    }

    // Differs from current_event in two conditions: the row must come from this device and must
    // not be marked applied, which leaves out events that were taken in from elsewhere.
    std::optional<Json> own_event(const std::string& entity_type, const std::string& entity_id, std::int64_t version,
                                  const std::string& device_id) override {
        return greatest_event(entity_type, entity_id, version, device_id);
    }

    // Returns soft-deleted rows as well, so a caller that wants live records must look at the
    // deleted column.
    std::optional<Json> entity_row(SyncEntityKind kind, const std::string& entity_id) override {
        const char* table = table_of(kind);
        if (!table) return std::nullopt;
        // The table name comes from the fixed list above, never from an event.
        SQLite::Statement& q = cache_(std::string("SELECT * FROM ") + table + " WHERE id = ?");
        q.bind(1, entity_id);
        return first_row_of(q);
    }

    // Writes the row whatever version is stored, so the version must be compared before the call.
    // REPLACE removes the old row and inserts a new one, hence the subselect: it reads the old
    // created_at before the row goes. A row created at T1 and written again at T2 keeps T1 and
    // gets T2 as updated_at, while a new row gets T2 for both. A deleted record comes back to
    // life, as deleted is set to 0.
    void upsert(const SyncedWorkflowDefinitionRow& row, const std::string& now) override {
        SQLite::Statement& s = cache_(
                            "INSERT OR REPLACE INTO workflow_definitions (id, user_id, project_id, name, "
                            "description, workflow_json, version, created_device_id, created_module_id, "
                            "created_at, updated_at, sync_state, deleted) VALUES (?1, 'local', ?2, ?3, ?4, ?5, ?6, "
                            "?7, ?8, COALESCE((SELECT created_at FROM workflow_definitions WHERE id = ?1), ?9), "
                            "?9, 'synced', 0)");
        s.bind(1, row.id);
        detail::bind_optional(s, 2, row.project_id);
        s.bind(3, row.name);
        detail::bind_optional(s, 4, row.description);
        s.bind(5, row.workflow_json);
        s.bind(6, static_cast<int64_t>(row.version));
        s.bind(7, row.created_device_id);
        s.bind(8, row.created_module_id);
        s.bind(9, now);
        s.exec();
    }

    // Follows the same pattern as the workflow upsert, without a version. Besides deleted it also
    // clears archived, so an archived vault becomes active again when it is written.
    void upsert(const SyncedVaultRow& row, const std::string& now) override {
        SQLite::Statement& s = cache_(
                            "INSERT OR REPLACE INTO vaults (id, user_id, vault_type, project_id, name, root_path, "
                            "created_device_id, created_module_id, created_at, updated_at, sync_state, archived, "
                            "deleted, identity) VALUES (?1, 'local', ?2, ?3, ?4, ?5, ?6, ?7, "
                            "COALESCE((SELECT created_at FROM vaults WHERE id = ?1), ?8), ?8, 'synced', 0, 0, ?9)");
        s.bind(1, row.id);
        s.bind(2, row.vault_type);
        detail::bind_optional(s, 3, row.project_id);
        s.bind(4, row.name);
        s.bind(5, row.root_path);
        s.bind(6, row.created_device_id);
        s.bind(7, row.created_module_id);
        s.bind(8, now);
        detail::bind_optional(s, 9, row.identity);
        s.exec();
    }

    // Three facts survive the replacement of a stored page: its creating device, creating module
    // and creation time. The incoming creator is used only where the old row is missing or holds
    // NULL there. The frontmatter and the creating conversation are set to NULL on each write,
    // even if the old row had them.
    void upsert(const SyncedPageRow& row, const std::string& now) override {
        SQLite::Statement& s = cache_(
                            "INSERT OR REPLACE INTO vault_pages (id, vault_id, address, page_type, title, rel_path, "
                            "content, frontmatter_json, summary, word_count, created_device_id, created_module_id, "
                            "created_conversation_id, created_at, updated_device_id, updated_module_id, updated_at, "
                            "version, sync_state, deleted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?9, "
                            "COALESCE((SELECT created_device_id FROM vault_pages WHERE id = ?1), ?10), "
                            "COALESCE((SELECT created_module_id FROM vault_pages WHERE id = ?1), ?11), NULL, "
                            "COALESCE((SELECT created_at FROM vault_pages WHERE id = ?1), ?12), ?13, "
                            "?14, ?12, ?15, 'synced', 0)");
        s.bind(1, row.id);
        detail::bind_optional(s, 2, row.vault_id);
        s.bind(3, row.address);
        s.bind(4, row.page_type);
        s.bind(5, row.title);
        s.bind(6, row.rel_path);
        s.bind(7, row.content);
        detail::bind_optional(s, 8, row.summary);
        s.bind(9, static_cast<int64_t>(row.word_count));
        s.bind(10, row.created_device_id);
        s.bind(11, row.created_module_id);
        s.bind(12, now);
        s.bind(13, row.updated_device_id);
        s.bind(14, row.updated_module_id);
        s.bind(15, static_cast<int64_t>(row.version));
        s.exec();
    }

    // Unlike the upserts above, this changes an existing row in place: only body, updated_at,
    // version and deleted are overwritten. The title, kind and project passed in count only when
    // the artifact is new, so a local title stays as it was.
    void update(const SyncedArtifactUpdate& row, const std::string& now) override {
        SQLite::Statement& s = cache_(
            "INSERT INTO artifacts (id, user_id, project_id, title, kind, body, created_at, updated_at, version, "
            "deleted) VALUES (?1, 'local', ?2, ?3, ?4, ?5, ?6, ?6, ?7, 0) ON CONFLICT (id) DO UPDATE SET "
            "body = excluded.body, updated_at = excluded.updated_at, version = excluded.version, deleted = 0");
        s.bind(1, row.id);
        detail::bind_optional(s, 2, row.project_id);
        detail::bind_optional(s, 3, row.title);
        detail::bind_optional(s, 4, row.kind);
        s.bind(5, row.body);
        s.bind(6, now);
        s.bind(7, static_cast<int64_t>(row.version));
        s.exec();
    }

    // Keeps the row and marks it deleted, so that its version can still be compared with later
    // events. A kind without a table or an id without a row changes nothing and raises no error.
    void soft_delete(SyncEntityKind kind, const std::string& entity_id, std::int64_t version,
                     const std::string& now) override {
        const char* table = table_of(kind);
        if (!table) return;
        // A vault's registration carries no version.
        const std::string raise = kind == SyncEntityKind::vault ? "" : ", version = MAX(COALESCE(version, 0), ?3)";
        SQLite::Statement& s = cache_(std::string("UPDATE ") + table + " SET deleted = 1, updated_at = ?1" + raise + " WHERE id = ?2");
        s.bind(1, now);
        s.bind(2, entity_id);
        // The vault statement has no third parameter, and binding one that doesn't exist is an
        // error.
        if (kind != SyncEntityKind::vault) s.bind(3, static_cast<int64_t>(version));
        s.exec();
    }

    // One time serves as both the queue time and the applied time. The insert's result is dropped,
    // so an event that is already queued is passed over silently and its row keeps its old applied
    // state.
    void record_event(const EnqueueSyncEventOptions& event, bool applied, const std::string& now,
                      EventOrigin origin) override {
        // Sending the service an event it handed out would only echo it.
        detail::insert_sync_event_with(cache_(detail::kInsertSyncEventSql), db_, event,
                                       event.source_device_id.value_or(""), now,
                                       applied ? std::optional<std::string>(now) : std::nullopt,
                                       origin == EventOrigin::service);
    }

    // Each call draws a new id, so a false result points to another constraint of the table and
    // not to a repeated id.
    bool add_conflict(const SyncConflictRecord& c, const std::string& now) override {
        return detail::insert_conflict(db_, uuid4(), c, c.remote_event_id, now);
    }

    bool page_file_unseen(const std::string& page_id, const std::filesystem::path& file,
                          const std::optional<std::string>& recorded_text, const std::string& starter_id) override {
        return detail::holds_unseen_text(db_, page_id, file, recorded_text, starter_id);
    }

    // Call this after the page's row has been written: the mark takes its version from the stored
    // row, and an earlier call would record the previous one.
    void remember_page_file(const std::string& page_id, const std::filesystem::path& file,
                            const std::string& now) override {
        if (auto mark = detail::mark_of_file(file)) {
            mark->version = entity_version("vault_page", page_id);
            detail::remember_written(db_, page_id, *mark, now);
        } else {
            // With no mark to store, the old record is dropped, so that it doesn't go on
            // describing a file it no longer matches.
            detail::forget_written(db_, page_id);
        }
    }

    // A home whose vault is deleted or has no row counts as no home, although its entry in
    // vault_homes stays.
    std::optional<std::string> vault_home(const std::string& identity) override {
        SQLite::Statement& q = cache_(
            "SELECT h.vault_id FROM vault_homes h JOIN vaults v ON v.id = h.vault_id WHERE h.identity = ? AND "
            "v.deleted = 0");
        q.bind(1, identity);
        return first_text(q);
    }

    void set_vault_home(const std::string& identity, const std::string& vault_id, const std::string& now) override {
        SQLite::Statement& s = cache_("INSERT OR REPLACE INTO vault_homes (identity, vault_id, updated_at) VALUES (?, ?, ?)");
        s.bind(1, identity);
        s.bind(2, vault_id);
        s.bind(3, now);
        s.exec();
        s.reset();
    }

    // The most recently updated vault comes first, and deleted ones are left out.
    Json vaults_of_identity(const std::string& identity) override {
        SQLite::Statement& q = cache_(
            "SELECT id, created_device_id FROM vaults WHERE identity = ? AND deleted = 0 ORDER BY updated_at DESC");
        q.bind(1, identity);
        Json rows = rows_of(q);
        q.reset();
        return rows;
    }

    // Deleted pages are not filtered out, so a deleted page still counts as the one at its path.
    std::optional<std::string> page_at(const std::string& vault_id, const std::string& rel_path) override {
        SQLite::Statement& q = cache_("SELECT id FROM vault_pages WHERE vault_id = ? AND rel_path = ? LIMIT 1");
        q.bind(1, vault_id);
        q.bind(2, rel_path);
        return first_text(q);
    }

    // The type is compared as given, without the singular and plural matching used for events. An
    // alias stored under "vault_page" is not found under "vault_pages", so set_alias and this
    // lookup need the same form.
    std::optional<std::string> alias_of(const std::string& entity_type, const std::string& remote_id) override {
        SQLite::Statement& q = cache_("SELECT local_id FROM sync_record_aliases WHERE entity_type = ? AND remote_id = ?");
        q.bind(1, entity_type);
        q.bind(2, remote_id);
        return first_text(q);
    }

    void set_alias(const std::string& entity_type, const std::string& remote_id, const std::string& local_id) override {
        SQLite::Statement& s = cache_(
            "INSERT OR REPLACE INTO sync_record_aliases (entity_type, remote_id, local_id) VALUES (?, ?, ?)");
        s.bind(1, entity_type);
        s.bind(2, remote_id);
        s.bind(3, local_id);
        s.exec();
        s.reset();
    }

    // Only for projects that have no row in projects; for the others the select yields nothing and
    // no row is written. When the project is already noted, just the name is refreshed, and
    // device_id and seen_at keep their first values.
    void note_known_project(const std::string& project_id, const std::string& name, const std::string& device_id,
                            const std::string& now) override {
        SQLite::Statement& s = cache_(
            "INSERT INTO known_projects (id, name, device_id, seen_at) SELECT ?1, ?2, ?3, ?4 WHERE NOT EXISTS "
            "(SELECT 1 FROM projects WHERE id = ?1) ON CONFLICT (id) DO UPDATE SET name = excluded.name");
        s.bind(1, project_id);
        s.bind(2, name);
        s.bind(3, device_id);
        s.bind(4, now);
        s.exec();
        s.reset();
    }

    // Finds pages in the identity's other vaults whose path is still free in the home. If the home
    // has a.md and another vault has a.md and b.md, only the id of b.md is returned. Two other
    // vaults that both hold b.md give two ids, and the path is taken once the first has moved. The
    // list is complete and the read ended on return, so the caller can call move_page while going
    // through it.
    std::vector<std::string> strays_of_home(const std::string& identity, const std::string& home_id) override {
        SQLite::Statement& q = cache_(
            "SELECT p.id FROM vault_pages p JOIN vaults v ON v.id = p.vault_id WHERE v.identity = ?1 AND v.id <> ?2 "
            "AND NOT EXISTS (SELECT 1 FROM vault_pages o WHERE o.vault_id = ?2 AND o.rel_path = p.rel_path) "
            "ORDER BY p.rel_path");
        q.bind(1, identity);
        q.bind(2, home_id);
        std::vector<std::string> ids;
        while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
        q.reset();
        return ids;
    }

    // Changes only the owning vault: the page's version, its update time and its path stay as they
    // are.
    void move_page(const std::string& page_id, const std::string& vault_id) override {
        SQLite::Statement& s = cache_("UPDATE vault_pages SET vault_id = ? WHERE id = ?");
        s.bind(1, vault_id);
        s.bind(2, page_id);
        s.exec();
        s.reset();
    }

    // Lists each stored home, including those whose vault is deleted, which vault_home would not
    // return.
    std::vector<std::pair<std::string, std::string>> vault_homes() override {
        SQLite::Statement& q = cache_("SELECT identity, vault_id FROM vault_homes ORDER BY identity");
        std::vector<std::pair<std::string, std::string>> homes;
        while (q.executeStep()) homes.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
        q.reset();
        return homes;
    }

    // A conflict is closed only when both of its sides lie strictly below the version. With
    // version 5, a conflict of 3 against 4 is closed and one of 5 against 4 stays open. A missing
    // version counts as 0.
    void close_conflicts_below(const std::string& entity_type, const std::string& entity_id, std::int64_t version,
                               const std::string& now) override {
        SQLite::Statement& s = cache_(
                            "UPDATE sync_conflicts SET status = 'resolved', resolution = 'superseded', resolved_at = ? "
                            "WHERE status = 'open' AND entity_id = ? AND entity_type IN (?, ?) "
                            "AND COALESCE(local_version, 0) < ? AND COALESCE(remote_version, 0) < ?");
        s.bind(1, now);
        detail::bind_record(s, 2, entity_type, entity_id);
        s.bind(5, static_cast<int64_t>(version));
        s.bind(6, static_cast<int64_t>(version));
        s.exec();
    }

private:
    // The queue row of the record at that version with the greatest event id; with a device, only
    // among the rows that device queued itself.
    std::optional<Json> greatest_event(const std::string& entity_type, const std::string& entity_id,
                                       std::int64_t version, const std::optional<std::string>& own_device) {
        std::string sql =
            "SELECT * FROM sync_events WHERE entity_id = ? AND entity_type IN (?, ?) AND entity_version = ? "
            "AND event_id IS NOT NULL";
        if (own_device) sql += " AND source_device_id = ? AND applied = 0";
        sql += " ORDER BY event_id DESC LIMIT 1";
        SQLite::Statement& q = cache_(sql);
        detail::bind_record(q, 1, entity_type, entity_id);
        q.bind(4, static_cast<int64_t>(version));
        if (own_device) q.bind(5, *own_device);
        return first_row_of(q);
    }

    // Needed beside the cache for the helpers that prepare their own statements and for reading
    // the last inserted row id.
    SQLite::Database& db_;
    // Shared with SyncSession::knows_event, so its state carries over from one user to the next
    // unless it is reset.
    SQLite::Statement& known_;
    StatementCache& cache_;
    std::unique_ptr<ConflictRecords> records_;
    // Where the records go back to at the end; null until keep_records_in is called.
    std::unique_ptr<ConflictRecords>* slot_ = nullptr;
};

}  // namespace

// The same change always gives the same id, which is what lets the queue ignore it when it is
// queued twice. For page p1, operation update, version 3 and device d1 the hashed text is
// "vault_page:p1:update:3:d1", and the first 32 of the 64 hex digits are kept. The type goes in as
// written, so its singular and plural forms give different ids.
std::string sync_event_id(const std::string& entity_type, const std::string& entity_id, const std::string& operation,
                          std::int64_t version, const std::string& device_id) {
    return sha256_hex(entity_type + ":" + entity_id + ":" + operation + ":" + std::to_string(version) + ":" + device_id)
        .substr(0, 32);
}

// The match is exact: case and surrounding blanks count, which is why the version lookups trim the
// type first.
SyncEntityKind sync_entity_kind(const std::string& t) {
    if (t == "workflow_definition" || t == "workflow_definitions") return SyncEntityKind::workflow_definition;
    if (t == "vault" || t == "vaults") return SyncEntityKind::vault;
    if (t == "vault_page" || t == "vault_pages") return SyncEntityKind::vault_page;
    if (t == "artifact" || t == "artifacts") return SyncEntityKind::artifact;
    return SyncEntityKind::none;
}

// The order of the members matters. They are destroyed from last to first, so the connection,
// declared first, outlives the statements prepared on it.
struct SyncSession::Impl {
    PooledConnection db;
    std::unique_ptr<SQLite::Statement> known;
    std::unique_ptr<StatementCache> cache;
    std::unique_ptr<ConflictRecords> records;
    // True only while the body of batch runs; it tells transaction to use a savepoint, as SQLite
    // can't begin a transaction inside another.
    bool in_batch = false;
    std::vector<std::int64_t> sent;  // marked sent, not yet written
};

SyncSession::SyncSession(SharedStore& store) : impl_(std::make_unique<Impl>()) {
    detail::store_guarded([&] {
        impl_->db = store.connect();
        impl_->known = std::make_unique<SQLite::Statement>(*impl_->db, "SELECT 1 FROM sync_events WHERE event_id = ?");
        impl_->cache = std::make_unique<StatementCache>(*impl_->db);
    });
}

// The cached statements go before the connection they were prepared on. What a push that ends
// by an error or a cancel sent is still recorded first, when the database lets it be; otherwise
// those events go again.
SyncSession::~SyncSession() {
    // An exception must not leave a destructor, so a failed flush is swallowed here and its rows
    // keep pushed = 0.
    try {
        flush_sent();
    } catch (const std::exception&) {
    }
    if (impl_) {
        impl_->cache.reset();
        impl_->records.reset();
    }
}

bool SyncSession::knows_event(const std::string& event_id) {
    if (event_id.empty()) return false;
    return detail::store_guarded([&] {
        impl_->known->reset();
        impl_->known->bind(1, event_id);
        const bool found = impl_->known->executeStep();
        // Unlike the lookup inside a transaction, nothing later would end this run, and a
        // statement left on its row would keep a read open between calls.
        impl_->known->reset();
        return found;
    });
}

// Returns the subset of the given ids that the queue holds. Empty ids are left out, and a list of
// nothing else gives an empty set.
std::unordered_set<std::string> SyncSession::known_events(const std::vector<std::string>& event_ids) {
    std::unordered_set<std::string> known;
    if (event_ids.empty()) return known;
    Json ids = Json::array();
    for (const auto& id : event_ids) {
        if (!id.empty()) ids.push_back(id);
    }
    return detail::store_guarded([&] {
        // One statement for the whole list: the ids travel as one JSON array, each matched
        // through the queue's unique index on event_id.
        SQLite::Statement q(*impl_->db,
                            "SELECT event_id FROM sync_events WHERE event_id IN (SELECT value FROM json_each(?))");
        q.bind(1, ids.dump());
        while (q.executeStep()) known.insert(q.getColumn(0).getString());
        return known;
    });
}

// Runs many transactions under one commit. If the third of ten fails and the body catches its
// error, the other nine are still committed; an error that leaves the body undoes all ten. The
// body must not call batch again or cause a flush of sent events, because both begin a transaction
// of their own.
void SyncSession::batch(const std::function<void()>& body) {
    detail::store_guarded([&] {
        SQLite::Transaction tx(*impl_->db, SQLite::TransactionBehavior::IMMEDIATE);
        // Set only once the transaction has begun, so a failure to get the write lock leaves the
        // session in its normal mode.
        impl_->in_batch = true;
        try {
            body();
        } catch (...) {
            impl_->in_batch = false;
            impl_->known->reset();
            throw;
        }
        // Cleared before the commit: if the commit throws, later transactions must not set
        // savepoints in a batch that has ended.
        impl_->in_batch = false;
        impl_->known->reset();
        tx.commit();
    });
}

// Nothing stored, or a stored NULL, gives no value, which the caller can tell apart from a
// position of 0.
std::optional<std::int64_t> SyncSession::position(const std::string& account, const std::string& server_url) {
    return detail::store_guarded([&]() -> std::optional<std::int64_t> {
        SQLite::Statement q(*impl_->db,
                            "SELECT since_event_id FROM sync_positions WHERE account = ? AND server_url = ?");
        q.bind(1, account);
        q.bind(2, server_url);
        if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
        return q.getColumn(0).getInt64();
    });
}

// Begins no transaction itself. Called inside batch, it shares that transaction, so the position
// and the events before it are kept or undone together.
void SyncSession::set_position(const std::string& account, const std::string& server_url, std::int64_t since_event_id,
                               const std::string& now) {
    detail::store_guarded([&] {
        SQLite::Statement up(*impl_->db,
                             "INSERT INTO sync_positions (account, server_url, since_event_id, updated_at) "
                             "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (account, server_url) DO UPDATE SET "
                             "since_event_id = ?3, updated_at = ?4");
        up.bind(1, account);
        up.bind(2, server_url);
        up.bind(3, static_cast<int64_t>(since_event_id));
        up.bind(4, now);
        up.exec();
    });
}

// Runs the body so that its writes take effect together or not at all, and passes its error on. In
// a batch, success here isn't final yet: the writes last only if the batch commits.
void SyncSession::transaction(const std::function<void(SyncWrite&)>& body) {
    if (impl_->in_batch) {
        detail::store_guarded([&] {
            StatementCache& cache = *impl_->cache;
            cache("SAVEPOINT apply_event").exec();
            try {
                // The write object lives inside the try block, so it has handed the conflict
                // records back before the savepoint is released or rolled back.
                ConnectionWrite write(*impl_->db, *impl_->known, cache);
                write.keep_records_in(impl_->records);
                body(write);
                impl_->known->reset();
                // The body may have left statements in the middle of their rows; they are ended
                // here so that none is in progress when the savepoint is released.
                cache.reset_all();
            } catch (...) {
                impl_->known->reset();
                cache.reset_all();
                // ROLLBACK TO undoes the changes but leaves the savepoint open. The RELEASE after
                // it removes the savepoint, and without it each failed event would leave one more
                // on the stack.
                cache("ROLLBACK TO apply_event").exec();
                cache("RELEASE apply_event").exec();
                throw;
            }
            cache("RELEASE apply_event").exec();
        });
        return;
    }
    detail::store_guarded([&] {
        // Taking the write lock first means the version read and the write that depends on it see
        // one state, even with another process writing the same database.
        SQLite::Transaction tx(*impl_->db, SQLite::TransactionBehavior::IMMEDIATE);
        // Declared after the transaction and so destroyed before it: when the body throws, the
        // conflict records are reset and handed back before the rollback.
        ConnectionWrite write(*impl_->db, *impl_->known, *impl_->cache);
        write.keep_records_in(impl_->records);
        try {
            body(write);
        } catch (...) {
            impl_->known->reset();
            impl_->cache->reset_all();
            throw;
        }
        // A select left on its row would keep a read open past the commit, so both resets come
        // first.
        impl_->known->reset();
        impl_->cache->reset_all();
        tx.commit();
    });
}

// Returns unsent, unparked rows in queue order. Rows passed to mark_sent but not yet flushed still
// have pushed = 0, so a caller reading page by page gives the last id it saw as after_id, which is
// itself excluded. Times are compared with now as stored, so both need the same format.
// include_waiting lifts the check of next_attempt_at but not that of parked_at.
Json SyncSession::sendable_rows(const std::string& user_id, std::int64_t limit, const std::string& now,
                                std::int64_t after_id, bool include_waiting) {
    return detail::store_guarded([&] {
        SQLite::Statement q(*impl_->db,
                            "SELECT * FROM sync_events WHERE user_id = ? AND pushed = 0 AND parked_at IS NULL "
                            "AND (? OR next_attempt_at IS NULL OR next_attempt_at <= ?) AND id > ? "
                            "ORDER BY id ASC LIMIT ?");
        q.bind(1, user_id);
        q.bind(2, include_waiting ? 1 : 0);
        q.bind(3, now);
        q.bind(4, static_cast<int64_t>(after_id));
        q.bind(5, static_cast<int64_t>(limit));
        return rows_of(q);
    });
}

// Only remembers the row until kSentBatch of them have gathered, which saves a commit for each
// event. The call that fills the group does the write, so it can throw.
void SyncSession::mark_sent(std::int64_t row_id) {
    impl_->sent.push_back(row_id);
    if (impl_->sent.size() >= kSentBatch) flush_sent();
}

// Begins its own transaction and therefore can't run inside batch while rows are waiting. The rows
// are marked together or not at all.
void SyncSession::flush_sent() {
    if (impl_->sent.empty()) return;
    detail::store_guarded([&] {
        SQLite::Transaction tx(*impl_->db);
        SQLite::Statement up(*impl_->db,
                             "UPDATE sync_events SET pushed = 1, failed_attempts = NULL, next_attempt_at = NULL "
                             "WHERE id = ?");
        for (const std::int64_t row_id : impl_->sent) {
            up.bind(1, static_cast<int64_t>(row_id));
            up.exec();
            // A statement must be reset before it takes the next row's id.
            up.reset();
        }
        tx.commit();
    });
    // Cleared only after the commit. If the write fails, the ids stay and the next flush tries
    // them again, which does no harm to rows already marked.
    impl_->sent.clear();
}

// Two counters are kept: retry_count grows by one with each failure, while failed_attempts is set
// to the caller's number and is cleared again by a send or by unpark.
void SyncSession::record_failure(const PushFailure& failure) {
    // Earlier successes are written first. If that throws, this failure is not recorded.
    flush_sent();
    detail::store_guarded([&] {
        SQLite::Statement up(*impl_->db,
                             "UPDATE sync_events SET retry_count = COALESCE(retry_count, 0) + 1, last_error = ?, "
                             "failed_attempts = ?, next_attempt_at = ?, parked_at = ? WHERE id = ?");
        up.bind(1, utf8_prefix(failure.error, 2000));
        up.bind(2, static_cast<int64_t>(failure.failed_attempts));
        // Both times are overwritten on each failure, so an absent one clears what an earlier
        // failure had set.
        detail::bind_optional(up, 3, failure.next_attempt_at);
        detail::bind_optional(up, 4, failure.parked_at);
        up.bind(5, static_cast<int64_t>(failure.row_id));
        up.exec();
    });
}

SyncRepository::SyncRepository(std::shared_ptr<SharedStore> store) : store_(std::move(store)) {}

// Each session takes its own connection from the store and prepares its own statements.
std::unique_ptr<SyncSession> SyncRepository::session() const { return std::make_unique<SyncSession>(*store_); }

// With one sent row, one parked, one waiting for a later time and one ready, the counts are
// pending 3, total 4, failed 1 and waiting 1. The sums need COALESCE because SUM over no rows, or
// over NULLs only, is NULL; a row without next_attempt_at gives such a NULL.
SyncQueueCounts SyncRepository::queue_counts(const std::string& now) const {
    return detail::store_guarded([&] {
        auto db = store_->connect();
        SQLite::Statement q(*db,
                            "SELECT COALESCE(SUM(pushed = 0), 0), COUNT(*), "
                            "COALESCE(SUM(pushed = 0 AND parked_at IS NOT NULL), 0), "
                            "COALESCE(SUM(pushed = 0 AND parked_at IS NULL AND next_attempt_at > ?), 0) FROM sync_events");
        q.bind(1, now);
        SyncQueueCounts counts;
        if (q.executeStep()) {
            counts.pending = q.getColumn(0).getInt64();
            counts.total = q.getColumn(1).getInt64();
            counts.failed = q.getColumn(2).getInt64();
            counts.waiting = q.getColumn(3).getInt64();
        }
        return counts;
    });
}

// Broader than sendable_rows: parked and waiting rows are included, for all users and without a
// limit.
Json SyncRepository::pending_rows() const {
    return detail::store_guarded([&] {
        auto db = store_->connect();
        SQLite::Statement q(*db, "SELECT * FROM sync_events WHERE pushed = 0 ORDER BY id ASC");
        return rows_of(q);
    });
}

// Makes parked and waiting rows ready to send at once, either one row or all of them, and returns
// how many changed. A row that was sent, or that was ready already, isn't counted. retry_count and
// last_error stay as a record of what happened.
std::int64_t SyncRepository::unpark(std::optional<std::int64_t> row_id) const {
    return detail::store_guarded([&]() -> std::int64_t {
        auto db = store_->connect();
        std::string sql =
            "UPDATE sync_events SET parked_at = NULL, next_attempt_at = NULL, failed_attempts = NULL "
            "WHERE pushed = 0 AND (parked_at IS NOT NULL OR next_attempt_at IS NOT NULL)";
        if (row_id) sql += " AND id = ?";
        SQLite::Statement up(*db, sql);
        if (row_id) up.bind(1, static_cast<int64_t>(*row_id));
        return up.exec();
    });
}

std::optional<Json> SyncRepository::event_row(std::int64_t row_id) const {
    return detail::store_guarded([&] {
        auto db = store_->connect();
        SQLite::Statement q(*db, "SELECT * FROM sync_events WHERE id = ?");
        q.bind(1, static_cast<int64_t>(row_id));
        return first_row(q);
    });
}

// An unknown kind and a missing row both give nothing, while a soft-deleted record is returned.
std::optional<Json> SyncRepository::record_row(SyncEntityKind kind, const std::string& entity_id) const {
    const char* table = table_of(kind);
    if (!table) return std::nullopt;
    return detail::store_guarded([&] {
        auto db = store_->connect();
        SQLite::Statement q(*db, std::string("SELECT * FROM ") + table + " WHERE id = ?");
        q.bind(1, entity_id);
        return first_row(q);
    });
}

// Touches only events that are neither sent nor applied, so the parent of an event already sent
// never changes here. If several events match the record and version, all of them get the new
// parent.
void SyncRepository::set_pending_event_parent(const std::string& entity_type, const std::string& entity_id,
                                              std::int64_t version, const std::string& parent_event_id) const {
    detail::store_guarded([&] {
        auto db = store_->connect();
        SQLite::Statement up(*db,
                             "UPDATE sync_events SET parent_event_id = ? WHERE pushed = 0 AND applied = 0 "
                             "AND entity_id = ? AND entity_type IN (?, ?) AND entity_version = ?");
        up.bind(1, parent_event_id);
        detail::bind_record(up, 2, entity_type, entity_id);
        up.bind(5, static_cast<int64_t>(version));
        up.exec();
    });
}

// The id breaks ties between conflicts created at the same time, which keeps the order stable. The
// connection is held while visit runs, and a SQLite error thrown from visit also arrives as a
// StoreError.
void SyncRepository::each_conflict(bool include_resolved, const std::function<void(Json&)>& visit) const {
    detail::store_guarded([&] {
        auto db = store_->connect();
        std::string sql = "SELECT * FROM sync_conflicts";
        if (!include_resolved) sql += " WHERE status = 'open'";
        sql += " ORDER BY created_at ASC, id ASC";
        SQLite::Statement q(*db, sql);
        for_each_row(q, visit);
    });
}

std::optional<Json> SyncRepository::conflict(const std::string& conflict_id) const {
    return detail::store_guarded([&] {
        auto db = store_->connect();
        SQLite::Statement q(*db, "SELECT * FROM sync_conflicts WHERE id = ?");
        q.bind(1, conflict_id);
        return first_row(q);
    });
}

// Doesn't look at the current status: a conflict resolved before gets the new resolution and time,
// and an unknown id changes nothing without an error.
void SyncRepository::mark_conflict_resolved(const std::string& conflict_id, const std::string& resolution,
                                            const std::string& now) const {
    detail::store_guarded([&] {
        auto db = store_->connect();
        SQLite::Statement up(*db,
                             "UPDATE sync_conflicts SET status = 'resolved', resolution = ?, resolved_at = ? WHERE id = ?");
        up.bind(1, resolution);
        up.bind(2, now);
        up.bind(3, conflict_id);
        up.exec();
    });
}

}  // namespace tovu
