#include "tovu_client_sdk/projects.hpp"

#include "tovu_client_sdk/store/shared_store.hpp"

namespace tovu {

ProjectManager::ProjectManager(const fs::path& config_dir, std::shared_ptr<TOVUAuth> auth,
                               std::string local_bridge_url)
    : config_dir_(config_dir),
      auth_(std::move(auth)),
      local_bridge_url_(std::move(local_bridge_url)),
      store_(get_shared_store(config_dir)) {}

Json ProjectManager::register_project(const std::string& path) {
    Json record = store_->register_project(path);
    return Json{{"path", record["path"]}};
}

Json ProjectManager::list_projects() {
    Json out = Json::array();
    for (const auto& row : store_->list_projects()) {
        out.push_back(Json{{"id", row["id"]}, {"path", row["root_path"]}, {"name", row["name"]}});
    }
    return out;
}

}  // namespace tovu
