#pragma once
// Folder sync/: the outgoing queue of events, the push and the pull against the service, and the
// application of remote events with its conflict records.
//
// SyncClient: what the SDK exposes as its `sync` member. It holds one SyncEngine (user "local",
// this device's id) on the store of its configuration folder and offers the push, the pull, a
// status map of the queue, parked rows put back in line, and the conflicts with their settling.
//
// Like the engine, a client may be used by one thread at a time; every operation opens its own
// database connection, so a worker thread may sync while the GUI thread reads the store.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/cancellation.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/sync/sync_engine.hpp"

namespace tovu {

namespace fs = std::filesystem;

class SharedStore;
class SyncRepository;
struct ConflictGroup;
struct ConflictSide;
class TOVUAuth;

namespace test {
struct SyncClientTestPeer;
}

// Writes a page of a vault on this device as the vault writes any note (file first, then its row
// and event): the vault's folder, the page's path inside it, the text.
using VaultPageWriter =
    std::function<void(const fs::path& vault_root, const std::string& rel_path, const std::string& content)>;

// Records what changed on disk in this device's vault folders as local edits (the vault's scan).
using LocalChangesScan = std::function<void(const CancelHandle& cancel)>;

class SyncClient {
public:
    // The clock and the transport default to the system's and HTTP (see SyncEngineOptions).
    SyncClient(fs::path config_dir, std::shared_ptr<TOVUAuth> auth, std::string server_url,
               std::shared_ptr<WallClock> clock = nullptr, SyncTransport transport = {});
    ~SyncClient();

    const fs::path& config_dir() const { return config_dir_; }
    const std::string& server_url() const { return server_url_; }
    const std::shared_ptr<SharedStore>& store() const { return store_; }
    const fs::path& db_path() const { return db_path_; }
    SyncEngine& engine() const { return *engine_; }

    // How a settled conflict on a page of a vault made here reaches its note.
    void set_vault_page_writer(VaultPageWriter writer) { page_writer_ = std::move(writer); }
    // What a sync the user starts runs first, so that notes edited in another editor travel too.
    void set_local_changes_scan(LocalChangesScan scan) { local_changes_scan_ = std::move(scan); }

    // Applies the event here (for the kinds the apply step knows) and queues it: the queue row id
    // of the event (the existing row's when it was queued before); 0 when no row is found. A
    // payload "version" that is not a whole number throws; nothing is queued. Without a payload
    // "version" an upsert is version 1, and a deletion one above the record's version here.
    std::int64_t add_event(const std::string& event_type, const std::string& entity_type,
                           const std::string& entity_id, const Json& payload);

    // {"status", "pushed", "total"}; the device id is not used.
    Json push_events(const std::string& device_id = "", const CancelHandle& cancel = {});

    // A sync the user started ("Sync now", `tovu sync now`): notes changed on disk are recorded
    // first (set_local_changes_scan), then every row that is not parked is sent,
    // those waiting in their back-off too, then the pull runs until it has caught up:
    // {"push": {"status", "pushed", "total"}, "pull": the engine's pull result}.
    Json sync_now(const CancelHandle& cancel = {});

    // Runs the pull; `since` counts only when it is all digits. Always an empty list.
    Json pull_events(const std::string& device_id = "", const std::optional<std::string>& since = std::nullopt,
                     const CancelHandle& cancel = {});

    // {"status": "ok", "db_path", "pending", "total", "failed", "waiting"} over the rows of every
    // owner: "failed" rows are parked, "waiting" rows are in their back-off.
    Json get_sync_status();

    // Puts parked rows and rows waiting in their back-off back in line: one row, or every such
    // row when none is given. {"status": "ok", "retried": n}; a row that is neither throws Error
    // naming it.
    Json retry(std::optional<std::int64_t> row_id);

    // One row per record with an open conflict (with `include_resolved`, each settled conflict
    // after them): [{"conflict_id", "entity_type", "entity_id", "record", "sides", "count",
    // "status", "created_at", "resolution", "resolved_at"}]. "sides" holds every undecided side,
    // the record's current version first: {"event_id", "version", "device_id", "time", "local",
    // "current", "deleted", "text"}; "count" is their number.
    Json conflicts(bool include_resolved = false);
    // The list of conflicts written to `out` as its rows are read, so that memory stays flat
    // however many settled ones are kept.
    void write_conflicts(bool include_resolved, JsonStreamWriter& out);

    // Settles every open conflict of the record that `conflict_id` belongs to: writes the kept
    // side ("local", "remote", "both", or "edited" with `edited_text`) as a new version built on
    // the current one and on every undecided side, queues it for the other devices (which close
    // only what it covers) and marks the record's conflicts resolved. "both" keeps the local text
    // and writes each other side as a note beside it, "NAME (conflict DEVICE DATE).md".
    // {"status": "ok", "conflict_id", "kept", "entity_type", "entity_id", "version", "copies"}.
    // An unknown or settled conflict throws Error, and so does "both" on a record that is no note.
    Json resolve(const std::string& conflict_id, const std::string& keep,
                 const std::optional<std::string>& edited_text = std::nullopt);

    // How many records have an open conflict (one read of an index).
    std::int64_t open_conflict_records();

    // Where a merge editor starts for the record of `conflict_id`: the three-way merge of its
    // current text and its newest other side, with markers around what overlaps:
    // {"text", "conflicts"}; the current text and 0 when their common version is not here.
    Json merge_start(const std::string& conflict_id);

private:
    friend struct test::SyncClientTestPeer;

    // Every row not yet pushed, of any owner, oldest first, all columns.
    Json _pending_events();
    // The new version when the record is a page of a vault this device made; nothing otherwise.
    std::optional<std::int64_t> write_through_vault(const std::string& page_id, const std::string& content);
    // Conflicts (conflict_settlement.cpp).
    Json conflict_view(ConflictGroup& group);
    std::string conflict_copy(const Json& page, const ConflictSide& side);

    fs::path config_dir_;
    std::shared_ptr<TOVUAuth> auth_;
    std::string server_url_;
    std::shared_ptr<SharedStore> store_;
    fs::path db_path_;
    std::unique_ptr<SyncRepository> repository_;
    std::shared_ptr<SyncEngine> engine_;
    VaultPageWriter page_writer_;
    LocalChangesScan local_changes_scan_;
};

}  // namespace tovu
