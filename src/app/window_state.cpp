/*
 * Moves the window's remembered state to and from one JSON file, checking each member's type on
 * the way in so that a bad one costs only itself.
 */
#include "app/window_state.hpp"

#include "tovu_client_sdk/common/files.hpp"

namespace tovu::app {

WindowState WindowState::load(const fs::path& config_dir) {
    WindowState state;
    auto file = read_json_object_file(file_in(config_dir));
    if (!file) return state;
    const Json& json = *file;
    auto text = [&](const char* key, std::string& out) {
        if (json.contains(key) && json[key].is_string()) out = json[key].get<std::string>();
    };
    text("geometry", state.geometry);
    text("conversation", state.conversation);
    text("project", state.project);
    if (json.contains("tab") && json["tab"].is_number_integer()) state.tab = json["tab"].get<int>();
    if (json.contains("column_sizes") && json["column_sizes"].is_array()) {
        for (const auto& size : json["column_sizes"]) {
            // One wrong entry drops the whole list, since the widths belong together: [280, "x",
            // 340] loads as empty, and the window then keeps its default columns.
            if (!size.is_number_integer()) {
                state.column_sizes.clear();
                break;
            }
            state.column_sizes.push_back(size.get<int>());
        }
    }
    return state;
}

void WindowState::save(const fs::path& config_dir) const {
    Json json = Json::object();
    json["geometry"] = geometry;
    json["column_sizes"] = column_sizes;
    json["tab"] = tab;
    json["conversation"] = conversation;
    json["project"] = project;
    write_json_file(file_in(config_dir), json);
}

void WindowState::forget(const fs::path& config_dir) {
    // With an error code the removal does not throw on a filesystem error, and a file that is
    // already gone counts as no error.
    std::error_code ec;
    fs::remove(file_in(config_dir), ec);
}

}  // namespace tovu::app
