#include "orvix_module/project_scan.hpp"

#include "orvix_module/folder_reader.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <unordered_set>

#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/platform.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/protected_paths.hpp"

namespace tovu {
namespace {

constexpr char kSeparator = kWindows ? '\\' : '/';
// Files of the configuration folder looked at when a project file with several names turns up.
constexpr std::size_t kMaxConfigFiles = 4000;

template <std::size_t N>
bool contains(const std::string_view (&set)[N], std::string_view value) {
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// Names on POSIX are bytes; JSON texts must be UTF-8.
std::string json_text(std::string text) {
    if (is_valid_utf8(text)) return text;
    return replace_invalid_utf8(text);
}

// Rounds half to even, as the decimal forms the scan's consumers compare against expect.
double round_to(double scaled_value, double scale) { return std::nearbyint(scaled_value) / scale; }

using detail::FileMetadata;
using detail::FolderEntry;
using detail::OpenFolder;

std::string relative_child(const std::string& parent, const std::string& name) {
    if (parent.empty()) return name;
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    out.append(parent).append(1, kSeparator).append(name);
    return out;
}

bool is_skipped_dir(const std::string& name) { return contains(SKIP_DIRS, name); }

// The configuration folder's path relative to the scanned folder: "" when the scan starts inside
// it, nullopt when it lies elsewhere.
std::optional<std::string> config_folder_within(const fs::path& root) {
    fs::path config = canonical_or_absolute(default_config_dir());
    fs::path start = canonical_or_absolute(root);
    if (is_within_canonical(config, start)) return std::string();
    if (!is_within_canonical(start, config)) return std::nullopt;
    return path_text(config.lexically_relative(start));
}

bool inside_folder(const std::string& relative, const std::optional<std::string>& folder) {
    if (!folder) return false;
    if (folder->empty() || relative == *folder) return true;
    return relative.size() > folder->size() && relative.compare(0, folder->size(), *folder) == 0 &&
           relative[folder->size()] == kSeparator;
}

// The member of the walk's map that collects a class's files, or nullptr for text and other.
const char* class_list(const std::string& type) {
    if (type == "binary") return "binary_files";
    if (type == "image") return "images";
    if (type == "audio") return "audio_files";
    if (type == "video") return "video_files";
    if (type == "font") return "fonts";
    return nullptr;
}

// The members of a JSON object, for appending without a lookup.
std::vector<Json::object_t::value_type>& members(Json& object) {
    return static_cast<std::vector<Json::object_t::value_type>&>(object.get_ref<Json::object_t&>());
}

// Adds members to a map of many members. Looking a key up in an ordered map is linear, so a map
// of tens of thousands of files filled by key would cost quadratic time. The walk's keys are
// unique unless an undecodable name reads like another one; from the first such name on, keys
// are checked.
class MapAppender {
public:
    explicit MapAppender(Json& map) : map_(map) {}
    void add(std::string key, std::string value, bool lossy) {
        if (lossy && !checked_) {
            checked_ = true;
            for (const auto& member : members(map_)) keys_.insert(member.first);
        }
        if (checked_ && !keys_.insert(key).second) {
            map_[key] = std::move(value);
            return;
        }
        members(map_).emplace_back(std::move(key), std::move(value));
    }

private:
    Json& map_;
    bool checked_ = false;
    std::unordered_set<std::string> keys_;
};

Json file_entry(std::string relative, std::string name, std::string extension, std::string type,
                const FileMetadata& meta) {
    Json record(Json::value_t::object);
    auto& m = members(record);
    m.reserve(7);
    m.emplace_back("path", std::move(relative));
    m.emplace_back("name", std::move(name));
    m.emplace_back("extension", std::move(extension));
    m.emplace_back("type", std::move(type));
    m.emplace_back("size_bytes", meta.size);
    m.emplace_back("size_kb", round_to(static_cast<double>(meta.size) * 100.0 / 1024.0, 100.0));
    m.emplace_back("modified", format_timestamp(meta.modified, true));
    return record;
}

Json empty_files_info() {
    return Json{{"project_files", Json::array()}, {"project_tree", Json::array()},
                {"file_contents", Json::object()}, {"file_previews", Json::object()},
                {"binary_files", Json::array()},  {"images", Json::array()},
                {"audio_files", Json::array()},   {"video_files", Json::array()},
                {"fonts", Json::array()},         {"total_files", 0},
                {"total_size_bytes", 0}};
}

}  // namespace

std::string file_extension(std::string_view name) {
    std::size_t start = name.find_first_not_of('.');
    if (start == std::string_view::npos) return "";
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < start) return "";
    return ascii_lower(name.substr(dot));
}

std::string _classify_file_extension(std::string_view extension) {
    if (contains(IMAGE_EXTENSIONS, extension)) return "image";
    if (contains(AUDIO_EXTENSIONS, extension)) return "audio";
    if (contains(VIDEO_EXTENSIONS, extension)) return "video";
    if (contains(FONT_EXTENSIONS, extension)) return "font";
    if (contains(BINARY_EXTENSIONS, extension)) return "binary";
    if (contains(TEXT_EXTENSIONS, extension)) return "text";
    return "other";
}

std::string _safe_read_text(const fs::path& path, std::size_t max_chars) {
    try {
        return detail::read_text_prefix(path, max_chars);
    } catch (const std::exception&) {
        return "";
    }
}

bool _holds_secrets(std::string_view file_name) {
    const std::string name = ascii_lower(file_name);
    auto ends_with = [&](std::string_view suffix) { return name.size() >= suffix.size() && name.ends_with(suffix); };
    for (std::string_view suffix : {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore", ".ppk", ".kdbx"}) {
        if (ends_with(suffix)) return true;
    }
    if (name.starts_with(".env")) return true;
    if (name.starts_with("id_") && !ends_with(".pub")) return true;
    for (std::string_view known : {".netrc", ".npmrc", ".pypirc", ".pgpass", ".git-credentials", ".htpasswd", "session.token"}) {
        if (name == known) return true;
    }
    // Data files named for what they hold (credentials.json, client_secret.json, token.yaml);
    // source files such as token_budget.cpp are read as before.
    std::string extension = file_extension(name);
    static constexpr std::array<std::string_view, 9> kDataExtensions = {".json", ".yaml", ".yml", ".toml", ".ini",
                                                                        ".cfg", ".xml", ".txt", ""};
    if (std::find(kDataExtensions.begin(), kDataExtensions.end(), extension) == kDataExtensions.end()) return false;
    for (std::string_view word : {"credential", "secret", "token", "password", "passwd", "apikey", "api_key",
                                  "service-account", "service_account", "private_key", "private-key"}) {
        if (name.find(word) != std::string::npos) return true;
    }
    return false;
}

Json _collect_files_info(const fs::path& root, const ScanOptions& options) {
    Json info = empty_files_info();
    // The client's own folder (tokens, the database) may lie below the scanned one; its files are
    // listed like any other and never read.
    const std::optional<std::string> config_folder = config_folder_within(root);
    // A link may lead out of the project (a dotfile repository's links into the home folder) or
    // into the configuration folder: such a file is listed, never read.
    const fs::path real_root = canonical_or_absolute(root);
    const fs::path real_config = canonical_or_absolute(default_config_dir());
    auto readable_through_link = [&](const fs::path& link) {
        fs::path target = canonical_or_absolute(link);
        return is_within_canonical(real_root, target) && !is_within_canonical(real_config, target);
    };
    // The execution policy's credential locations (a project's .env, keys and certificates, the
    // home folder's credential stores when a scan reaches them) are held back from tools, and
    // from the scan's previews and contents too.
    const PathGuard guard({default_config_dir()}, PolicyManager().settings().protected_paths);
    auto guarded = [&](const fs::path& file, const std::string& name, bool is_link, bool folder_concerned) {
        if (!is_link && !folder_concerned && !guard.matches_name(name)) return false;
        return guard.judge(fs::absolute(file), PathAccess::read).risk != PathRisk::none;
    };
    // A hard link is another name of the same file: the configuration folder's files (the vault
    // aside) are never read under a name in the project either. Gathered at the first file with
    // more than one name.
    std::optional<std::set<std::pair<std::uint64_t, std::uint64_t>>> config_files;
    auto is_config_file = [&](const FileMetadata& meta) {
        if (!config_files) {
            config_files.emplace();
            std::error_code ec;
            fs::recursive_directory_iterator it(real_config, fs::directory_options::skip_permission_denied, ec), end;
            for (std::size_t seen = 0; !ec && it != end && seen < kMaxConfigFiles; it.increment(ec), ++seen) {
                std::error_code e;
                if (it->is_directory(e) && it.depth() == 0 && it->path().filename() == "vault") it.disable_recursion_pending();
                if (!it->is_regular_file(e)) continue;
                if (auto id = detail::file_identity(it->path())) config_files->insert(*id);
            }
        }
        return config_files->count({meta.device, meta.inode}) > 0;
    };
    // References into `info` stay valid: its members all exist already, so none is added.
    Json& files = info["project_files"];
    Json& tree = info["project_tree"];
    MapAppender contents(info["file_contents"]);
    MapAppender previews(info["file_previews"]);
    std::int64_t total_files = 0;
    std::uint64_t total_size = 0;
    std::size_t budget = CONTENTS_BUDGET_CHARS;
    constexpr std::int64_t kMaxKb = std::numeric_limits<std::int64_t>::max() / 1024;
    const std::int64_t size_limit = options.max_file_size_kb > kMaxKb ? std::numeric_limits<std::int64_t>::max()
                                                                       : options.max_file_size_kb * 1024;
    const auto file_limit = options.max_files;
    auto limit_reached = [&] { return static_cast<std::int64_t>(files.size()) >= file_limit; };

    struct Pending {
        fs::path path;
        std::string relative;
        std::int64_t depth;
        bool lossy;  // the relative path has an undecodable name in it
    };
    // Depth first, each folder before its subfolders, subfolders in listing order.
    std::vector<Pending> stack{{root, "", 0, false}};
    std::vector<FolderEntry> entries;
    std::vector<Pending> subfolders;
    while (!stack.empty()) {
        Pending folder = std::move(stack.back());
        stack.pop_back();
        if (folder.depth > options.max_depth) continue;  // deeper folders contribute nothing either
        OpenFolder open(folder.path);
        if (!open.list(entries)) continue;
        tree.push_back(Json{{"path", folder.relative}, {"depth", folder.depth}, {"type", "directory"}});
        const bool folder_concerned = guard.concerns_folder(canonical_or_absolute(folder.path));

        subfolders.clear();
        for (const FolderEntry& entry : entries) {
            if (entry.is_link_to_dir) continue;  // listed as a folder, never entered
            bool lossy = folder.lossy || !is_valid_utf8(entry.name);
            std::string name = json_text(entry.name);
            if (entry.is_dir) {
                if (!is_skipped_dir(name)) {
                    subfolders.push_back(
                        {open.child(entry.name), relative_child(folder.relative, name), folder.depth + 1, lossy});
                }
                continue;
            }
            if (limit_reached()) continue;
            std::string extension = file_extension(name);
            std::string type = _classify_file_extension(extension);
            const bool is_text = type == "text" && !_holds_secrets(name) && !inside_folder(folder.relative, config_folder) &&
                                 (!entry.is_link || readable_through_link(open.child(entry.name))) &&
                                 !guarded(open.child(entry.name), name, entry.is_link, folder_concerned);
            detail::ListedFile file(open, entry, is_text);
            if (!file.found()) continue;
            const FileMetadata& meta = file.metadata();

            std::string relative = relative_child(folder.relative, name);
            const char* list = class_list(type);
            Json record = file_entry(is_text ? relative : std::move(relative), std::move(name), std::move(extension),
                                     std::move(type), meta);
            ++total_files;
            total_size += meta.size;
            if (list) info[list].push_back(record);
            files.push_back(std::move(record));

            if (!is_text || !meta.regular) continue;
            if (meta.links > 1 && is_config_file(meta)) continue;
            // One read serves both the preview and the contents: both are prefixes of the same text.
            bool wants_contents = size_limit >= 0 && meta.size <= static_cast<std::uint64_t>(size_limit) && budget > 0;
            std::size_t contents_chars = wants_contents ? std::min(CONTENTS_MAX_CHARS, budget) : 0;
            std::string text = file.read_text(std::max(PREVIEW_CHARS, contents_chars));
            if (text.empty()) continue;
            if (wants_contents) {
                std::string preview = utf8_prefix(text, PREVIEW_CHARS);
                std::string body = contents_chars >= PREVIEW_CHARS ? std::move(text) : utf8_prefix(text, contents_chars);
                budget -= std::min(budget, utf8_length(body));
                previews.add(relative, std::move(preview), lossy);
                contents.add(std::move(relative), std::move(body), lossy);
            } else {
                previews.add(std::move(relative), std::move(text), lossy);
            }
        }
        if (limit_reached()) break;
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
    }
    info["total_files"] = total_files;
    info["total_size_bytes"] = total_size;
    return info;
}

std::string _detect_project_type(const fs::path& root) {
    std::vector<FolderEntry> entries;
    if (!detail::list_folder(root, entries)) return "unknown";
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const FolderEntry& entry : entries) names.push_back(ascii_lower(entry.name));
    auto any = [&](auto&& test) { return std::any_of(names.begin(), names.end(), test); };
    auto has = [&](std::string_view name) { return any([&](const std::string& n) { return n == name; }); };
    auto any_suffix = [&](std::initializer_list<std::string_view> suffixes) {
        return any([&](const std::string& n) {
            return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return n.ends_with(s); });
        });
    };

    if (any_suffix({".uproject"})) return "unreal_engine";
    if (any_suffix({".sln", ".csproj"})) return "dotnet";
    if (has("package.json")) return "nodejs";
    if (has("requirements.txt") || has("pyproject.toml") || has("setup.py")) return "python";
    if (has("go.mod")) return "golang";
    if (has("cargo.toml")) return "rust";
    if (any_suffix({".cpp", ".c", ".h", ".hpp"})) return "cpp";
    if (!names.empty() && std::all_of(names.begin(), names.end(), [](const std::string& n) {
            return contains(IMAGE_EXTENSIONS, file_extension(n));
        })) {
        return "assets_only";
    }
    return "unknown";
}

Json _get_git_info(const std::string& project_path) {
    std::error_code ec;
    if (!fs::is_directory(path_from_text(project_path) / ".git", ec)) return nullptr;
    Json info{{"exists", true}};
    struct Command {
        std::vector<std::string> args;
        const char* member;
    };
    const Command commands[] = {
        {{"branch", "--show-current"}, "current_branch"},
        {{"status", "--porcelain"}, "has_changes"},
        {{"log", "--oneline", "-n", "5"}, "recent_commits"},
    };
    for (const Command& command : commands) {
        // A scanned folder is outside input: its own git settings must not make git run a
        // program of the folder's choosing (core.fsmonitor is run by "status").
        std::vector<std::string> argv{"git", "-C", project_path, "-c", "core.fsmonitor=false"};
        argv.insert(argv.end(), command.args.begin(), command.args.end());
        ProcessResult run = run_process(argv, {.timeout_seconds = GIT_TIMEOUT_SECONDS, .hide_console = true});
        // A git that cannot be started or does not answer will not do better on the next command.
        if (!run.started || run.timed_out) break;
        if (run.exit_code != 0) continue;
        // Undecodable bytes (a commit message in another encoding) are shown as U+FFFD.
        std::string output = json_text(std::move(run.out));
        std::string member = command.member;
        if (member == "current_branch") {
            info[member] = trim(output);
        } else if (member == "has_changes") {
            info[member] = !trim(output).empty();
        } else {
            Json lines = Json::array();
            std::string_view rest = output;
            while (!rest.empty()) {
                std::size_t end = rest.find('\n');
                std::string_view line = rest.substr(0, end);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (!trim(line).empty()) lines.push_back(std::string(line));
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 1);
            }
            info[member] = std::move(lines);
        }
    }
    return info;
}

Json collect_project_context(const std::string& project_path, const ScanOptions& options) {
    std::size_t cut = project_path.find_last_of(kWindows ? "/\\" : "/");
    std::string name = cut == std::string::npos ? project_path : project_path.substr(cut + 1);
    Json context{{"project_path", json_text(project_path)},
                 {"project_name", json_text(name)},
                 {"project_type", "unknown"}};
    Json files = empty_files_info();
    for (auto it = files.begin(); it != files.end(); ++it) context[it.key()] = it.value();
    context["git_info"] = nullptr;
    context["scan_time"] = now_local_timestamp();
    context["scan_limits"] = Json{{"max_files", options.max_files},
                                  {"max_file_size_kb", options.max_file_size_kb},
                                  {"max_depth", options.max_depth}};

    fs::path root = path_from_text(project_path);
    std::error_code ec;
    if (project_path.empty() || !fs::is_directory(root, ec)) {
        context["error"] = "Directory not found: " + json_text(project_path);
        return context;
    }
    try {
        context["project_type"] = _detect_project_type(root);
    } catch (const std::exception&) {
        // Listing failures already give "unknown"; anything else leaves the default too.
    }
    try {
        Json walked = _collect_files_info(root, options);
        for (auto it = walked.begin(); it != walked.end(); ++it) context[it.key()] = std::move(it.value());
    } catch (const std::exception& e) {
        context["error"] = std::string("collect_files_info failed: ") + json_text(e.what());
    }
    try {
        context["git_info"] = _get_git_info(project_path);
    } catch (const std::exception&) {
        // Whatever git left behind is dropped with it; the scan itself stands.
    }
    return context;
}

std::vector<std::string> get_project_directory_contents(const std::string& project_path,
                                                        const DirectoryContentsOptions& options) {
    std::vector<std::string> lines;
    fs::path root = path_from_text(project_path);
    std::error_code ec;
    if (project_path.empty() || !fs::is_directory(root, ec)) return lines;

    struct Named {
        std::string name;  // as listed, for sorting by code point (UTF-8 byte order is code point order)
        fs::path path;
        bool folder = false;     // shown with "/"
        bool enterable = false;  // a real folder, not a link to one
    };
    auto sorted = [](const fs::path& folder, std::vector<Named>& out) {
        std::vector<FolderEntry> entries;
        out.clear();
        OpenFolder open(folder);
        if (!open.list(entries)) return false;
        for (FolderEntry& e : entries) {
            fs::path path = open.child(e.name);
            out.push_back({std::move(e.name), std::move(path), e.is_dir || e.is_link_to_dir, e.is_dir});
        }
        std::sort(out.begin(), out.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
        return true;
    };
    auto line_for = [](const Named& n, std::string_view indent) {
        return std::string(indent) + json_text(n.name) + (n.folder ? "/" : "");
    };

    std::vector<Named> top;
    if (!sorted(root, top)) return {"(нет доступа к папке)"};
    const std::size_t max_top = static_cast<std::size_t>(std::max<std::int64_t>(options.max_entries, 0));
    std::vector<Named> second, third;
    for (std::size_t i = 0; i < top.size() && i < max_top; ++i) {
        const Named& entry = top[i];
        lines.push_back(line_for(entry, ""));
        if (!entry.folder || options.depth <= 1 || !entry.enterable) continue;
        if (!sorted(entry.path, second)) {
            lines.push_back(json_text(entry.name) + " (нет доступа)");
            continue;
        }
        for (std::size_t j = 0; j < second.size() && j < 80; ++j) {
            lines.push_back(line_for(second[j], "  "));
            if (!second[j].folder || options.depth <= 2 || !second[j].enterable) continue;
            if (!sorted(second[j].path, third)) continue;
            for (std::size_t k = 0; k < third.size() && k < 25; ++k) lines.push_back(line_for(third[k], "    "));
        }
    }
    return lines;
}

}  // namespace tovu
