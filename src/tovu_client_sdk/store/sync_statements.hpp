#pragma once
// Inside store/ only: the sync statements that the repository's own operations and the apply
// step's transaction share, run on a connection the caller holds, so that both follow one rule.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <string>
#include <utility>

#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"

namespace tovu::detail {

// Types compared exactly after trimming; a vault counts 1 when its row exists; an unknown type 0.
std::int64_t entity_version_on(SQLite::Database& db, const std::string& entity_type, const std::string& entity_id);

// One insert-or-ignore into the queue (no failures); `applied_at` set marks the row applied, and
// `pushed` a row the service holds already (a remote event recorded). The new row's id, 0 when a
// row with that event id exists.
std::int64_t insert_sync_event(SQLite::Database& db, const EnqueueSyncEventOptions& event, const std::string& source,
                               const std::string& now, const std::optional<std::string>& applied_at,
                               bool pushed = false);
// The same on a statement of kInsertSyncEventSql that the caller keeps prepared.
extern const char* const kInsertSyncEventSql;
std::int64_t insert_sync_event_with(SQLite::Statement& ins, SQLite::Database& db, const EnqueueSyncEventOptions& event,
                                    const std::string& source, const std::string& now,
                                    const std::optional<std::string>& applied_at, bool pushed);

// One open conflict row under `id`; `remote_event` stands in for the record's own. false when the
// record holds a conflict of that remote event already.
bool insert_conflict(SQLite::Database& db, const std::string& id, const SyncConflictRecord& conflict,
                     const std::optional<std::string>& remote_event, const std::string& now);

// Both spellings of a kind, so that a record queued as "vault_page" and one that arrived as
// "vault_pages" are one record.
std::pair<std::string, std::string> type_forms(const std::string& entity_type);
// Binds the record from `at` on, for `entity_id = ? AND entity_type IN (?, ?)`.
void bind_record(SQLite::Statement& s, int at, const std::string& entity_type, const std::string& entity_id);

}  // namespace tovu::detail
