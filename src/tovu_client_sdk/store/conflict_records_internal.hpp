#pragma once
// Inside store/ only: the conflict records over a connection the caller holds.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>

#include "tovu_client_sdk/store/conflict_records.hpp"
#include "tovu_client_sdk/store/statement_cache.hpp"

namespace tovu {

struct ConflictRecords::Impl {
    explicit Impl(SQLite::Database& database) : db(database), statement(database) {}
    SQLite::Database& db;
    // A pull asks the same few questions for every event.
    detail::StatementCache statement;
    void reset_all() { statement.reset_all(); }
};

namespace detail {
std::unique_ptr<ConflictRecords> conflict_records_on(SQLite::Database& db);
// Ends the run of every statement the records hold (after each transaction of a session).
void reset_conflict_records(ConflictRecords& records);
}  // namespace detail

}  // namespace tovu
