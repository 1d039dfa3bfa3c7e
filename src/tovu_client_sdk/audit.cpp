#include "tovu_client_sdk/audit.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "tovu_client_sdk/common/device_id.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/folder_instances.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"

namespace tovu {

AuditLogger::AuditLogger(std::optional<std::string> user_id, std::optional<std::string> device_id)
    : user_id_(user_id ? std::move(*user_id) : std::string("local")),
      device_id_(device_id ? std::move(*device_id) : std::string(kUnknownDevice)),
      records_(default_config_dir() / "data" / "tovu_shared.db") {
    _ensure_schema();
}

void AuditLogger::_ensure_schema() {
    const fs::path folder = db_path().parent_path();
    std::error_code ec;
    // A folder that exists already is no error. The error_code form lets a failure be reported as
    // a FileError that names the folder.
    fs::create_directories(folder, ec);
    if (ec) throw FileError("Cannot create the folder " + path_text(folder) + ": " + ec.message());
    records_.ensure_audit_schema();
}

std::string AuditLogger::log_action(const LogActionOptions& options) {
    std::string id = uuid4();
    std::string parameters_json = to_column_json(options.parameters);
    // Only the result is limited, so a long one may no longer parse as JSON; the parameters are
    // passed on whole.
    std::string result_json = utf8_prefix(to_column_json(options.result), kAuditResultMaxChars);
    std::string now = now_timestamp();
    // Designated initialisers must follow the order in which the record declares its fields.
    records_.insert_audit({.id = id,
                           .user_id = user_id_,
                           .device_id = device_id_,
                           .module_id = options.module_id,
                           .conversation_id = options.conversation_id,
                           .project_id = options.project_id,
                           .action_type = options.action_type,
                           .tool_name = options.tool_name,
                           .parameters_json = parameters_json,
                           .result_json = result_json,
                           .success = options.success,
                           .approval_id = options.approval_id,
                           .created_at = now});
    return id;
}

Json AuditLogger::get_actions(const GetActionsOptions& options) {
    return records_.query_audit(options);
}

void AuditLogger::write_actions(const GetActionsOptions& options, JsonStreamWriter& out) {
    records_.write_audit(options, out);
}

Json AuditLogger::get_action_stats() {
    const AuditTotals totals = records_.audit_totals();
    Json top = Json::array();
    for (const auto& [tool, count] : totals.top_tools) {
        Json entry = Json::object();
        // Entries without a tool name are counted too and show up under null.
        entry["tool"] = tool ? Json(*tool) : Json(nullptr);
        entry["count"] = count;
        top.push_back(std::move(entry));
    }
    Json stats = Json::object();
    stats["total_actions"] = totals.total;
    // 3 successes out of 4 give 0.75; an empty table gives 0.0 instead of a division by zero.
    stats["success_rate"] =
        totals.total > 0 ? static_cast<double>(totals.successes) / static_cast<double>(totals.total) : 0.0;
    stats["top_tools"] = std::move(top);
    return stats;
}

namespace {
detail::FolderInstances<AuditLogger>& audit_instances() {
    static detail::FolderInstances<AuditLogger> instances;
    return instances;
}
}  // namespace

std::shared_ptr<AuditLogger> get_audit_logger(const std::optional<std::string>& user_id,
                                              const std::optional<std::string>& device_id) {
    return audit_instances().get([&] { return std::make_shared<AuditLogger>(user_id, device_id); });
}

namespace testing {
void reset_audit_logger() { audit_instances().clear(); }
}  // namespace testing

}  // namespace tovu
