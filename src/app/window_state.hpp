#pragma once
// WindowState: what the window remembers between runs (its geometry, the column sizes, the shown
// tab, the current conversation and project), in a file of its own in the configuration folder,
// apart from the SDK's configuration. A missing or malformed file is a first start; a
// remembered conversation or project that no longer exists is dropped by the window.
#include <optional>
#include <string>
#include <vector>

#include "tovu_client_sdk/common/paths.hpp"

namespace tovu::app {

inline constexpr const char* kWindowStateFile = "workspace_window.json";

struct WindowState {
    std::string geometry;              // the toolkit's saved geometry, base64
    std::vector<int> column_sizes;     // left, middle, right
    int tab = 0;
    std::string conversation;          // "" for none
    std::string project;               // "" for none

    static fs::path file_in(const fs::path& config_dir) { return config_dir / kWindowStateFile; }
    // Reads what a parseable file holds; members of the wrong type keep their defaults.
    static WindowState load(const fs::path& config_dir);
    // Throws FileError when the file cannot be written.
    void save(const fs::path& config_dir) const;
    // The factory reset forgets it.
    static void forget(const fs::path& config_dir);
};

}  // namespace tovu::app
