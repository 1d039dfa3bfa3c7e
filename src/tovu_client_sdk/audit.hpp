#pragma once
// AuditLogger: the audit trail of tool requests in the table audit_log_v522 of the shared database
// in the default configuration folder. Each operation opens its own connection (5-second busy
// wait, foreign keys left off) and releases it; database errors reach the caller.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

namespace fs = std::filesystem;

inline constexpr std::size_t kAuditResultMaxChars = 5000;

struct LogActionOptions {
    std::string action_type;
    std::string tool_name;
    Json parameters = Json::object();
    Json result = Json::object();  // the result summary
    bool success = false;
    std::optional<std::string> conversation_id;
    std::optional<std::string> project_id;
    std::optional<std::string> module_id;
    std::optional<std::string> approval_id;
};

struct GetActionsOptions {
    std::int64_t limit = 100;
    std::optional<std::string> tool_name;  // applied only when not empty
    std::optional<bool> success;
    std::optional<std::string> since;      // created_at greater than this text; applied only when not empty
};

class AuditLogger {
public:
    // user id "local" and device id "unknown-device" unless given; creates the data folder, the
    // table and its index when missing (errors reach the caller).
    explicit AuditLogger(std::optional<std::string> user_id = std::nullopt,
                         std::optional<std::string> device_id = std::nullopt);

    // Writes one entry and returns its id.
    std::string log_action(const LogActionOptions& options);
    // Entries matching every given filter, newest first, each a map of all thirteen columns.
    Json get_actions(const GetActionsOptions& options = {});
    // {"total_actions", "success_rate", "top_tools": [{"tool", "count"}] (at most ten)}
    Json get_action_stats();

    std::unique_ptr<SQLite::Database> _conn();
    void _ensure_schema();

    std::string user_id;
    std::string device_id;
    fs::path db_path;
};

// The process-wide logger: the first call creates it with the ids given; later calls return it
// and ignore their arguments.
std::shared_ptr<AuditLogger> get_audit_logger(const std::optional<std::string>& user_id = std::nullopt,
                                              const std::optional<std::string>& device_id = std::nullopt);

namespace detail {
// A plain connection of the tool runner's kind: 5-second busy wait, foreign keys off.
std::unique_ptr<SQLite::Database> open_tool_connection(const fs::path& db_path, bool create);
}  // namespace detail

namespace testing {
void reset_audit_logger();
}  // namespace testing

}  // namespace tovu
