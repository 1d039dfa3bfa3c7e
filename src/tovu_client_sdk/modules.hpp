#pragma once
// ModuleManager: the product family's modules, listed and launched through the local bridge.
// Never raises for a failure: a failed listing is an empty map, a failed launch a map with success
// false. Only a triggered cancellation handle ends a launch with CancelledError, so that the
// caller can tell "stopped" from "failed".
//
// Threads: stateless between requests (its bridge client asks for the token anew each time), so
// listing and launching may run on a worker thread beside the GUI thread.
#include <filesystem>
#include <memory>
#include <string>

#include "tovu_client_sdk/bridge/client.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

namespace fs = std::filesystem;
class TOVUAuth;

class ModuleManager {
public:
    ModuleManager(fs::path config_dir, std::shared_ptr<TOVUAuth> auth, std::string local_bridge_url,
                  BridgeClientOptions bridge_options = {});

    // The bridge's `modules` member as sent; {} on any failure or when it is absent.
    // Ends at once when `cancel` is triggered (CancelledError).
    Json list_modules(const CancelHandle& cancel = {});
    // The bridge's reply as it came, or {"success": false, "error": description}.
    Json launch_module(const std::string& module_id, const Json& payload, const CancelHandle& cancel = {});

    const fs::path& config_dir() const { return config_dir_; }

private:
    fs::path config_dir_;
    std::shared_ptr<TOVUAuth> auth_;
    BridgeClient bridge_;
};

namespace detail {
// The reply body as a JSON object; throws ParseError for a body that is not JSON or not an object.
Json bridge_reply_object(const HttpResponse& response);
// "Local bridge answered HTTP <status> for <url>": the description of an error status.
std::string bridge_status_error(long status, const std::string& url);
}  // namespace detail

}  // namespace tovu
