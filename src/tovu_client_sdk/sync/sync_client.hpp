#pragma once
// SyncClient: what the SDK exposes as its `sync` member. It holds one SyncEngine (user "local",
// this device's id) on the store of its configuration folder and offers the push, the pull and a
// status map of the queue.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/sync/sync_engine.hpp"

namespace tovu {

namespace fs = std::filesystem;

class SharedStore;
class TOVUAuth;

class SyncClient {
public:
    SyncClient(fs::path config_dir, std::shared_ptr<TOVUAuth> auth, std::string server_url);

    // The queue row id of the event (the existing row's when it was queued before); 0 when no
    // row is found. A payload "version" that is not a whole number throws; nothing is queued.
    std::int64_t add_event(const std::string& event_type, const std::string& entity_type,
                           const std::string& entity_id, const Json& payload);

    // Every row not yet pushed, of any owner, oldest first, all columns.
    Json _pending_events();

    // {"status", "pushed", "total"}; the device id is not used. A triggered handle stops the
    // push between rows and ends the request in progress (CancelledError).
    Json push_events(const std::string& device_id = "", const CancelHandle& cancel = {});

    // Runs the pull; `since` counts only when it is all digits. Always an empty list. A triggered
    // handle ends the request (CancelledError) before anything is applied.
    Json pull_events(const std::string& device_id = "", const std::optional<std::string>& since = std::nullopt,
                     const CancelHandle& cancel = {});

    // {"status": "ok", "db_path", "pending", "total"} over the rows of every owner.
    Json get_sync_status();

    fs::path config_dir;
    std::shared_ptr<TOVUAuth> auth;
    std::string server_url;
    std::shared_ptr<SharedStore> store;
    fs::path db_path;
    std::shared_ptr<SyncEngine> engine;
};

}  // namespace tovu
