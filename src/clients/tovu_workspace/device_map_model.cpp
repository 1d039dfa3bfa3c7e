/*
 * Turns data from the shared store and JSON replies into plain rows and strings for display,
 * keeping no state between calls. Device rows and the per-device project text are read from the
 * store on each call. The sync summary and the conflict functions work only on the JSON passed in,
 * where a missing field or one of an unexpected type mostly becomes an empty string, zero or false
 * instead of an error.
 */
#include "clients/tovu_workspace/device_map_model.hpp"

#include <set>

#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"

namespace tovu {

std::vector<DeviceRow> read_device_rows(SharedStore& store, const std::string& local_device_id) {
    const std::map<std::string, std::int64_t> counts = store.device_project_counts();
    std::set<std::string> devices;  // std::string orders by bytes, which is code-point order in UTF-8
    for (const auto& entry : counts) devices.insert(entry.first);
    // The set merges this device with those that have stored paths: it gets a row even without any
    // projects, and no second row when it is already counted.
    devices.insert(local_device_id);

    std::vector<DeviceRow> rows;
    for (const auto& id : devices) {
        auto found = counts.find(id);
        rows.push_back({.device_id = id,
                        .status = id == local_device_id ? "synced" : "unknown",
                        .projects_count = found == counts.end() ? 0 : found->second,
                        .last_seen = "local"});
    }
    return rows;
}

Json device_row_json(const DeviceRow& row) {
    return Json{{"device_id", row.device_id},
                {"status", row.status},
                {"projects_count", row.projects_count},
                {"last_seen", row.last_seen}};
}

std::string device_details_text(SharedStore& store, const std::string& device_id) {
    std::string text = "Device: " + device_id + "\n\nProjects:\n";
    for (const auto& [project_id, local_path] : store.device_project_paths(device_id)) {
        text += "- " + project_id + ": " + local_path + "\n";
    }
    return text;
}

// With pending 2, failed 1 and one open conflict the result is "2 pending (1 parked), 1 open
// conflict". The parked count appears only as a detail of a nonzero pending count.
std::string sync_summary_text(const Json& status, std::int64_t open_conflicts) {
    auto count = [&](const char* key) -> std::int64_t {
        auto it = status.find(key);
        return it != status.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
    };
    const std::int64_t pending = count("pending");
    const std::int64_t parked = count("failed");
    if (pending == 0 && open_conflicts == 0) return "synced";
    std::string text;
    if (pending > 0) {
        text = std::to_string(pending) + " pending";
        if (parked > 0) text += " (" + std::to_string(parked) + " parked)";
    }
    if (open_conflicts > 0) {
        if (!text.empty()) text += ", ";
        text += std::to_string(open_conflicts) + (open_conflicts == 1 ? " open conflict" : " open conflicts");
    }
    return text;
}

// Null gives an empty string. An object without a string "content" falls through to the JSON form
// of the whole payload.
std::string conflict_side_text(const Json& payload) {
    if (payload.is_null()) return "";
    if (payload.is_object()) {
        auto content = payload.find("content");
        if (content != payload.end() && content->is_string()) return content->get<std::string>();
    }
    return to_column_json(payload);
}

ConflictRowView conflict_row_view(const Json& conflict) {
    auto text = [](const Json& map, const char* key) {
        auto it = map.find(key);
        return it == map.end() || it->is_null() ? std::string() : to_text(*it);
    };
    auto number = [](const Json& map, const char* key) -> std::int64_t {
        auto it = map.find(key);
        return it != map.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
    };
    auto flag = [](const Json& map, const char* key) {
        auto it = map.find(key);
        return it != map.end() && it->is_boolean() && it->get<bool>();
    };
    ConflictRowView view{.conflict_id = text(conflict, "conflict_id"),
                         .record = text(conflict, "entity_type") + " " + text(conflict, "entity_id"),
                         .found = text(conflict, "created_at")};
    // Declared at function scope because `sides` may refer to it, and `local` and `remote` point
    // into whichever array `sides` names; none of them may outlive it or `conflict`.
    const Json empty = Json::array();
    auto found_sides = conflict.find("sides");
    const Json& sides = found_sides != conflict.end() && found_sides->is_array() ? *found_sides : empty;
    view.sides = static_cast<std::int64_t>(sides.size());
    const Json* local = nullptr;
    for (const auto& side : sides) {
        // Own sides with versions 3 and 5 yield 5. On equal versions the earlier side stays, and a
        // missing version counts as 0.
        if (flag(side, "local") && (!local || number(side, "version") > number(*local, "version"))) local = &side;
    }
    // Runs to effect only when no side is flagged local; the first current side then stands in.
    for (const auto& side : sides) {
        if (!local && flag(side, "current")) local = &side;
    }
    const Json* remote = nullptr;
    for (const auto& side : sides) {
        if (&side == local || flag(side, "local")) continue;
        if (!remote || number(side, "version") > number(*remote, "version")) remote = &side;
    }
    view.entity_type = text(conflict, "entity_type");
    if (local) {
        view.local_text = text(*local, "text");
        view.local_version = number(*local, "version");
        view.local_device = text(*local, "device_id");
        view.local_time = text(*local, "time");
    }
    if (remote) {
        view.remote_text = text(*remote, "text");
        view.remote_version = number(*remote, "version");
        view.remote_device = text(*remote, "device_id");
        view.remote_time = text(*remote, "time");
    }
    return view;
}

}  // namespace tovu
