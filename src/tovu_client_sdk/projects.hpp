#pragma once
// ProjectManager: registered project folders, and the project scan (through the local bridge,
// else locally).
//
// Threads: every operation may run on a worker thread beside another thread using the manager; it
// keeps nothing but what construction fixes, and the store and bridge calls use connections of
// their own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tovu_client_sdk/bridge/client.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"

namespace tovu {

namespace fs = std::filesystem;
class SharedStore;
class TOVUAuth;

class ProjectManager {
public:
    ProjectManager(const fs::path& config_dir, std::shared_ptr<SharedStore> store, std::shared_ptr<TOVUAuth> auth,
                   std::string local_bridge_url, BridgeClientOptions bridge_options = {});

    // {"path": the folder in the platform's normal form}
    Json register_project(const std::string& path);
    // Says where a project registered on another device lives here: {"id", "path", "name"}
    // (SharedStore::link_project, whose errors it passes on).
    Json link_project(const std::string& project_id, const std::string& path);
    void unlink_project(const std::string& project_id);
    // [{"id", "path" (the root_path), "name"}] of this device's projects, most recently updated first.
    Json list_projects();
    // The rows of list_projects written to `out` as they are read, each with "on_this_device":
    // true, then the projects known only from other devices (no path, false).
    void write_projects(JsonStreamWriter& out);
    // A page of that list (ties in time broken by the later registration first), its length, and
    // the row of a project by its path or -1, so that a view reads only the rows it shows.
    Json list_projects_page(int offset, int limit, std::optional<int> counted = std::nullopt);
    int count_projects();
    int project_row(const std::string& path, std::optional<int> counted = std::nullopt);
    // The project context map: the local bridge's scan when it answers with a JSON object below
    // status 400, else the local scan with the default limits. Never throws.
    // A triggered `cancel` ends the bridge's scan at once (CancelledError), no local scan after it.
    Json scan_project(const std::string& project_path, const CancelHandle& cancel = {});

    const fs::path& config_dir() const { return config_dir_; }
    const std::string& local_bridge_url() const { return local_bridge_url_; }

private:
    fs::path config_dir_;
    std::shared_ptr<TOVUAuth> auth_;
    std::string local_bridge_url_;
    std::shared_ptr<SharedStore> store_;
    BridgeClient bridge_;
};

}  // namespace tovu
