#pragma once
// TOVUClientSDK: the one entry into the client library. Construction fixes the configuration
// folder, makes the shared database ready, loads sdk_config.json and builds one instance of each
// manager in a fixed order, handing each the store and whatever else it uses; any error ends the
// construction and reaches the caller.
//
// Threads: construct the facade on one thread (the GUI thread). Its parts are fixed from then on
// and never reassigned, so one worker thread may use them beside that thread; which operations of
// each manager may run there is said in the manager's own header.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tovu_client_sdk/audit.hpp"
#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/conversations.hpp"
#include "tovu_client_sdk/modules.hpp"
#include "tovu_client_sdk/projects.hpp"
#include "tovu_client_sdk/search.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/sync/sync_client.hpp"
#include "tovu_client_sdk/tools.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

namespace tovu {

namespace fs = std::filesystem;

// The loopback default of the local bridge's address.
inline constexpr const char* kDefaultLocalBridgeUrl = "http://127.0.0.1:8350";

// The default service endpoint (a build setting).
std::string default_server_url();

// The settings of sdk_config.json as a facade on `config_dir` uses them, read without writing
// anything: the file's object when it exists (a ParseError names the file when it is not one),
// else the settings a first start writes there: the default service address and the bridge
// address of TOVU_LOCAL_BRIDGE_URL, else the loopback default. `tovu status` reports what this
// says, so a folder that is not set up shows the addresses its first start will keep.
Json read_sdk_config(const fs::path& config_dir);

// The addresses that a configuration (read_sdk_config) names, members that are missing taking
// their defaults.
struct ServiceAddresses {
    std::string server_url;
    std::string local_bridge_url;
    // `allow_remote_bridge` is exactly true: the user's explicit choice of a bridge address that
    // is not loopback.
    bool allow_remote_bridge = false;
};
ServiceAddresses service_addresses(const Json& config);

class TOVUClientSDK {
public:
    explicit TOVUClientSDK(const std::optional<fs::path>& config_path = std::nullopt);

    std::string get_server_url() const;
    std::string get_local_bridge_url() const;
    // `allow_remote_bridge` in sdk_config.json is exactly true: the user's explicit choice of a
    // bridge address that is not loopback.
    bool allows_remote_bridge() const;
    bool is_authenticated() const;
    // Says where a project registered on another device lives here and sets up its vault in
    // that folder: {"id", "path", "name", "vault_id", "vault_root"}. Its notes from the other
    // devices arrive at the next sync. An error leaves no link behind.
    Json link_project(const std::string& project_id, const std::string& path);
    // The settings of sdk_config.json as loaded (or created) at construction.
    const Json& config() const { return config_; }

    // Fixed at construction: the family's other modules read these by name, and none may swap
    // one for the others that share it. Their order is the order they are built in.
    const fs::path config_dir;
    const std::shared_ptr<SharedStore> store;

private:
    static Json _load_config(const fs::path& config_dir);
    static void _save_config(const fs::path& config_dir, const Json& config);

    // Built before the managers below, which take their addresses from it.
    const Json config_;

public:
    const std::shared_ptr<TOVUAuth> auth;
    const std::shared_ptr<SyncClient> sync;
    const std::shared_ptr<ProjectManager> projects;
    const std::shared_ptr<ConversationManager> conversations;
    const std::shared_ptr<ToolManager> tools;
    const std::shared_ptr<ModuleManager> modules;
    const std::shared_ptr<VaultManager> vault;
    // Full-text search over the notes and the messages (search.hpp).
    const std::shared_ptr<SearchIndex> search;
};

// A convenience for front ends and other modules of the family: one process-wide facade on the
// default configuration folder, built at the first call and kept until the process ends. A failed
// construction stores nothing; the next call tries again. Not for use from two threads at once
// before it has been built.
TOVUClientSDK& get_sdk();

}  // namespace tovu
