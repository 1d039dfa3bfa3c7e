#pragma once
// Inside store/ only: statements prepared once per connection and reused.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace tovu::detail {

// The session's statements, each prepared once: a pull runs the same few statements for every
// event, and preparing them anew each time would cost more than running them.
class StatementCache {
public:
    explicit StatementCache(SQLite::Database& db) : db_(db) {}

    // The statement, reset and without bindings.
    SQLite::Statement& operator()(const std::string& sql) {
        auto& slot = statements_[sql];
        if (!slot) {
            slot = std::make_unique<SQLite::Statement>(db_, sql);
        } else {
            // A statement whose last run failed reports that failure again on reset: it was
            // reported when it happened.
            slot->tryReset();
            slot->clearBindings();
        }
        return *slot;
    }

    // Ends every statement's run, so that none is left in the middle of its rows.
    void reset_all() {
        for (auto& [sql, statement] : statements_) statement->tryReset();
    }

private:
    SQLite::Database& db_;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

}  // namespace tovu::detail
