#pragma once
// Path forms and containment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovu {

namespace fs = std::filesystem;

// The Windows normal form, as a pure function so that it is tested on every platform:
// "/" and "\" both separate and "\" is written; runs of separators become one, except exactly two
// leading ones (a network path); "." components are dropped, ".." components stay; a trailing
// separator is dropped except after a drive root ("C:\"); letter case and blanks are kept; an
// empty path becomes ".".
std::string normal_path_windows(std::string_view path);

// The same rule with "/" as the only separator and no drive letters.
std::string normal_path_posix(std::string_view path);

// The platform's normal form: one of the two above.
std::string normal_path(std::string_view path);

// The last component of a path in the platform's normal form ("" for a root such as "C:\" or "/").
std::string last_component(std::string_view normal);

// Two folder texts name the same folder: equal in the normal form (letter case ignored on Windows).
bool same_folder_text(std::string_view a, std::string_view b);

// A path's text (UTF-8).
std::string path_text(const fs::path& path);

// The path for a UTF-8 text.
fs::path path_from_text(std::string_view text);

// Absolute, with every existing link resolved and "." and ".." removed; never throws.
fs::path canonical_or_absolute(const fs::path& path);

// True when `candidate` is `root` or lies below it, compared by whole components after both
// have been made canonical (so "/a/bc" is not inside "/a/b", and links are resolved first).
bool is_within(const fs::path& root, const fs::path& candidate);
// The same comparison for paths already in canonical_or_absolute form (no file system access).
bool is_within_canonical(const fs::path& root, const fs::path& candidate);

// The configuration folder of every component that is not handed one, chosen in this order:
// the folder named for this run (set_config_dir_override: `--config-dir`), the folder named by
// TOVU_CONFIG_DIR, "TOVU" in APPDATA, and then, on Linux and other Unix systems, "TOVU" in
// $XDG_DATA_HOME (an absolute path only, as the XDG rules say) or in ~/.local/share; on Windows
// without APPDATA, "TOVU" in the current folder. Empty values count as unset. Read at every call.
fs::path default_config_dir();

// Names the configuration folder itself for the rest of the run (nullopt: none); any thread.
void set_config_dir_override(std::optional<fs::path> folder);

// "TOVU" in the current folder: where earlier releases kept everything when APPDATA was unset.
fs::path current_folder_profile();

}  // namespace tovu
