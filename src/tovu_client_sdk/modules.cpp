#include "tovu_client_sdk/modules.hpp"

#include <utility>

#include "tovu_client_sdk/common/errors.hpp"

namespace tovu {

namespace detail {

Json bridge_reply_object(const HttpResponse& response) {
    Json value = parse_json(response.body);
    if (!value.is_object()) throw ParseError("Local bridge reply is not a JSON object");
    return value;
}

std::string bridge_status_error(long status, const std::string& url) {
    return "Local bridge answered HTTP " + std::to_string(status) + " for " + url;
}

}  // namespace detail

// auth is copied into auth_ and then moved into bridge_; members are initialised in declaration
// order, so auth_ must stay declared before bridge_ or it would receive an emptied pointer.
ModuleManager::ModuleManager(fs::path config_dir, std::shared_ptr<TOVUAuth> auth, std::string local_bridge_url,
                             BridgeClientOptions bridge_options)
    : config_dir_(std::move(config_dir)), auth_(auth), bridge_(std::move(local_bridge_url), std::move(auth), bridge_options) {}

Json ModuleManager::list_modules(const CancelHandle& cancel) {
    try {
        HttpResponse response =
            bridge_.get("/modules", {.use_token = true, .timeout_seconds = 20, .extra_headers = {}, .cancel = cancel});
        if (response.status >= 400) return Json::object();
        Json reply = detail::bridge_reply_object(response);
        auto it = reply.find("modules");
        return it == reply.end() ? Json::object() : *it;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        return Json::object();
    }
}

Json ModuleManager::launch_module(const std::string& module_id, const Json& payload, const CancelHandle& cancel) {
    const std::string path = "/module/launch";
    try {
        Json body = Json::object();
        body["module_id"] = module_id;
        body["payload"] = payload;
        HttpResponse response =
            bridge_.post(path, body, {.use_token = true, .timeout_seconds = 20, .extra_headers = {}, .cancel = cancel});
        if (response.status >= 400) {
            return Json{{"success", false}, {"error", detail::bridge_status_error(response.status, bridge_.base_url() + path)}};
        }
        return detail::bridge_reply_object(response);
    } catch (const CancelledError&) {
        // Caught ahead of the general handler, so a cancelled launch does not become a
        // success-false map.
        throw;
    } catch (const std::exception& e) {
        return Json{{"success", false}, {"error", std::string(e.what())}};
    }
}

}  // namespace tovu
