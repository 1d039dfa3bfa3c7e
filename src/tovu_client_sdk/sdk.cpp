#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

#include <memory>

#include "tovu_client_sdk/common/device_id.hpp"
#include "tovu_client_sdk/common/env.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"

namespace tovu {
namespace {

std::unique_ptr<TOVUClientSDK>& sdk_slot() {
    static std::unique_ptr<TOVUClientSDK> instance;
    return instance;
}

// The folder exists and its store is set up, once, before anything opens it. The connection that
// looks at the schema then serves the store's first operations too, rather than a second one
// parsing the schema again.
std::shared_ptr<SharedStore> prepared_store(const fs::path& config_dir) {
    fs::create_directories(config_dir);
    return get_ready_shared_store(config_dir);
}

}  // namespace

std::string default_server_url() { return TOVU_DEFAULT_SERVER_URL; }

TOVUClientSDK::TOVUClientSDK(const std::optional<fs::path>& config_path)
    : config_dir((config_path && !config_path->empty()) ? *config_path : default_config_dir()),
      store(prepared_store(config_dir)),
      config_(_load_config(config_dir)),
      auth(std::make_shared<TOVUAuth>(config_dir)),
      sync(std::make_shared<SyncClient>(config_dir, auth, get_server_url())),
      projects(std::make_shared<ProjectManager>(config_dir, store, auth, get_local_bridge_url(),
                                                BridgeClientOptions{.allow_remote = allows_remote_bridge()})),
      conversations(std::make_shared<ConversationManager>(config_dir, store, auth)),
      // The process-wide trail, shared with the family's other modules: its first caller fixes the
      // device id for the life of the process, even when the bridge writes its token file later.
      tools(std::make_shared<ToolManager>(ToolManagerParts{
          .config_dir = config_dir,
          .auth = auth,
          .local_bridge_url = get_local_bridge_url(),
          .audit = get_audit_logger(std::nullopt, read_device_id(config_dir, {.form = DeviceIdForm::AsWritten})),
          .bridge_options = {.allow_remote = allows_remote_bridge()}})),
      modules(std::make_shared<ModuleManager>(config_dir, auth, get_local_bridge_url(),
                                              BridgeClientOptions{.allow_remote = allows_remote_bridge()})),
      vault(std::make_shared<VaultManager>(config_dir, store)),
      search(std::make_shared<SearchIndex>(store, vault->global_vault_path())) {
    // A settled conflict on a note of a vault made here changes the note itself, never a file
    // outside that vault's folder.
    sync->set_vault_page_writer([vault = vault](const fs::path& root, const std::string& rel_path,
                                                const std::string& content) {
        vault->write_page(root, rel_path, content);
    });
    sync->set_local_changes_scan([vault = vault](const CancelHandle& cancel) { vault->pick_up_all_disk_changes(cancel); });
}

namespace {

std::string text_member(const Json& config, const char* key, const std::string& fallback) {
    auto it = config.find(key);
    if (it == config.end()) return fallback;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

Json read_sdk_config(const fs::path& config_dir) {
    const fs::path file = config_dir / "sdk_config.json";
    std::error_code ec;
    if (fs::exists(file, ec)) {
        Json value;
        try {
            value = parse_json(read_file_bytes(file));
        } catch (const ParseError& e) {
            // The user has to find the file to repair it.
            throw ParseError(path_text(file) + ": " + e.what());
        }
        if (!value.is_object()) throw ParseError("sdk_config.json is not a JSON object: " + path_text(file));
        return value;
    }
    auto bridge = get_env("TOVU_LOCAL_BRIDGE_URL");
    return Json{{"server_url", default_server_url()},
                {"local_bridge_url", bridge ? *bridge : std::string(kDefaultLocalBridgeUrl)}};
}

ServiceAddresses service_addresses(const Json& config) {
    auto remote = config.find("allow_remote_bridge");
    return {.server_url = text_member(config, "server_url", default_server_url()),
            .local_bridge_url = text_member(config, "local_bridge_url", kDefaultLocalBridgeUrl),
            .allow_remote_bridge = remote != config.end() && remote->is_boolean() && remote->get<bool>()};
}

std::string TOVUClientSDK::get_server_url() const { return service_addresses(config_).server_url; }

std::string TOVUClientSDK::get_local_bridge_url() const { return service_addresses(config_).local_bridge_url; }

bool TOVUClientSDK::allows_remote_bridge() const { return service_addresses(config_).allow_remote_bridge; }

bool TOVUClientSDK::is_authenticated() const { return auth->is_authenticated(); }

Json TOVUClientSDK::_load_config(const fs::path& config_dir) {
    std::error_code ec;
    const bool exists = fs::exists(config_dir / "sdk_config.json", ec);
    Json config = read_sdk_config(config_dir);
    // Written once, at the first start; the user may edit it, and the program never rewrites it.
    if (!exists) _save_config(config_dir, config);
    return config;
}

void TOVUClientSDK::_save_config(const fs::path& config_dir, const Json& config) {
    write_json_file(config_dir / "sdk_config.json", config);
}

TOVUClientSDK& get_sdk() {
    auto& slot = sdk_slot();
    if (!slot) slot = std::make_unique<TOVUClientSDK>();
    return *slot;
}

namespace testing {
void reset_sdk() { sdk_slot().reset(); }
}  // namespace testing

Json TOVUClientSDK::link_project(const std::string& project_id, const std::string& path) {
    Json linked = projects->link_project(project_id, path);
    Json made;
    try {
        made = vault->init_project(linked["path"].get<std::string>());
    } catch (...) {
        projects->unlink_project(project_id);
        throw;
    }
    linked["vault_id"] = made["vault_id"];
    linked["vault_root"] = made["root"];
    return linked;
}

}  // namespace tovu
