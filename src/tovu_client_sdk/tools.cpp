/*
 * Carries a tool request from judgement to record. run_tool has it judged first, turns a refused
 * one away, puts a held one to the approver unless it is already confirmed, and posts what is left
 * to the bridge with the parameters as the judgement returned them. Refusals and holds leave only
 * an audit entry; a request that got as far as posting also has a tool_results row attempted. The
 * judging and the tool list are free functions that take the policy or the bridge as arguments,
 * and the members lend them the manager's own.
 */
#include "tovu_client_sdk/tools.hpp"

#include <system_error>
#include <utility>

#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/common/device_id.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/modules.hpp"

namespace tovu {
namespace {

constexpr const char* kToolRunPath = "/tool/run";

std::string module_or_unknown(const std::optional<std::string>& module_id) {
    return module_id && !module_id->empty() ? *module_id : std::string("unknown-module");
}

// Where the bridge will run the request, for the person asked to approve it: its cwd, else the
// project folder.
std::string working_folder(const Json& parameters, const std::optional<std::string>& project) {
    if (parameters.is_object()) {
        auto cwd = parameters.find("cwd");
        // A cwd that is empty or not a string counts as absent; with no project either, the
        // approver is shown an empty folder.
        if (cwd != parameters.end() && cwd->is_string() && !cwd->get<std::string>().empty()) return *cwd;
    }
    return project.value_or("");
}

}  // namespace

// auth_ copies parts.auth before bridge_ moves it away. Members are initialised in the order the
// class declares them, so auth_ must stay declared ahead of bridge_.
ToolManager::ToolManager(ToolManagerParts parts)
    : config_dir_(std::move(parts.config_dir)),
      auth_(parts.auth),
      bridge_(std::move(parts.local_bridge_url), std::move(parts.auth), parts.bridge_options),
      audit_(std::move(parts.audit)) {
    // The methods use audit_ without testing it, so a null trail is turned down here; auth_ may be
    // null and is tested before use.
    if (!audit_) throw Error("the tool runner needs an audit trail");
}

void ToolManager::set_project_path(const std::string& path) { project_path_ = path; }

// The options carry no approver and confirmed = false, so a held request goes back to the loop as
// the held map and never waits for a person.
std::function<Json(const std::string&, const Json&, const CancelHandle&)> ToolManager::executor() {
    return [this](const std::string& tool_name, const Json& parameters, const CancelHandle& cancel) {
        return run_tool(tool_name, parameters,
                        {.conversation_id = std::nullopt, .project_id = std::nullopt, .module_id = std::nullopt,
                         .confirmed = false, .cancel = cancel});
    };
}

Json ToolManager::run_tool(const std::string& tool_name, const Json& parameters, const RunToolOptions& options) {
    std::optional<std::string> project = options.project_folder ? options.project_folder : project_path_;
    ToolJudgement judged = judge(tool_name, parameters, project, options.cancel);
    const PolicyVerdict& verdict = judged.judgement.verdict;
    // What runs is what was judged: paths in the absolute form they were judged in.
    const Json& sent = judged.judgement.parameters;
    bool approved = false;
    // Captures by reference and is called anew for each record, so the entry shows `approved` as
    // it stands then: false for a refusal or an unapproved hold, true once the approver has
    // agreed.
    auto decision = [&] { return decision_json(verdict, judged.mode, options.confirmed, approved); };
    // Tested without regard to `confirmed`: a confirmation lifts a hold, not a refusal. The entry
    // keeps the parameters as the caller gave them.
    if (verdict.kind == VerdictKind::refused) {
        audit_->log_action({.action_type = "tool_blocked",
                            .tool_name = tool_name,
                            .parameters = parameters,
                            .result = Json{{"error", verdict.reason}, {"decision", decision()}},
                            .success = false,
                            .conversation_id = options.conversation_id,
                            .project_id = options.project_id,
                            .module_id = options.module_id,
                            .approval_id = std::nullopt});
        return Json{{"success", false}, {"error", "[POLICY BLOCKED] " + verdict.reason}};
    }
    if (verdict.kind == VerdictKind::held && !options.confirmed) {
        std::string held = "[REQUIRES CONFIRMATION] Action '" + tool_name + "' needs confirmed=true";
        if (options.approver) {
            // The person is shown `sent`, the very parameters that go to the bridge, not the
            // caller's spelling of them.
            approved = options.approver->approve({.tool = tool_name,
                                                  .parameters = sent,
                                                  .working_folder = working_folder(sent, project),
                                                  .reason = verdict.reason,
                                                  .rule = verdict.rule});
        }
        if (!approved) {
            audit_->log_action({.action_type = "tool_held",
                                .tool_name = tool_name,
                                .parameters = parameters,
                                .result = Json{{"error", held}, {"decision", decision()}},
                                .success = false,
                                .conversation_id = options.conversation_id,
                                .project_id = options.project_id,
                                .module_id = options.module_id,
                                .approval_id = std::nullopt});
            return Json{{"success", false}, {"error", held}, {"reason", verdict.reason}};
        }
    }

    // Comes after the approver, who may have taken long, and stays outside the try: the handler
    // there would record a stopped run for a request that never left.
    if (options.cancel) options.cancel->throw_if_cancelled();  // nothing sent yet: nothing to record

    std::optional<long> error_status;
    std::string error_text;
    try {
        Json body = Json::object();
        body["tool"] = tool_name;
        body["parameters"] = sent;
        HttpResponse response = bridge_.post(
            kToolRunPath, body, {.use_token = true, .timeout_seconds = 30, .extra_headers = {}, .cancel = options.cancel});
        // An HTTP error status is not thrown here: it sets the text and the status and falls
        // through to the failure call at the end. A 503 leaves error_status at 503, while an
        // exception leaves it empty.
        if (response.status >= 400) {
            error_status = response.status;
            error_text = response.status == 401 ? std::string(kBridgeUnauthorizedText)
                                                : detail::bridge_status_error(response.status, bridge_.base_url() + kToolRunPath);
        } else {
            Json reply = detail::bridge_reply_object(response);
            auto success_it = reply.find("success");
            // A reply without `success` counts as unsuccessful. It is still logged as
            // tool_executed and returned unchanged: that name says the bridge answered, not that
            // the tool succeeded.
            bool success = success_it != reply.end() && flag_is_set(*success_it);
            _record_tool_result(tool_name, sent, reply, success,
                                {.conversation_id = options.conversation_id,
                                 .project_id = options.project_id,
                                 .module_id = options.module_id});
            auto result_it = reply.find("result");
            std::string output = result_it == reply.end() ? std::string() : to_text(*result_it);
            audit_->log_action({.action_type = "tool_executed",
                                .tool_name = tool_name,
                                .parameters = sent,
                                .result = Json{{"output", utf8_prefix(output, kAuditOutputMaxChars)},
                                               {"decision", decision()}},
                                .success = success,
                                .conversation_id = options.conversation_id,
                                .project_id = options.project_id,
                                .module_id = options.module_id,
                                .approval_id = std::nullopt});
            return reply;
        }
    } catch (const CancelledError&) {
        // Called for its records alone; the returned map is dropped because the caller gets the
        // exception. This handler must stay ahead of the general one, so that a cancellation does
        // not end as an ordinary failure map.
        failure(tool_name, sent, options, kToolCancelledText, std::nullopt, decision(), true);
        throw;
    } catch (const std::exception& e) {
        error_text = e.what();
    }
    return failure(tool_name, sent, options, error_text, error_status, decision());
}

ToolJudgement ToolManager::judge(const std::string& tool_name, const Json& parameters,
                                const std::optional<std::string>& project_folder, const CancelHandle& cancel) {
    // A snapshot of the file for this request alone: the dialog may save a new policy meanwhile.
    const PolicyManager policy;
    return judge_tool_request(policy, bridge_, config_dir_, tool_name, parameters,
                              project_folder ? project_folder : project_path_, cancel);
}

ToolJudgement judge_tool_request(const PolicyManager& policy, BridgeClient& bridge, const fs::path& config_dir,
                                 const std::string& tool_name, const Json& parameters,
                                 const std::optional<std::string>& project_folder, const CancelHandle& cancel) {
    PolicyJudgement judgement = policy.judge_request(
        tool_name, parameters,
        {.project_path = project_folder,
         .configuration_folders = {config_dir},
         .bridge_folder = [&]() -> std::optional<fs::path> {
             // The callback refers to this call's `bridge` and `cancel`, so it must not be kept
             // after judge_request returns. No folder stays nullopt rather than becoming an empty
             // path.
             auto folder = bridge.acting_folder(cancel);
             if (!folder) return std::nullopt;
             return path_from_text(*folder);
         },
         .working_folder = std::nullopt});
    return {std::move(judgement), policy.settings().mode};
}

// Builds three maps from one error: `stored` for the row, `summary` for the audit entry, `result`
// for the caller. The status key differs: 503 becomes "_http_status": 503 in the row and the
// result, but "http_status": 503 in the audit entry. The decision goes only to the audit entry,
// and `cancelled` is left out of `result` because that path rethrows.
Json ToolManager::failure(const std::string& tool_name, const Json& parameters, const RunToolOptions& options,
                          const std::string& error, std::optional<long> http_status, const Json& decision,
                          bool cancelled) {
    Json stored = Json{{"error", error}};
    Json summary = Json{{"error", error}};
    Json result = Json{{"success", false}, {"error", error}};
    if (http_status) {
        stored["_http_status"] = *http_status;
        summary["http_status"] = *http_status;
        result["_http_status"] = *http_status;
    }
    if (cancelled) {
        stored["cancelled"] = true;
        summary["cancelled"] = true;
    }
    summary["decision"] = decision;
    // _record_tool_result swallows its errors, so a lost row cannot keep the audit entry below
    // from being written; an error from that entry does reach the caller.
    _record_tool_result(tool_name, parameters, stored, false,
                        {.conversation_id = options.conversation_id,
                         .project_id = options.project_id,
                         .module_id = options.module_id});
    audit_->log_action({.action_type = "tool_error",
                        .tool_name = tool_name,
                        .parameters = parameters,
                        .result = summary,
                        .success = false,
                        .conversation_id = options.conversation_id,
                        .project_id = options.project_id,
                        .module_id = options.module_id,
                        .approval_id = std::nullopt});
    return result;
}

Json ToolManager::list_tools(const CancelHandle& cancel) { return list_bridge_tools(bridge_, cancel); }

Json list_bridge_tools(BridgeClient& bridge, const CancelHandle& cancel) {
    // HTTP errors, replies without a list and exceptions all become [], so a caller cannot tell a
    // bridge that is down from one with no tools.
    try {
        HttpResponse response = bridge.get("/tools", {.use_token = true, .timeout_seconds = 20, .extra_headers = {}, .cancel = cancel});
        if (response.status >= 400) return Json::array();
        Json reply = detail::bridge_reply_object(response);
        auto it = reply.find("tools");
        if (it == reply.end() || !it->is_array()) return Json::array();
        return *it;
    } catch (const CancelledError&) {
        // Rethrown so that a stopped listing is not mistaken for an empty one.
        throw;
    } catch (const std::exception&) {
        return Json::array();
    }
}

void ToolManager::_record_tool_result(const std::string& tool_name, const Json& parameters, const Json& result,
                                      bool success, const ToolResultRecord& ids) {
    try {
        std::string user_id;
        // The user lookup has a try of its own: its failure costs the name, not the row, which
        // then goes under "local-user".
        try {
            if (auth_) user_id = auth_->get_user_id();
        } catch (const std::exception&) {
            user_id.clear();
        }
        if (user_id.empty()) user_id = "local-user";
        // One time serves as both started_at and completed_at: it is taken when the row is
        // written, after the run, and says nothing of how long the tool took.
        const std::string now = now_timestamp();
        ToolRecords(config_dir_ / "data" / "tovu_shared.db")
            .insert_tool_result({.id = uuid4(),
                                 .user_id = user_id,
                                 .conversation_id = ids.conversation_id,
                                 .project_id = ids.project_id,
                                 .tool_name = tool_name,
                                 .parameters_json = to_column_json(parameters),
                                 .result_json = utf8_prefix(to_column_json(result), kToolResultMaxChars),
                                 .success = success,
                                 .device_id = _device_id(),
                                 .module_id = module_or_unknown(ids.module_id),
                                 .started_at = now,
                                 .completed_at = now});
    } catch (const std::exception&) {
        // The request's outcome does not depend on its record.
    }
}

std::string ToolManager::_device_id() const { return read_device_id(config_dir_, {.form = DeviceIdForm::AsWritten}); }

}  // namespace tovu
