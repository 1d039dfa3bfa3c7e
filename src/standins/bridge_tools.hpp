#pragma once
// The tools that the bridge stand-in really runs, confined to one root folder: every path is
// resolved (links and ".." included) before use and refused when it lies outside the root.
//
// Parameters: the target path is the first non-empty of "file_path", "path", "directory_path",
// "file", "target_file", "target", "image", "image_path" and "url", relative to the root or
// absolute; a list gives several, a file: address its path.
//   read_file         path (a list: the list of texts); "max_chars" (default 200000)
//   analyze_image     path: its size and its text as far as it reads
//   browser_get_text  url (file: addresses only: the stand-in reaches no network); "max_chars"
//   list_directory    path (default the root)
//   search_in_files   "pattern" (plain text, required); path (default the root);
//                     "max_results" (default 100, at most 1000)
//   write_file        path; "content" (text); "overwrite" (an existing file is replaced only when set)
//   replace_in_file   path; "old_text" (not empty; every occurrence); "new_text"
//   create_directory  path (with missing parents)
// Replies: {"success": true, "tool", "result"} or {"success": false, "tool", "error"}.
#include <filesystem>
#include <string>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu::standin {

namespace fs = std::filesystem;

class BridgeTools {
public:
    explicit BridgeTools(const fs::path& root);

    const fs::path& root() const { return root_; }

    // Runs the tool; every failure, an unknown tool included, is a reply with "success" false.
    Json run(const std::string& tool, const Json& parameters) const;

    // The "tools" list of GET /tools.
    static Json catalogue();

private:
    fs::path root_;  // canonical
};

}  // namespace tovu::standin
