#include "tovu_client_sdk/audit.hpp"

#include "tovu_client_sdk/store/statement_binding.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <system_error>
#include <utility>
#include <vector>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"

namespace tovu {
namespace {

constexpr int kBusyTimeoutMs = 5000;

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

constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_audit_v522_created_at ON audit_log_v522(created_at)";

}  // namespace

namespace detail {

std::unique_ptr<SQLite::Database> open_tool_connection(const fs::path& db_path, bool create) {
    int flags = SQLite::OPEN_READWRITE | (create ? SQLite::OPEN_CREATE : 0);
    return std::make_unique<SQLite::Database>(path_text(db_path), flags, kBusyTimeoutMs);
}

}  // namespace detail

AuditLogger::AuditLogger(std::optional<std::string> user_id_, std::optional<std::string> device_id_)
    : user_id(user_id_ ? std::move(*user_id_) : std::string("local")),
      device_id(device_id_ ? std::move(*device_id_) : std::string("unknown-device")),
      db_path(default_config_dir() / "data" / "tovu_shared.db") {
    _ensure_schema();
}

std::unique_ptr<SQLite::Database> AuditLogger::_conn() { return detail::open_tool_connection(db_path, true); }

void AuditLogger::_ensure_schema() {
    std::error_code ec;
    fs::create_directories(db_path.parent_path(), ec);
    if (ec) throw FileError("Cannot create the folder " + path_text(db_path.parent_path()) + ": " + ec.message());
    auto db = _conn();
    SQLite::Transaction transaction(*db);
    db->exec(kCreateTable);
    db->exec(kCreateIndex);
    transaction.commit();
}

std::string AuditLogger::log_action(const LogActionOptions& options) {
    std::string id = uuid4();
    std::string parameters_json = to_column_json(options.parameters);
    std::string result_json = utf8_prefix(to_column_json(options.result), kAuditResultMaxChars);
    std::string now = now_timestamp();
    auto db = _conn();
    SQLite::Transaction transaction(*db);
    SQLite::Statement insert(*db,
                             "INSERT INTO audit_log_v522 (id, user_id, device_id, module_id, conversation_id, "
                             "project_id, action_type, tool_name, parameters_json, result_json, success, "
                             "approval_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, id);
    insert.bind(2, user_id);
    insert.bind(3, device_id);
    detail::bind_optional(insert, 4, options.module_id);
    detail::bind_optional(insert, 5, options.conversation_id);
    detail::bind_optional(insert, 6, options.project_id);
    insert.bind(7, options.action_type);
    insert.bind(8, options.tool_name);
    insert.bind(9, parameters_json);
    insert.bind(10, result_json);
    insert.bind(11, options.success ? 1 : 0);
    detail::bind_optional(insert, 12, options.approval_id);
    insert.bind(13, now);
    insert.exec();
    transaction.commit();
    return id;
}

Json AuditLogger::get_actions(const GetActionsOptions& options) {
    std::string sql =
        "SELECT id, user_id, device_id, module_id, conversation_id, project_id, action_type, tool_name, "
        "parameters_json, result_json, success, approval_id, created_at FROM audit_log_v522";
    std::vector<std::string> where;
    bool by_tool = options.tool_name && !options.tool_name->empty();
    bool by_since = options.since && !options.since->empty();
    if (by_tool) where.emplace_back("tool_name = ?");
    if (options.success) where.emplace_back("success = ?");
    if (by_since) where.emplace_back("created_at > ?");
    for (std::size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
    // rowid breaks ties between entries written within the same microsecond.
    sql += " ORDER BY created_at DESC, rowid DESC LIMIT ?";

    auto db = _conn();
    SQLite::Statement query(*db, sql);
    int index = 1;
    if (by_tool) query.bind(index++, *options.tool_name);
    if (options.success) query.bind(index++, *options.success ? 1 : 0);
    if (by_since) query.bind(index++, *options.since);
    query.bind(index, static_cast<int64_t>(options.limit));
    return rows_of(query);
}

Json AuditLogger::get_action_stats() {
    auto db = _conn();
    SQLite::Statement totals(*db, "SELECT COUNT(*), COALESCE(SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END), 0) FROM audit_log_v522");
    totals.executeStep();
    std::int64_t total = totals.getColumn(0).getInt64();
    std::int64_t successes = totals.getColumn(1).getInt64();

    SQLite::Statement groups(*db,
                             "SELECT tool_name, COUNT(*) AS n FROM audit_log_v522 GROUP BY tool_name "
                             "ORDER BY n DESC LIMIT 10");
    Json top = Json::array();
    while (groups.executeStep()) {
        SQLite::Column tool = groups.getColumn(0);
        Json entry = Json::object();
        entry["tool"] = tool.isNull() ? Json(nullptr) : Json(tool.getString());
        entry["count"] = groups.getColumn(1).getInt64();
        top.push_back(std::move(entry));
    }
    Json stats = Json::object();
    stats["total_actions"] = total;
    stats["success_rate"] = total > 0 ? static_cast<double>(successes) / static_cast<double>(total) : 0.0;
    stats["top_tools"] = std::move(top);
    return stats;
}

namespace {
std::shared_ptr<AuditLogger>& audit_slot() {
    static std::shared_ptr<AuditLogger> instance;
    return instance;
}
}  // namespace

std::shared_ptr<AuditLogger> get_audit_logger(const std::optional<std::string>& user_id,
                                              const std::optional<std::string>& device_id) {
    auto& slot = audit_slot();
    if (!slot) slot = std::make_shared<AuditLogger>(user_id, device_id);
    return slot;
}

namespace testing {
void reset_audit_logger() { audit_slot().reset(); }
}  // namespace testing

}  // namespace tovu
