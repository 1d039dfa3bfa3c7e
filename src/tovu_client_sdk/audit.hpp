#pragma once
// AuditLogger: the audit trail of tool requests in the table audit_log_v522 of the shared database
// in the default configuration folder. Each operation takes a connection (5-second busy wait,
// foreign keys left off) from the store's pool of that kind and gives it back (ToolRecords);
// database errors reach the caller as StoreError.
//
// Threads: the logger is fixed at construction and holds no connection between operations (its
// pool guards itself), so every operation may run on a worker thread while another thread uses
// the same logger.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/store/tool_records.hpp"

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

// GetActionsOptions (the filters of get_actions) comes with the store's ToolRecords.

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
    // The entries of get_actions, each followed by "decision": why the request was decided, taken
    // from the stored result summary (null for entries written before decisions were recorded or
    // whose summary was cut), written to `out` as they are read (ToolRecords::write_audit).
    void write_actions(const GetActionsOptions& options, JsonStreamWriter& out);
    // {"total_actions", "success_rate", "top_tools": [{"tool", "count"}] (at most ten)}
    Json get_action_stats();

    const std::string& user_id() const { return user_id_; }
    const std::string& device_id() const { return device_id_; }
    const fs::path& db_path() const { return records_.db_path(); }

private:
    void _ensure_schema();

    std::string user_id_;
    std::string device_id_;
    ToolRecords records_;
};

// A convenience for other modules of the family: one process-wide logger per configuration folder
// in effect (default_config_dir at the call), created by the first call for that folder with the ids
// given and kept until the process ends; later calls for the folder return it and ignore their
// arguments, and a call after the folder changed gets that folder's. The SDK facade makes its own logger and hands it to its tool runner.
std::shared_ptr<AuditLogger> get_audit_logger(const std::optional<std::string>& user_id = std::nullopt,
                                              const std::optional<std::string>& device_id = std::nullopt);

}  // namespace tovu
