/*
 * Appends audit entries and tool results to a SQLite database, and reads the audit entries back as
 * rows, as a JSON stream or as totals. The audit table must exist before anything is inserted or
 * queried, so ensure_audit_schema has to have run on the database once. Each operation checks out
 * a connection for its own duration inside store_guarded, and the inserts commit in a transaction
 * of their own. Both row readers go through with_audit_query, which turns the filter into SQL,
 * binds it and hands the statement to a callback.
 */
#include "tovu_client_sdk/store/tool_records.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <memory>
#include <system_error>

#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/statement_binding.hpp"
#include "tovu_client_sdk/store/store_guard.hpp"

namespace tovu {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// IF NOT EXISTS leaves a table that is already there as it is, so a column added to this text does
// not reach a database that has the table.
constexpr const char* kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS audit_log_v522 (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    device_id TEXT,
    module_id TEXT,
    conversation_id TEXT,
    project_id TEXT,
    action_type TEXT NOT NULL,
    tool_name TEXT,
    parameters_json TEXT,
    result_json TEXT,
    success INTEGER NOT NULL,
    approval_id TEXT,
    created_at TEXT NOT NULL
))sql";

// Serves the newest-first order and the lower time bound of with_audit_query.
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_audit_v522_created_at ON audit_log_v522(created_at)";

}  // namespace

// The pool is built from db_path_, since the parameter has been moved from by then; db_path_ must
// therefore stay declared ahead of pool_ in the class.
ToolRecords::ToolRecords(fs::path db_path)
    : db_path_(std::move(db_path)),
      pool_(ConnectionPool::shared({.db_path = db_path_, .busy_timeout_ms = kBusyTimeoutMs, .foreign_keys = false})) {}

void ToolRecords::ensure_audit_schema() const {
    detail::store_guarded([&] {
        // Over a connection of the store's kind, which a start has open already with the schema
        // read: a connection of the trail's own kind is opened only when the trail is used, not at
        // every start of a command that never touches it.
        auto db = store_connections(db_path_)->checkout();
        // Table and index are committed together, and running this again changes nothing.
        SQLite::Transaction transaction(*db);
        db->exec(kCreateTable);
        db->exec(kCreateIndex);
        transaction.commit();
    });
}

void ToolRecords::insert_audit(const AuditRow& row) const {
    detail::store_guarded([&] {
        // Declared before the transaction and the statement, so it is destroyed after them: a
        // throw before commit rolls back while the connection is still held.
        auto db = pool_->checkout();
        SQLite::Transaction transaction(*db);
        // Values are bound by position, so a change to this column list must be carried through
        // the numbers below.
        SQLite::Statement insert(*db,
                                 "INSERT INTO audit_log_v522 (id, user_id, device_id, module_id, conversation_id, "
                                 "project_id, action_type, tool_name, parameters_json, result_json, success, "
                                 "approval_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, row.id);
        insert.bind(2, row.user_id);
        insert.bind(3, row.device_id);
        detail::bind_optional(insert, 4, row.module_id);
        detail::bind_optional(insert, 5, row.conversation_id);
        detail::bind_optional(insert, 6, row.project_id);
        insert.bind(7, row.action_type);
        insert.bind(8, row.tool_name);
        insert.bind(9, row.parameters_json);
        insert.bind(10, row.result_json);
        // Stored as 1 or 0, the values that the success filter and audit_totals compare with.
        insert.bind(11, row.success ? 1 : 0);
        detail::bind_optional(insert, 12, row.approval_id);
        insert.bind(13, row.created_at);
        insert.exec();
        transaction.commit();
    });
}

namespace {

constexpr const char* kAuditColumns =
    "id, user_id, device_id, module_id, conversation_id, project_id, action_type, tool_name, "
    "parameters_json, result_json, success, approval_id, created_at";
// Zero-based place of result_json in kAuditColumns; it must move with any column added or removed
// ahead of it.
constexpr int kSummaryColumn = 9;
// SQLite's JSON functions fail on text that is not JSON, which a cut summary is not.
constexpr const char* kDecisionColumn =
    "CASE WHEN typeof(result_json) <> 'text' THEN NULL WHEN json_valid(result_json) THEN result_json -> '$.decision' END";

// Runs `read` over the statement selecting `columns` of the entries that match the filter.
template <class F>
auto with_audit_query(ConnectionPool& pool, const GetActionsOptions& filter, const std::string& columns, F&& read) {
    std::string sql = "SELECT " + columns + " FROM audit_log_v522";
    std::vector<std::string> where;
    // An empty tool name or time counts as no filter, while success has three states: unset
    // matches both outcomes, false only failures.
    const bool by_tool = filter.tool_name && !filter.tool_name->empty();
    const bool by_since = filter.since && !filter.since->empty();
    if (by_tool) where.emplace_back("tool_name = ?");
    if (filter.success) where.emplace_back("success = ?");
    // Compared as text and strictly, so `since` must be written in the format of created_at, and
    // an entry at exactly that time is left out.
    if (by_since) where.emplace_back("created_at > ?");
    for (std::size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
    // rowid breaks ties between entries written within the same microsecond.
    sql += " ORDER BY created_at DESC, rowid DESC LIMIT ?";

    return detail::store_guarded([&] {
        auto db = pool.checkout();
        SQLite::Statement query(*db, sql);
        // Binding follows the order in which the conditions were added. With a tool name and a
        // time but no success, the name is 1, the time 2 and the limit 3.
        int index = 1;
        if (by_tool) query.bind(index++, *filter.tool_name);
        if (filter.success) query.bind(index++, *filter.success ? 1 : 0);
        if (by_since) query.bind(index++, *filter.since);
        query.bind(index, static_cast<int64_t>(filter.limit));
        // Runs while the connection and the statement are alive, so what it returns must not refer
        // to the statement.
        return read(query);
    });
}

// The decision as the whole summary parsed would hold it: the parser takes no summary whose
// strings are not UTF-8, which SQLite's check lets through.
Json decision_of(SQLite::Column decision, SQLite::Column summary) {
    // A view into SQLite's own buffer, valid only until the statement steps on; the length comes
    // from getBytes, so a NUL inside the text does not cut it short.
    auto text = [](SQLite::Column& c) { return std::string_view(c.getText(), static_cast<std::size_t>(c.getBytes())); };
    // The whole summary is checked, not just the decision, so bad bytes in another field also give
    // null.
    if (decision.isNull() || !is_valid_utf8(text(summary))) return nullptr;
    // The -> operator yields JSON text, so a string decision arrives with its quotes and has to be
    // parsed.
    Json value = try_parse_json(text(decision));
    return value.is_discarded() ? Json(nullptr) : value;
}

}  // namespace

Json ToolRecords::query_audit(const GetActionsOptions& filter) const {
    return with_audit_query(*pool_, filter, kAuditColumns, [](SQLite::Statement& query) { return rows_of(query); });
}

void ToolRecords::write_audit(const GetActionsOptions& filter, JsonStreamWriter& out) const {
    with_audit_query(*pool_, filter, std::string(kAuditColumns) + ", " + kDecisionColumn, [&](SQLite::Statement& query) {
        // The decision is selected last, after the 13 audit columns, which makes its index 13.
        const int decision = query.getColumnCount() - 1;
        write_rows(
            query, out,
            [decision](SQLite::Statement& row, JsonStreamWriter& to) {
                to.key("decision");
                to.value(decision_of(row.getColumn(decision), row.getColumn(kSummaryColumn)));
            },
            1);
    });
}

AuditTotals ToolRecords::audit_totals() const {
    return detail::store_guarded([&] {
        auto db = pool_->checkout();
        AuditTotals out;
        // SUM over an empty table is NULL, which COALESCE turns into 0.
        SQLite::Statement totals(*db, "SELECT COUNT(*), COALESCE(SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END), 0) "
                                      "FROM audit_log_v522");
        // An aggregate without GROUP BY yields one row even for an empty table, so the result of
        // the step needs no check.
        totals.executeStep();
        out.total = totals.getColumn(0).getInt64();
        out.successes = totals.getColumn(1).getInt64();
        // Entries without a tool name form one group, passed on as nullopt; the order among equal
        // counts is not fixed.
        SQLite::Statement groups(*db,
                                 "SELECT tool_name, COUNT(*) AS n FROM audit_log_v522 GROUP BY tool_name "
                                 "ORDER BY n DESC LIMIT 10");
        while (groups.executeStep()) {
            SQLite::Column tool = groups.getColumn(0);
            out.top_tools.emplace_back(tool.isNull() ? std::nullopt : std::optional<std::string>(tool.getString()),
                                       groups.getColumn(1).getInt64());
        }
        return out;
    });
}

// Returns false, with nothing written, when there is no database file, and true once the row is
// committed. The tool_results table must exist already, as ensure_audit_schema creates only the
// audit table.
bool ToolRecords::insert_tool_result(const ToolResultRow& row) const {
    std::error_code ec;
    // With an error code given, a failed check does not throw and counts as no file.
    if (!fs::exists(db_path_, ec)) return false;
    detail::store_guarded([&] {
        auto db = pool_->checkout(false);
        SQLite::Transaction transaction(*db);
        // approval_id and sync_state are literals, not parameters, so from there on the numbers
        // fall behind the columns: started_at is the 14th column but parameter 13.
        SQLite::Statement insert(*db,
                                 "INSERT INTO tool_results (id, user_id, conversation_id, project_id, tool_name, "
                                 "parameters_json, result_json, success, requested_device_id, executed_device_id, "
                                 "requested_module_id, executed_module_id, approval_id, started_at, completed_at, "
                                 "sync_state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, 'local')");
        insert.bind(1, row.id);
        insert.bind(2, row.user_id);
        detail::bind_optional(insert, 3, row.conversation_id);
        detail::bind_optional(insert, 4, row.project_id);
        insert.bind(5, row.tool_name);
        insert.bind(6, row.parameters_json);
        insert.bind(7, row.result_json);
        insert.bind(8, row.success ? 1 : 0);
        // One device, and below it one module, is recorded as both requesting and executing the
        // call.
        insert.bind(9, row.device_id);
        insert.bind(10, row.device_id);
        insert.bind(11, row.module_id);
        insert.bind(12, row.module_id);
        insert.bind(13, row.started_at);
        insert.bind(14, row.completed_at);
        insert.exec();
        transaction.commit();
    });
    return true;
}

}  // namespace tovu
