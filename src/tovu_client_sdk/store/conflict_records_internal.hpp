#pragma once
// Inside store/ only: the conflict records over a connection the caller holds.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>

#include "tovu_client_sdk/store/conflict_records.hpp"

namespace tovu {

struct ConflictRecords::Impl {
    explicit Impl(SQLite::Database& database)
        : db(database),
          node(database, "SELECT entity_version, parent_event_id, merged_event_ids, source_device_id FROM sync_events "
                         "WHERE event_id = ?") {}
    SQLite::Database& db;
    // The ancestry walk asks for many nodes in one transaction.
    SQLite::Statement node;
};

namespace detail {
std::unique_ptr<ConflictRecords> conflict_records_on(SQLite::Database& db);
}

}  // namespace tovu
