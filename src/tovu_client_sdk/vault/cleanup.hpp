#pragma once
// Folder vault/: vault folders and their starter tree, pages with versions, the hot cache page, the
// wiki-link graph and timeline, and the cleanup operations that back up before they delete.
//
// VaultCleanupManager: the destructive vault operations, each of which first makes a backup
// folder with a manifest: delete a project's vault (on this device or on all devices), reset this
// device (shared database and global vault), restore the global vault and database from a backup.
//
// Threads: its fields are fixed at construction and every operation works on the files and the
// database anew, so an operation may run on a worker thread beside the GUI thread; two
// destructive operations at once on one vault are not ordered against each other.
//
// Its folders come from APPDATA when it is made (the product folder TOVU there, its backup and
// vault/global), not from the store's configuration folder; the database is always the store's.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovu_client_sdk/common/cancellation.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

namespace fs = std::filesystem;

class SharedStore;
class SyncEngine;
class TOVUAuth;

struct VaultCleanupOptions {
    std::shared_ptr<SharedStore> store;
    std::shared_ptr<SyncEngine> sync_engine;  // null: deletions queue no event
    std::string user_id = "local";
};

class VaultCleanupManager {
public:
    // Creates the backup root; reads the device and module ids for the manifests.
    explicit VaultCleanupManager(VaultCleanupOptions options);

    const fs::path& product_dir() const { return product_dir_; }
    const fs::path& backup_root() const { return backup_root_; }
    const fs::path& global_vault_path() const { return global_vault_; }
    const std::string& user_id() const { return user_id_; }
    const std::shared_ptr<SyncEngine>& sync_engine() const { return sync_engine_; }

    // Copies the global vault and the database file into a new backup folder; returns its path.
    // A triggered `cancel` ends the copy with CancelledError, and the unfinished folder goes.
    std::string backup_global_vault(const CancelHandle& cancel = {});
    // Writes a "Cache cleared" hot page; no page record, no event.
    bool cleanup_hot_cache(const std::string& vault_root);
    // Backs up and removes the project's .tovu/vault: {"status": "ok", "backup_path"}.
    Json delete_local_project(const std::string& project_root);
    Json delete_all_devices_project(const std::string& project_root);
    // Backs up, then deletes the database file and the global vault as far as possible. Stopped
    // through `options.cancel` during the backup, it ends with CancelledError, the backup discarded
    // and nothing removed; once removal has begun it runs to its end. `options.step` hears each
    // stage ("Backing up...", "Removing...").
    struct FactoryResetOptions {
        CancelHandle cancel;
        std::function<void(const std::string&)> step;
    };
    Json factory_reset_local(const FactoryResetOptions& options = {});
    // Restores a whole global_vault backup by merging, after taking a backup of what it replaces:
    // {"status": "ok", "backup_path"} or {"status": "error", "message"} for a folder that is no
    // whole backup. The database is copied into the live file through SQLite, journaled, so a
    // failure (a full disk) leaves database and vault as they were and names the cause.
    Json restore_from_backup(const std::string& backup_dir);

    // The folders of the backup root, newest first: [{"path", "scope", "entity_id", "created_at",
    // "complete", "problem"}]. A folder is complete when its manifest is there and every file it
    // lists is there with its size (a manifest from before file lists counts as complete); the
    // previous release's files copied at the first start show as scope "before_v5.2".
    Json list_backups() const;
    // The same list for the backups of `backup_root`, with no store: a folder that is not set up
    // (after a factory reset, say) still shows what can be restored.
    static Json list_backups_in(const fs::path& backup_root);

private:
    // backup/<scope>_[<slug>_]<YYYYMMDD_HHMMSS>, readable by its owner only; a name that is taken
    // already gets "_2", "_3", ... so that no two backups ever share a folder.
    fs::path _create_backup_dir(const std::string& scope, const std::optional<std::string>& entity_id);
    // Written once the folder's files are on the disk; lists them with their sizes ("files").
    void _write_manifest(const fs::path& backup_dir, const std::string& scope,
                         const std::optional<std::string>& entity_id);

    // A new backup folder, filled by `fill` and completed by its manifest; removed again when
    // filling fails.
    fs::path make_backup(const std::string& scope, const std::optional<std::string>& entity_id,
                         const std::function<void(const fs::path&)>& fill);
    Json delete_project(const std::string& project_root, const std::string& scope, const std::string& delete_scope,
                        bool announce_backup_path);

    std::shared_ptr<SharedStore> store_;
    std::shared_ptr<SyncEngine> sync_engine_;
    std::string user_id_;
    std::string device_id_;
    std::string module_id_;
    fs::path product_dir_;
    fs::path backup_root_;
    fs::path global_vault_;
};

struct GetCleanupManagerOptions {
    std::shared_ptr<TOVUAuth> auth;
    std::string server_url;
};

// A new manager on the store of the folder; with auth and a server address it holds a sync
// engine (user "local", the store's device id).
std::shared_ptr<VaultCleanupManager> get_cleanup_manager(const std::optional<fs::path>& config_dir = std::nullopt,
                                                         const GetCleanupManagerOptions& options = {});

namespace detail {
// The entity id as a folder-name part: characters other than letters, digits, "-", "_" and "."
// become "_", "." and "_" are stripped from both ends, at most 80 characters; when nothing is
// left, the first 16 hexadecimal digits of the id's name-based UUID.
std::string entity_slug(std::string_view entity_id);
std::string backup_folder_name(const std::string& scope, const std::optional<std::string>& entity_id,
                               std::chrono::system_clock::time_point when);
}  // namespace detail

}  // namespace tovu
