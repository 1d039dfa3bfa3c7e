#pragma once
// ToolRecords: the tool runner's two tables, audit_log_v522 and tool_results, over connections of
// the runner's own kind (5-second busy wait, foreign keys left off), one per operation, taken from
// the process's pool of that kind for the file (ConnectionPool: a few idle ones are kept, and only
// while the file at the path is the one they opened). It holds the database path and the pool,
// which guards itself, so any thread may call it; database errors come out as StoreError.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/store/connection_pool.hpp"

namespace tovu {

namespace fs = std::filesystem;

struct AuditRow {
    std::string id;
    std::string user_id;
    std::string device_id;
    std::optional<std::string> module_id;
    std::optional<std::string> conversation_id;
    std::optional<std::string> project_id;
    std::string action_type;
    std::string tool_name;
    std::string parameters_json;
    std::string result_json;
    bool success = false;
    std::optional<std::string> approval_id;
    std::string created_at;
};

// The filters of an audit query (AuditLogger::get_actions).
struct GetActionsOptions {
    std::int64_t limit = 100;
    std::optional<std::string> tool_name;  // applied only when not empty
    std::optional<bool> success;
    std::optional<std::string> since;      // created_at greater than this text; applied only when not empty
};

struct AuditTotals {
    std::int64_t total = 0;
    std::int64_t successes = 0;
    // Up to ten (tool name or null, count), the most used first.
    std::vector<std::pair<std::optional<std::string>, std::int64_t>> top_tools;
};

struct ToolResultRow {
    std::string id;
    std::string user_id;
    std::optional<std::string> conversation_id;
    std::optional<std::string> project_id;
    std::string tool_name;
    std::string parameters_json;
    std::string result_json;
    bool success = false;
    std::string device_id;  // both the requesting and the executing device
    std::string module_id;  // both the requesting and the executing module
    std::string started_at;
    std::string completed_at;
};

class ToolRecords {
public:
    explicit ToolRecords(fs::path db_path);

    const fs::path& db_path() const { return db_path_; }

    // Creates the audit table and its index when missing, creating the database file if need be.
    void ensure_audit_schema() const;
    void insert_audit(const AuditRow& row) const;
    // Entries matching every given filter, newest first, each a map of all thirteen columns.
    Json query_audit(const GetActionsOptions& filter) const;
    // The entries of query_audit, each followed by "decision": the member of that name of the
    // result summary when the summary is a JSON object (null otherwise, or when it has none),
    // written to `out` as one array while they are read, from one statement (write_rows).
    void write_audit(const GetActionsOptions& filter, JsonStreamWriter& out) const;
    AuditTotals audit_totals() const;

    // Writes the row into an existing database only; false (nothing written) when there is none.
    bool insert_tool_result(const ToolResultRow& row) const;

private:
    fs::path db_path_;
    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace tovu
