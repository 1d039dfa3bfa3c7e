#pragma once
// SyncEngine: the outgoing queue of change events with deterministic ids, the push of pending
// events to the service (one request per event), and the pull of remote events, each handed to
// the apply step (which replaces, updates or soft-deletes local rows, or records a conflict).
//
// Every call blocks (database and HTTP) until it is done; network failures become result maps.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/cancellation.hpp"
#include "tovu_client_sdk/common/http_client.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

class SharedStore;
class TOVUAuth;

// Bounds connecting and each wait for reply data of a push or pull request.
inline constexpr double kSyncTimeoutSeconds = 20;

struct SyncEngineOptions {
    std::shared_ptr<SharedStore> store;
    std::shared_ptr<TOVUAuth> auth;  // may be null: requests then go out without authorisation
    std::string server_url;          // trailing "/" removed by the engine
    std::string user_id;
    std::string device_id;
};

struct CreateSyncEventOptions {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    Json payload = Json::object();
    std::int64_t version = 1;
    std::optional<std::string> parent_event_id;
};

class SyncEngine {
public:
    explicit SyncEngine(SyncEngineOptions options);

    const std::shared_ptr<SharedStore>& store() const { return store_; }
    const std::string& server_url() const { return server_url_; }
    const std::string& user_id() const { return user_id_; }
    const std::string& device_id() const { return device_id_; }

    // The first 32 hexadecimal digits of SHA-256("type:id:operation:version:device").
    std::string generate_event_id(const std::string& entity_type, const std::string& entity_id,
                                  const std::string& operation, std::int64_t version) const;
    // The version as a whole number or a text holding one; anything else throws ParseError.
    std::string generate_event_id(const std::string& entity_type, const std::string& entity_id,
                                  const std::string& operation, const Json& version) const;

    // Queues the event unless its id is queued already (then the new payload is dropped);
    // returns the event id either way.
    std::string create_sync_event(const CreateSyncEventOptions& options);

    // {"Authorization": "Bearer <token>"}, or nothing when no token is available.
    HttpHeaders _headers();

    // Sends up to `limit` pending rows of this user, oldest first: {"status", "sent", "total"}.
    // A triggered handle ends the request in progress and sends no further row: CancelledError,
    // and the row being sent counts neither as sent nor as failed.
    Json push_events(std::int64_t limit = 100, const CancelHandle& cancel = {});

    // {"status": "ok", "applied", "conflicts", "total"} or
    // {"status": "error", "message", "applied": 0, "conflicts": 0, "total": 0}.
    // A triggered handle ends the request (CancelledError) before anything is applied.
    Json pull_and_apply(std::optional<std::int64_t> since_event_id = std::nullopt, std::int64_t limit = 200,
                        const CancelHandle& cancel = {});

    // true when applied or already known; false on a version conflict. Errors propagate.
    bool _apply_remote_event(const Json& event);
    void _apply_upsert(const std::string& entity_type, const std::string& entity_id, const Json& payload,
                       std::int64_t version);
    void _apply_delete(const std::string& entity_type, const std::string& entity_id, const Json& payload);
    void _create_conflict(const std::string& entity_type, const std::string& entity_id, std::int64_t local_version,
                          std::int64_t remote_version, const Json& remote_payload);

private:
    std::shared_ptr<SharedStore> store_;
    std::shared_ptr<TOVUAuth> auth_;
    std::string server_url_;
    std::string user_id_;
    std::string device_id_;
};

namespace detail {

// A version value as a whole number: integers as they are, fractions cut toward zero, true as 1,
// a text holding a whole number (surrounding blanks allowed). Anything else throws ParseError.
std::int64_t whole_number(const Json& value);

// The URL with every trailing "/" removed.
std::string without_trailing_slashes(std::string url);

}  // namespace detail

}  // namespace tovu
