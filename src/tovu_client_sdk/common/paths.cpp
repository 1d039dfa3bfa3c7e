/*
 * Brings path texts into one normal form, tests whether one path lies inside another, and picks
 * the configuration folder. The text functions work on characters alone, while
 * canonical_or_absolute() asks the file system, and is_within() applies it to both sides before
 * comparing components. The folder choice reads an override guarded by a mutex first, then
 * environment variables, and falls back to the current folder.
 */
#include "tovu_client_sdk/common/paths.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "tovu_client_sdk/common/env.hpp"
#include "tovu_client_sdk/common/platform.hpp"
#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

// The cast matters: isalpha is undefined for the negative values a plain char can hold in UTF-8
// text.
bool is_drive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

std::string normalise(std::string_view path, bool windows) {
    const char sep = windows ? '\\' : '/';
    auto is_sep = [&](char c) { return c == '/' || (windows && c == '\\'); };

    const bool drive = windows && is_drive(path);
    const std::string prefix(drive ? path.substr(0, 2) : std::string_view());
    const std::string_view rest = drive ? path.substr(2) : path;
    size_t leading = 0;
    while (leading < rest.size() && is_sep(rest[leading])) ++leading;
    std::string lead;
    // Exactly two leading separators stay two, but after a drive, or when there are three or more,
    // they become one.
    if (leading == 2 && prefix.empty()) {
        lead = std::string(2, sep);
    } else if (leading > 0) {
        lead = std::string(1, sep);
    }

    std::string body;
    size_t i = leading;
    while (i < rest.size()) {
        size_t j = i;
        while (j < rest.size() && !is_sep(rest[j])) ++j;
        std::string_view part = rest.substr(i, j - i);
        if (!part.empty() && part != ".") {
            if (!body.empty()) body += sep;
            body.append(part);
        }
        i = j;
        while (i < rest.size() && is_sep(rest[i])) ++i;
    }
    std::string result = prefix + lead + body;
    // Reached when each component was "." and there was no drive or leading separator, as for
    // "./".
    if (result.empty()) return ".";
    return result;
}

}  // namespace

std::string normal_path_windows(std::string_view path) { return normalise(path, true); }

std::string normal_path_posix(std::string_view path) { return normalise(path, false); }

std::string normal_path(std::string_view path) { return normalise(path, kWindows); }

std::string last_component(std::string_view normal) {
    // The colon counts as a cut on Windows, so C:note gives note. When the separator is the last
    // character, substr starts at the end and gives an empty text.
    size_t cut = normal.find_last_of(kWindows ? "\\/:" : "/");
    if (cut == std::string_view::npos) return std::string(normal);
    return std::string(normal.substr(cut + 1));
}

// Compares text alone: links are not resolved, and a relative path does not equal its absolute
// form.
bool same_folder_text(std::string_view a, std::string_view b) {
    std::string na = normal_path(a);
    std::string nb = normal_path(b);
    if constexpr (kWindows) return ascii_lower(na) == ascii_lower(nb);
    return na == nb;
}

// Goes through u8string because on Windows the narrow string() would use the system code page. The
// characters are copied one by one, since the char8_t string does not convert to std::string.
std::string path_text(const fs::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_from_text(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

fs::path canonical_or_absolute(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical leaves a relative path whose first component does not exist relative, and
    // the empty path empty (which would then contain every path); make it absolute first.
    fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, ec);
    if (ec) absolute = path;
    fs::path result = fs::weakly_canonical(absolute, ec);
    // When resolving fails, the path is tidied as text alone, so links in it stay unresolved.
    if (ec) result = absolute.lexically_normal();
    return result;
}

bool is_within(const fs::path& root, const fs::path& candidate) {
    return is_within_canonical(canonical_or_absolute(root), canonical_or_absolute(candidate));
}

bool is_within_canonical(const fs::path& root, const fs::path& candidate) {
    auto ri = root.begin();
    auto ci = candidate.begin();
    for (;;) {
        // A trailing separator yields an empty last element, on either side.
        while (ri != root.end() && ri->empty()) ++ri;
        while (ci != candidate.end() && ci->empty()) ++ci;
        // This test comes before the candidate's: for equal paths both end together and the answer
        // is true. With root /a/b, /a/b/c runs out of root first and is inside, /a runs out of
        // candidate first and is not, and /a/bc fails at b against bc.
        if (ri == root.end()) return true;
        if (ci == candidate.end()) return false;
        if constexpr (kWindows) {
            if (ascii_lower(path_text(*ri)) != ascii_lower(path_text(*ci))) return false;
        } else if (*ri != *ci) {
            return false;
        }
        ++ri;
        ++ci;
    }
}

namespace {

std::mutex g_override_mutex;
std::optional<fs::path> g_override;

std::optional<fs::path> env_path(const char* name) {
    auto value = get_env(name);
    if (!value || value->empty()) return std::nullopt;
    return path_from_text(*value);
}

}  // namespace

void set_config_dir_override(std::optional<fs::path> folder) {
    std::lock_guard lock(g_override_mutex);
    g_override = std::move(folder);
}

fs::path current_folder_profile() {
    std::error_code ec;
    // If the current folder can't be read, current_path(ec) gives an empty path and the result is
    // the relative TOVU.
    return fs::current_path(ec) / "TOVU";
}

fs::path default_config_dir() {
    {
        // The lock covers just the copy of the override; the block ends before the environment is
        // read.
        std::lock_guard lock(g_override_mutex);
        if (g_override && !g_override->empty()) return *g_override;
    }
    if (auto named = env_path("TOVU_CONFIG_DIR")) return *named;
    // Looked up on every platform, so a set APPDATA goes before the XDG and home folders on Unix
    // too.
    if (auto appdata = env_path("APPDATA")) return *appdata / "TOVU";
    if constexpr (!kWindows) {
        // A relative XDG_DATA_HOME is invalid and ignored, so that the folder never depends on
        // where the program was started.
        if (auto data_home = env_path("XDG_DATA_HOME"); data_home && data_home->is_absolute()) return *data_home / "TOVU";
        if (auto home = env_path("HOME"); home && home->is_absolute()) return *home / ".local" / "share" / "TOVU";
    }
    return current_folder_profile();
}

}  // namespace tovu
