#include "tovu_client_sdk/vault/cleanup.hpp"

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
    detail::make_dirs(backup_root_);
}

fs::path VaultCleanupManager::_create_backup_dir(const std::string& scope, const std::optional<std::string>& entity_id) {
    const fs::path dir = backup_root_ / path_from_text(detail::backup_folder_name(scope, entity_id, Clock::now()));
    detail::make_dirs(dir);
    return dir;
}

void VaultCleanupManager::_write_manifest(const fs::path& backup_dir, const std::string& scope,
                                          const std::optional<std::string>& entity_id) {
    write_json_file(backup_dir / "manifest.json",
                    Json{{"backup_id", uuid4()},
                         {"scope", scope},
                         {"entity_id", entity_id ? Json(*entity_id) : Json(nullptr)},
                         {"created_at", now_timestamp()},
                         {"created_device_id", device_id_},
                         {"created_module_id", module_id_}});
}

std::string VaultCleanupManager::backup_global_vault() {
    const fs::path dir = _create_backup_dir("global_vault", std::nullopt);
    _write_manifest(dir, "global_vault", std::nullopt);
    std::error_code ec;
    if (fs::is_directory(global_vault_, ec)) detail::copy_tree_merge(global_vault_, dir / "vault_global");
    if (fs::is_regular_file(store_->db_path(), ec)) detail::copy_file_with_times(store_->db_path(), dir / "tovu_shared.db");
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
    const fs::path dir = _create_backup_dir(scope, project_root);
    _write_manifest(dir, scope, project_root);
    const fs::path vault = path_from_text(project_root) / ".tovu" / "vault";
    std::error_code ec;
    if (fs::is_directory(vault, ec)) {
        detail::copy_tree_merge(vault, dir / "vault_project");
        detail::remove_tree(vault);
    }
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

Json VaultCleanupManager::factory_reset_local() {
    const std::string backup_path = backup_global_vault();
    // Another process may hold the database open; then the file stays and the reset goes on.
    std::error_code ec;
    fs::remove(store_->db_path(), ec);
    detail::remove_tree_best_effort(global_vault_);
    return Json{{"status", "ok"}, {"backup_path", backup_path}};
}

Json VaultCleanupManager::restore_from_backup(const std::string& backup_dir) {
    const fs::path dir = path_from_text(backup_dir);
    const fs::path manifest_path = dir / "manifest.json";
    if (!detail::entry_exists(manifest_path)) return Json{{"status", "error"}, {"message", "manifest.json not found"}};
    const Json manifest = parse_json(read_file_bytes(manifest_path));
    if (!manifest.is_object()) throw ParseError("manifest.json is not a JSON object: " + path_text(manifest_path));
    auto scope = manifest.find("scope");
    if (scope == manifest.end() || !scope->is_string() || scope->get<std::string>() != "global_vault") {
        const std::string shown = scope == manifest.end() ? "" : to_text(*scope);
        return Json{{"status", "error"}, {"message", "unsupported scope: " + shown}};
    }
    std::error_code ec;
    if (fs::is_directory(dir / "vault_global", ec)) {
        detail::make_dirs(global_vault_.parent_path());
        detail::copy_tree_merge(dir / "vault_global", global_vault_);
    }
    if (fs::is_regular_file(dir / "tovu_shared.db", ec)) {
        detail::make_dirs(store_->db_path().parent_path());
        detail::copy_file_with_times(dir / "tovu_shared.db", store_->db_path());
    }
    return Json{{"status", "ok"}};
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
