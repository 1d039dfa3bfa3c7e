#include "tovu_client_sdk/vault/cleanup.hpp"

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "tovu_client_sdk/common/code_points.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/database_copy.hpp"
#include "tovu_client_sdk/store/search_records.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/sync/sync_engine.hpp"
#include "tovu_client_sdk/vault/vault_files.hpp"

namespace tovu {
namespace {

// Letters and digits of every script, classified by the UTF-8 locale's character tables whatever
// locale the process runs in.
bool is_letter_or_digit(std::uint32_t cp) {
    if (cp < 0x80) return std::isalnum(static_cast<unsigned char>(cp)) != 0;
    if (cp == kInvalidCodePoint) return false;
    static const locale_t utf8 = [] {
        locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return made ? made : ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    }();
    const auto wide = static_cast<wint_t>(cp);
    return utf8 ? ::iswalnum_l(wide, utf8) != 0 : std::iswalnum(wide) != 0;
}

bool is_slug_edge(char c) { return c == '.' || c == '_'; }

}  // namespace

namespace detail {

std::string entity_slug(std::string_view entity_id) {
    std::string slug;
    for (std::size_t i = 0; i < entity_id.size();) {
        std::size_t length = 1;
        const std::uint32_t cp = decode_code_point(entity_id, i, length);
        if (cp == '-' || cp == '_' || cp == '.' || is_letter_or_digit(cp)) {
            slug.append(entity_id.substr(i, length));
        } else {
            slug += '_';
        }
        i += length;
    }
    std::size_t first = 0;
    std::size_t last = slug.size();
    while (first < last && is_slug_edge(slug[first])) ++first;
    while (last > first && is_slug_edge(slug[last - 1])) --last;
    slug = utf8_prefix(std::string_view(slug).substr(first, last - first), 80);
    if (!slug.empty()) return slug;
    std::string hex;
    for (char c : uuid5_url(entity_id)) {
        if (c != '-') hex += c;
    }
    return hex.substr(0, 16);
}

std::string backup_folder_name(const std::string& scope, const std::optional<std::string>& entity_id,
                               std::chrono::system_clock::time_point when) {
    std::string name = scope + "_";
    if (entity_id && !entity_id->empty()) name += entity_slug(*entity_id) + "_";
    return name + compact_utc_stamp(when);
}

}  // namespace detail

VaultCleanupManager::VaultCleanupManager(VaultCleanupOptions options)
    : store_(std::move(options.store)),
      sync_engine_(std::move(options.sync_engine)),
      user_id_(std::move(options.user_id)) {
    if (!store_) throw Error("the cleanup manager needs a store");
    device_id_ = store_->get_or_create_device_id();
    module_id_ = store_->current_module_id();
    product_dir_ = default_config_dir();
    backup_root_ = product_dir_ / "backup";
    global_vault_ = product_dir_ / "vault" / "global";
    if (!detail::make_private_dir(backup_root_)) restrict_to_owner(backup_root_);
}

fs::path VaultCleanupManager::_create_backup_dir(const std::string& scope, const std::optional<std::string>& entity_id) {
    // Two backups in one second, or two entities whose slugs agree, must not share a folder: the
    // second would mix its files into the first and replace its manifest.
    const std::string name = detail::backup_folder_name(scope, entity_id, Clock::now());
    for (int n = 1;; ++n) {
        const fs::path dir = backup_root_ / path_from_text(n == 1 ? name : name + "_" + std::to_string(n));
        if (detail::make_private_dir(dir)) return dir;
    }
}

void VaultCleanupManager::_write_manifest(const fs::path& backup_dir, const std::string& scope,
                                          const std::optional<std::string>& entity_id) {
    // Written last, once everything it lists is on the disk: a folder with a manifest is a whole
    // backup, and the file list lets a restore check that it still is one.
    Json files = Json::array();
    for (const auto& [path, size] : detail::files_with_sizes(backup_dir)) {
        if (path != "manifest.json") files.push_back(Json{{"path", path}, {"size", size}});
    }
    detail::flush_file_system(backup_dir);
    write_json_file(backup_dir / "manifest.json",
                    Json{{"backup_id", uuid4()},
                         {"scope", scope},
                         {"entity_id", entity_id ? Json(*entity_id) : Json(nullptr)},
                         {"created_at", now_timestamp()},
                         {"created_device_id", device_id_},
                         {"created_module_id", module_id_},
                         {"files", std::move(files)}},
                    {.owner_only = true});
    detail::flush_file_system(backup_dir);
}

fs::path VaultCleanupManager::make_backup(const std::string& scope, const std::optional<std::string>& entity_id,
                                          const std::function<void(const fs::path&)>& fill) {
    const fs::path dir = _create_backup_dir(scope, entity_id);
    try {
        fill(dir);
        _write_manifest(dir, scope, entity_id);
    } catch (...) {
        // Without its manifest the folder is no backup; what fits of it is not worth keeping.
        detail::remove_tree_best_effort(dir);
        throw;
    }
    return dir;
}

std::string VaultCleanupManager::backup_global_vault(const CancelHandle& cancel) {
    const fs::path dir = make_backup("global_vault", std::nullopt, [&](const fs::path& into) {
        std::error_code ec;
        if (fs::is_directory(global_vault_, ec)) detail::copy_tree_merge(global_vault_, into / "vault_global", cancel);
        if (cancel) cancel->throw_if_cancelled();
        const fs::path db = store_->db_path();
        if (fs::is_regular_file(db, ec)) {
            // Through SQLite, so that a copy taken while another process writes is consistent.
            backup_database_to(db, into / "tovu_shared.db");
            const auto when = fs::last_write_time(db, ec);
            if (!ec) fs::last_write_time(into / "tovu_shared.db", when, ec);
        }
    });
    return path_text(dir);
}

bool VaultCleanupManager::cleanup_hot_cache(const std::string& vault_root) {
    const fs::path wiki = path_from_text(vault_root) / "wiki";
    detail::make_dirs(wiki);
    replace_file(wiki / "hot.md", "---\nupdated: " + now_timestamp() + "\n---\n\n# Hot Cache\n\n*Cache cleared*\n");
    return true;
}

Json VaultCleanupManager::delete_project(const std::string& project_root, const std::string& scope,
                                         const std::string& delete_scope, bool announce_backup_path) {
    const fs::path dot_tovu = path_from_text(project_root) / ".tovu";
    const fs::path vault = dot_tovu / "vault";
    std::error_code ec;
    const bool has_vault = fs::is_directory(vault, ec);
    // The backup reads through links; the removal never follows one out of the project: a .tovu
    // that is a link goes as a link (its target, and the vault in it, stay), and so does a vault
    // folder or any entry in it that is a link.
    const fs::path dir = make_backup(scope, project_root, [&](const fs::path& into) {
        if (has_vault) detail::copy_tree_merge(vault, into / "vault_project");
    });
    // Resolved while the folder is there: the registration names the vault by its resolved path.
    SearchRecords search(store_);
    const auto vault_id = search.vault_id_of(path_text(canonical_or_absolute(vault)));
    if (has_vault) detail::remove_tree(fs::is_symlink(fs::symlink_status(dot_tovu, ec)) ? dot_tovu : vault);
    // The removed notes leave the search too (the backup keeps them).
    if (vault_id) search.drop_vault(*vault_id);
    const std::string backup_path = path_text(dir);
    if (sync_engine_) {
        Json payload = {{"delete_scope", delete_scope}, {"project_root_path", project_root}};
        if (announce_backup_path) payload["backup_path"] = backup_path;
        sync_engine_->create_sync_event({.entity_type = "project",
                                         .entity_id = project_root,
                                         .operation = "delete",
                                         .payload = std::move(payload),
                                         .version = 1});
    }
    return Json{{"status", "ok"}, {"backup_path", backup_path}};
}

Json VaultCleanupManager::delete_local_project(const std::string& project_root) {
    return delete_project(project_root, "project_local_delete", "local_only", false);
}

Json VaultCleanupManager::delete_all_devices_project(const std::string& project_root) {
    return delete_project(project_root, "project_all_devices_delete", "all_devices", true);
}

Json VaultCleanupManager::factory_reset_local(const FactoryResetOptions& options) {
    auto step = [&options](const char* text) {
        if (options.step) options.step(text);
    };
    step("Backing up the database and the global vault...");
    const std::string backup_path = backup_global_vault(options.cancel);
    if (options.cancel && options.cancel->cancelled()) {
        // Stopped before anything was removed: the backup of what stays is not wanted.
        detail::remove_tree_best_effort(path_from_text(backup_path));
        options.cancel->throw_if_cancelled();
    }
    // From here on the reset is not stopped: half a removal would be worse than either side.
    step("Removing the database and the global vault...");
    // Another process may hold the database open; then the file stays and the reset goes on. This
    // process's idle connections go first, so that they hold no removed file open (and, on Windows,
    // keep no file from being removed).
    store_->close_idle_connections();
    std::error_code ec;
    fs::remove(store_->db_path(), ec);
    detail::remove_tree_best_effort(global_vault_);
    return Json{{"status", "ok"}, {"backup_path", backup_path}};
}

namespace {

Json refusal(const std::string& message) { return Json{{"status", "error"}, {"message", message}}; }

// Why the files that the manifest lists are not all there with their sizes, or nullopt when they
// are. A manifest written before manifests listed their files has nothing to check here.
std::optional<std::string> listed_files_problem(const fs::path& dir, const Json& manifest) {
    auto files = manifest.find("files");
    if (files == manifest.end()) return std::nullopt;
    if (!files->is_array()) return "the file list of " + path_text(dir / "manifest.json") + " is not a list";
    std::error_code ec;
    for (const Json& file : *files) {
        auto path = file.is_object() ? file.find("path") : file.end();
        auto size = file.is_object() ? file.find("size") : file.end();
        if (path == file.end() || !path->is_string() || size == file.end() || !size->is_number_unsigned()) {
            return "the file list of " + path_text(dir / "manifest.json") + " is unreadable";
        }
        const fs::path listed = dir / path_from_text(path->get<std::string>());
        if (!is_within(dir, listed) || !fs::is_regular_file(fs::symlink_status(listed, ec))) {
            return "the backup " + path_text(dir) + " is incomplete: " + path->get<std::string>() + " is missing";
        }
        const auto actual = fs::file_size(listed, ec);
        if (ec || actual != size->get<std::uintmax_t>()) {
            return "the backup " + path_text(dir) + " is incomplete: " + path->get<std::string>() + " has " +
                   std::to_string(actual) + " bytes instead of " + to_text(*size);
        }
    }
    return std::nullopt;
}

// Why the folder is not a whole backup of the global vault, or nullopt when it is one. An older
// manifest without a file list stands for whatever of its scope the folder holds. A backup that
// holds nothing restores nothing.
std::optional<std::string> incomplete_backup(const fs::path& dir, const Json& manifest) {
    if (auto problem = listed_files_problem(dir, manifest)) return problem;
    std::error_code ec;
    auto files = manifest.find("files");
    const bool holds_something = files != manifest.end()
                                     ? !files->empty()
                                     : fs::is_directory(dir / "vault_global", ec) ||
                                           fs::is_regular_file(dir / "tovu_shared.db", ec);
    if (!holds_something) return "the backup " + path_text(dir) + " holds nothing to restore";
    return std::nullopt;
}

std::string folder_time(const fs::path& dir) {
    std::error_code ec;
    const auto when = fs::last_write_time(dir, ec);
    if (ec) return "";
    return format_timestamp(std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(when)));
}

// One entry of the backup list: what the folder is and whether it is whole.
Json describe_backup(const fs::path& dir) {
    const std::string name = path_text(dir.filename());
    Json entry = {{"path", path_text(dir)}, {"scope", nullptr}, {"entity_id", nullptr}, {"created_at", nullptr},
                  {"complete", false}, {"problem", nullptr}};
    const fs::path manifest_path = dir / "manifest.json";
    if (!detail::entry_exists(manifest_path)) {
        entry["created_at"] = folder_time(dir);
        if (name.starts_with("before_v5.2_")) {
            // The previous release's files, copied by the first start of this release.
            entry["scope"] = "before_v5.2";
            entry["complete"] = true;
        } else {
            entry["problem"] = "manifest.json not found";
        }
        return entry;
    }
    Json manifest = try_parse_json(read_file_bytes(manifest_path));
    if (manifest.is_discarded() || !manifest.is_object()) {
        entry["problem"] = "manifest.json is not a JSON object";
        return entry;
    }
    for (const char* key : {"scope", "entity_id", "created_at"}) {
        if (manifest.contains(key)) entry[key] = manifest[key];
    }
    const auto problem = listed_files_problem(dir, manifest);
    entry["complete"] = !problem;
    if (problem) entry["problem"] = *problem;
    return entry;
}

// Files staged beside their destinations, removed again unless they were put in place.
class StagedFiles {
public:
    ~StagedFiles() {
        for (const auto& [staged, target] : files_) ::unlink(staged.c_str());
    }
    void add(const fs::path& from, const fs::path& to) { files_.emplace_back(detail::stage_copy(from, to), to); }
    void place_all() {
        for (auto it = files_.begin(); it != files_.end(); it = files_.erase(it)) detail::place_staged(it->first, it->second);
    }

private:
    std::vector<std::pair<fs::path, fs::path>> files_;
};

}  // namespace

Json VaultCleanupManager::restore_from_backup(const std::string& backup_dir) {
    const fs::path dir = path_from_text(backup_dir);
    const fs::path manifest_path = dir / "manifest.json";
    if (!detail::entry_exists(manifest_path)) return refusal("manifest.json not found");
    const Json manifest = parse_json(read_file_bytes(manifest_path));
    if (!manifest.is_object()) throw ParseError("manifest.json is not a JSON object: " + path_text(manifest_path));
    auto scope = manifest.find("scope");
    if (scope == manifest.end() || !scope->is_string() || scope->get<std::string>() != "global_vault") {
        const std::string shown = scope == manifest.end() ? "" : to_text(*scope);
        return refusal("unsupported scope: " + shown);
    }
    if (auto problem = incomplete_backup(dir, manifest)) return refusal(*problem);

    std::error_code ec;
    const fs::path db = store_->db_path();
    const bool has_db = fs::is_regular_file(dir / "tovu_shared.db", ec);
    // The backup's database is checked on a copy of its own, so that nothing (not even SQLite
    // recovering a journal) ever writes into the backup, and the copy is what goes in.
    detail::make_dirs(db.parent_path());
    const fs::path db_copy = temp_sibling(db);
    struct Remove {
        fs::path path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove_copy{db_copy};
    if (has_db) {
        detail::copy_file_with_times(dir / "tovu_shared.db", db_copy);
        const std::string integrity = database_integrity(db_copy);
        if (integrity != "ok") {
            return refusal("the database in the backup " + path_text(dir) + " is damaged: " + integrity);
        }
    }

    // Everything the restore replaces can itself be restored.
    const std::string before = backup_global_vault();

    // Every file of the vault is staged before anything is replaced, so that a disk that fills up
    // on the way leaves the vault as it was; the database goes in journaled, and only then do the
    // staged files take their places.
    StagedFiles staged;
    std::vector<std::pair<fs::path, fs::path>> links;
    const fs::path vault_backup = dir / "vault_global";
    if (fs::is_directory(vault_backup, ec)) {
        detail::make_dirs(global_vault_);
        std::error_code walk;
        fs::recursive_directory_iterator it(vault_backup, walk);
        for (const fs::recursive_directory_iterator end; !walk && it != end; it.increment(walk)) {
            const fs::path target = global_vault_ / it->path().lexically_relative(vault_backup);
            if (it->is_symlink(ec)) {
                links.emplace_back(it->path(), target);
            } else if (it->is_directory(ec)) {
                detail::make_dirs(target);
            } else {
                staged.add(it->path(), target);
            }
        }
        if (walk) throw FileError("cannot read folder " + path_text(vault_backup) + ": " + walk.message());
    }
    if (has_db) restore_database_from(db_copy, db);
    staged.place_all();
    for (const auto& [from, to] : links) detail::copy_link(from, to);
    return Json{{"status", "ok"}, {"backup_path", before}};
}

Json VaultCleanupManager::list_backups() const { return list_backups_in(backup_root_); }

Json VaultCleanupManager::list_backups_in(const fs::path& backup_root_) {
    std::vector<Json> entries;
    std::error_code ec;
    if (!fs::exists(backup_root_, ec) && !ec) return Json::array();  // no backup taken yet
    for (fs::directory_iterator it(backup_root_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_directory(kind) || it->is_symlink(kind) || is_abandoned_temp(it->path())) continue;
        entries.push_back(describe_backup(it->path()));
    }
    if (ec) throw FileError("cannot read folder " + path_text(backup_root_) + ": " + ec.message());
    // Newest first; one second's backups by name, so that "_2" follows its first.
    std::sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
        const std::string ta = a["created_at"].is_string() ? a["created_at"].get<std::string>() : "";
        const std::string tb = b["created_at"].is_string() ? b["created_at"].get<std::string>() : "";
        return ta != tb ? ta > tb : a["path"].get<std::string>() < b["path"].get<std::string>();
    });
    Json list = Json::array();
    for (auto& entry : entries) list.push_back(std::move(entry));
    return list;
}

std::shared_ptr<VaultCleanupManager> get_cleanup_manager(const std::optional<fs::path>& config_dir,
                                                         const GetCleanupManagerOptions& options) {
    auto store = get_shared_store(config_dir && !config_dir->empty() ? config_dir : std::nullopt);
    std::shared_ptr<SyncEngine> engine;
    if (options.auth && !options.server_url.empty()) {
        engine = std::make_shared<SyncEngine>(SyncEngineOptions{.store = store,
                                                                .auth = options.auth,
                                                                .server_url = options.server_url,
                                                                .user_id = "local",
                                                                .device_id = store->get_or_create_device_id()});
    }
    return std::make_shared<VaultCleanupManager>(
        VaultCleanupOptions{.store = std::move(store), .sync_engine = std::move(engine), .user_id = "local"});
}

}  // namespace tovu
