#pragma once
// TOVUClientSDK: the one entry into the client library. Construction fixes the configuration
// folder, makes the shared database ready, loads sdk_config.json and builds one instance of each
// manager in a fixed order; any error ends the construction and reaches the caller.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/conversations.hpp"
#include "tovu_client_sdk/projects.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/sync/sync_client.hpp"
#include "tovu_client_sdk/modules.hpp"
#include "tovu_client_sdk/tools.hpp"
#include "tovu_client_sdk/vault/manager.hpp"
// [sdk-includes] each unit adds its header here

namespace tovu {

namespace fs = std::filesystem;

// The loopback default of the local bridge's address.
inline constexpr const char* kDefaultLocalBridgeUrl = "http://127.0.0.1:8350";

// The default service endpoint (a build setting).
std::string default_server_url();

class TOVUClientSDK {
public:
    explicit TOVUClientSDK(const std::optional<fs::path>& config_path = std::nullopt);

    std::string get_server_url() const;
    std::string get_local_bridge_url() const;
    // `allow_remote_bridge` in sdk_config.json is exactly true: the user's explicit choice of a
    // bridge address that is not loopback.
    bool allows_remote_bridge() const;
    bool is_authenticated() const;

    void _load_config();
    void _save_config() const;

    fs::path config_dir;
    std::shared_ptr<SharedStore> store;
    Json config = Json::object();
    std::shared_ptr<TOVUAuth> auth;                          // step 6
    std::shared_ptr<SyncClient> sync;                        // step 7
    // [sdk-field-sync] step 7
    std::shared_ptr<ProjectManager> projects;                // step 8
    std::shared_ptr<ConversationManager> conversations;      // step 9
    std::shared_ptr<ToolManager> tools;                      // step 10
    // [sdk-field-tools] step 10
    std::shared_ptr<ModuleManager> modules;                  // step 11
    // [sdk-field-modules] step 11
    std::shared_ptr<VaultManager> vault;                     // step 12
    // [sdk-field-vault] step 12
};

// The process-wide facade, constructed on the default configuration folder at the first call.
// A failed construction stores nothing; the next call tries again.
TOVUClientSDK& get_sdk();

namespace testing {
void reset_sdk();
}  // namespace testing

}  // namespace tovu
