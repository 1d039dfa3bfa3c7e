/*
 * Manages registered project folders and scans a project for its context. Registering, linking,
 * listing and paging go to the shared store, and the list methods rename and trim its rows for the
 * caller. A scan asks the local bridge first and falls back to collect_project_context, while a
 * cancellation passes straight to the caller.
 */
#include "tovu_client_sdk/projects.hpp"

#include "orvix_module/pc_context.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"

namespace tovu {

// bridge_ is built from the members because both parameters have been moved from by then. This
// relies on the header declaring auth_ and local_bridge_url_ before bridge_, since members are
// initialised in declaration order.
ProjectManager::ProjectManager(const fs::path& config_dir, std::shared_ptr<SharedStore> store,
                               std::shared_ptr<TOVUAuth> auth, std::string local_bridge_url,
                               BridgeClientOptions bridge_options)
    : config_dir_(config_dir),
      auth_(std::move(auth)),
      local_bridge_url_(std::move(local_bridge_url)),
      store_(std::move(store)),
      bridge_(local_bridge_url_, auth_, bridge_options) {}

Json ProjectManager::register_project(const std::string& path) {
    Json record = store_->register_project(path);
    return Json{{"path", record["path"]}};
}

Json ProjectManager::link_project(const std::string& project_id, const std::string& path) {
    return store_->link_project(project_id, path);
}

void ProjectManager::unlink_project(const std::string& project_id) { store_->unlink_project(project_id); }

Json ProjectManager::list_projects() {
    Json out = Json::array();
    for (const auto& row : store_->list_projects()) {
        out.push_back(Json{{"id", row["id"]}, {"path", row["root_path"]}, {"name", row["name"]}});
    }
    return out;
}

void ProjectManager::write_projects(JsonStreamWriter& out) { store_->write_projects(out); }

Json ProjectManager::list_projects_page(int offset, int limit, std::optional<int> counted) {
    Json out = Json::array();
    for (const auto& row : store_->list_projects_page(offset, limit, counted)) {
        out.push_back(Json{{"id", row["id"]}, {"path", row["root_path"]}, {"name", row["name"]}});
    }
    return out;
}

int ProjectManager::count_projects() { return store_->count_projects(); }

int ProjectManager::project_row(const std::string& path, std::optional<int> counted) {
    return store_->project_row(path, counted);
}

Json ProjectManager::scan_project(const std::string& project_path, const CancelHandle& cancel) {
    try {
        HttpResponse reply = bridge_.post("/project/scan", Json{{"project_path", project_path}},
                                          {.timeout_seconds = 20, .cancel = cancel, .max_reply_bytes = kLargeReplyBytes});
        if (reply.status < 400) {
            Json scan = try_parse_json(reply.body);
            // A body that does not parse, or parses to something else such as an array, reaches
            // the local scan just as a status of 400 or more does.
            if (!scan.is_discarded() && scan.is_object()) return scan;
        }
    } catch (const CancelledError&) {
        // Has to stay ahead of the std::exception handler, which could otherwise take a
        // cancellation for a missing bridge and start the local scan.
        throw;
    } catch (const std::exception&) {
        // No bridge, or no answer in time: the local scan stands in for it.
    }
    return collect_project_context(project_path);
}

}  // namespace tovu
