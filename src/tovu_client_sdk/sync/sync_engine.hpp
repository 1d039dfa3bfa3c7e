#pragma once
// SyncEngine: the outgoing queue of change events with deterministic ids, the push of pending
// events to the service (one request per event), and the pull of remote events, each handed to
// the apply step (which replaces, updates or soft-deletes local rows, keeps what a change
// replaces in a conflict row, and records the event, all in one transaction).
//
// Every call blocks (database and HTTP) until it is done; network failures become result maps.
// An engine may be used by one thread at a time; the push and the pull each use their own
// database connection, so a worker thread may run them while another thread reads the store.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovu_client_sdk/common/cancellation.hpp"
#include "tovu_client_sdk/common/http_client.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/wall_clock.hpp"

namespace tovu {

class SharedStore;
class SyncRepository;
enum class SyncEntityKind;
class SyncSession;
class SyncWrite;
struct SyncedVaultRow;
class TOVUAuth;

namespace test {
struct SyncEngineTestPeer;
}

namespace detail {
struct IncomingEvent;  // a remote event as the apply step reads it (apply.cpp)

// A clean merge of two concurrent versions of a note, waiting for its write.
struct PendingMerge {
    std::string entity_type;
    std::string entity_id;
    std::string winner;  // the parent: the version the version rules keep
    std::string loser;
    std::int64_t version = 0;
    std::string text;
    Json payload;  // the page as the winner has it, with the merged text
    std::string key;  // what names the note on every device; empty: its id
};

// The record here that a remote event names, and its content in this device's terms.
struct LocalTarget {
    std::string entity_id;
    Json payload;
    // A registration of a vault whose own folder here is another vault row.
    bool registration_elsewhere = false;
};
}  // namespace detail

// Bounds connecting and each wait for reply data of a push or pull request.
inline constexpr double kSyncTimeoutSeconds = 20;
// A failing row waits this long after its first failure, twice as long after each further one,
// never more than the cap; after kPushParkAfter failures in a row it is parked.
inline constexpr std::chrono::seconds kPushBackoffStart{5};
inline constexpr std::chrono::seconds kPushBackoffCap{3600};
inline constexpr std::int64_t kPushParkAfter = 8;
// A pull asks the service for pages of this many events and applies them in transactions of at
// most kPullBatchEvents each, so that memory and the time the write lock is held stay bounded
// however long the history is.
inline constexpr std::int64_t kPullPageEvents = 500;
inline constexpr std::size_t kPullBatchEvents = 500;
// ... or fewer, when their text passes this (a few large notes make a batch).
inline constexpr std::size_t kPullBatchBytes = std::size_t{16} << 20;

// How a push or pull request reaches the service: the URL, the JSON body, the headers, the
// caller's cancellation handle and where a pull's reply may go as it arrives (empty for a push)
// in, the reply out; a transport failure throws. A transport may ignore the sink and return the
// body whole. The default sends it over HTTP, streaming a pull's reply into the sink, with a
// 64 MiB cap ("reply too large" beyond it) on what it holds whole.
using SyncTransport = std::function<HttpResponse(const std::string& url, const Json& body, const HttpHeaders& headers,
                                                 const CancelHandle& cancel, const HttpBodySink& sink)>;

// A script's push (often in a loop) keeps every row's back-off; a sync the user starts means now.
enum class PushMode { keep_backoff, user_started };

struct SyncEngineOptions {
    std::shared_ptr<SharedStore> store;
    std::shared_ptr<TOVUAuth> auth;  // may be null: requests then go out without authorisation
    std::string server_url;          // trailing "/" removed by the engine
    std::string user_id;
    std::string device_id;
    // Ids this device went by before (a folder that got a bridge later): their events are its own.
    std::vector<std::string> former_device_ids;
    std::shared_ptr<WallClock> clock;  // null: the system clock
    SyncTransport transport;           // empty: HTTP
};

struct CreateSyncEventOptions {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    Json payload = Json::object();
    std::int64_t version = 1;
    std::optional<std::string> parent_event_id;
    // create_and_apply_event only: the version is one above the record's here, read in the
    // transaction that applies the change, as every other local write of a record takes it.
    bool next_version = false;
};

struct LocalVersionOptions {
    std::string entity_type;
    std::string entity_id;
    Json payload = Json::object();  // in the form a remote event carries
    std::optional<std::string> parent_event_id;  // none: the event of the record's current version
    // The other versions it is built on (a merge's other side, what a settlement covers).
    std::vector<std::string> merged_event_ids;
    std::optional<std::string> event_id;  // none: the deterministic id of this device's version
    std::optional<std::int64_t> version;  // none: one above the local version
    // How the record's conflict sides that it is built on are marked settled.
    std::string settles_as = "superseded";
};

// Writes a note's new text through the vault's page write (file, row and queued event together)
// when its vault lies on this device: the new version, or nothing when it does not.
using PageVersionWriter = std::function<std::optional<std::int64_t>(const std::string& page_id, const std::string& content)>;

class SyncEngine {
public:
    explicit SyncEngine(SyncEngineOptions options);
    ~SyncEngine();

    const std::shared_ptr<SharedStore>& store() const { return store_; }
    const std::string& server_url() const { return server_url_; }
    const std::string& user_id() const { return user_id_; }
    const std::string& device_id() const { return device_id_; }
    const std::shared_ptr<WallClock>& clock() const { return clock_; }
    // The device id, or one this device went by before.
    bool is_own_device(const std::string& device_id) const;

    // The first 32 hexadecimal digits of SHA-256("type:id:operation:version:device").
    std::string generate_event_id(const std::string& entity_type, const std::string& entity_id,
                                  const std::string& operation, std::int64_t version) const;
    // The version as a whole number or a text holding one; anything else throws ParseError.
    std::string generate_event_id(const std::string& entity_type, const std::string& entity_id,
                                  const std::string& operation, const Json& version) const;

    // Queues the event unless its id is queued already (then the new payload is dropped);
    // returns the event id either way.
    std::string create_sync_event(const CreateSyncEventOptions& options);
    // The same for a change this device makes to a record of a kind the apply step knows: in one
    // transaction the change is applied here by the rule every device applies to it (a higher
    // version wins, at one version the greater event id) and queued. Other kinds are only queued.
    std::string create_and_apply_event(const CreateSyncEventOptions& options);

    // Sends up to `limit` rows of this user that are neither parked nor waiting, oldest first:
    // {"status", "sent", "total"}. Only a 2xx reply whose body is empty or JSON accepts a row; a
    // failure makes the row wait (doubling) and parks it after kPushParkAfter failures in a row.
    // A sync the user started (PushMode::user_started) sends the waiting rows too, and goes on
    // `limit` rows at a time until every row that is not parked was tried once.
    // A cancelled handle stops it between rows with CancelledError.
    Json push_events(std::int64_t limit = 100, const CancelHandle& cancel = {},
                     PushMode mode = PushMode::keep_backoff);

    // {"status": "ok", "applied", "conflicts", "total", "new"} or
    // {"status": "error", "message", "applied": 0, "conflicts": 0, "total": 0, "new": 0}.
    // Asks for the events after the position this device reached at that service for the signed-in
    // account (or after `since_event_id` when given), `limit` to a page, follows "has_more" until
    // it has caught up, and applies every event of every page as the reply arrives, many to a
    // transaction; the position moves with the events that it applied. One event may hold at
    // most 64 MiB; a reply cut short or ill-formed keeps what came whole before the fault. Events the queue knows cost one bulk look-up; "new"
    // counts the events this pull applied. A cancelled handle stops it between events with
    // CancelledError (what was committed stays).
    Json pull_and_apply(std::optional<std::int64_t> since_event_id = std::nullopt, std::int64_t limit = kPullPageEvents,
                        const CancelHandle& cancel = {});

    // Writes the payload as this device's new version of the record (one above the local one)
    // and queues it, in one transaction; returns the version.
    std::int64_t write_local_version(const LocalVersionOptions& options);

    // The record's local content in the form a remote event carries; null when there is no row.
    Json local_payload(const std::string& entity_type, const std::string& entity_id);

    // How merged notes reach their files; without it a merge changes the rows only.
    void set_page_version_writer(PageVersionWriter writer) { page_version_writer_ = std::move(writer); }

    // The id of the merge of two versions into `text`: the same on every device that merges them.
    static std::string merge_event_id(const std::string& entity_type, const std::string& entity_id,
                                      const std::string& one, const std::string& other, const std::string& text);

private:
    friend struct test::SyncEngineTestPeer;
    enum class Applied { known, applied, outdated, kept_local, conflict };
    struct PullRun;

    // {"Authorization": "Bearer <token>"}, or nothing when no token is available. A refresh of an
    // expired token ends when `cancel` is triggered.
    HttpHeaders _headers(const CancelHandle& cancel = {});
    // Whose history a pull reads: the signed-in user's id, else the e-mail, else "".
    std::string _account();
    // true when applied or already known; false when it was not applied. Errors propagate.
    bool _apply_remote_event(const Json& event);
    Applied apply_event(SyncSession& session, const Json& event);
    // Applies the events waiting in the run's batch, moving the position with them: in one
    // transaction, but for one that ends after each event that found a merge to write.
    void apply_pulled_batch(SyncSession& session, PullRun& run);
    // Applies the batch's events from `from` in one transaction; the index it stopped before.
    std::size_t apply_pulled_events(SyncSession& session, PullRun& run, std::size_t from);
    // This device's own change of the record at that version, under any id it went by.
    std::optional<Json> own_event_at(SyncWrite& write, const std::string& entity_type, const std::string& entity_id,
                                     std::int64_t version);
    // `writer`: the device that made the version (empty: this one).
    void _apply_upsert(SyncWrite& write, const std::string& entity_type, const std::string& entity_id,
                       const Json& payload, std::int64_t version, const std::string& now,
                       const std::string& writer = {});
    void _apply_delete(SyncWrite& write, const std::string& entity_type, const std::string& entity_id,
                       std::int64_t version, const std::string& now);

    // Ancestry (apply.cpp): decides an event whose history this device can follow; nothing when
    // it cannot, and the version rules decide.
    std::optional<Applied> apply_by_ancestry(SyncWrite& write, const detail::IncomingEvent& in, std::int64_t local_version,
                                             const Json& row, const Json& current, const std::string& now,
                                             std::unique_ptr<detail::PendingMerge>& merge);
    void record_incoming(SyncWrite& write, const detail::IncomingEvent& in, bool applied, const std::string& now);
    void apply_incoming(SyncWrite& write, const detail::IncomingEvent& in, const std::string& now);
    // Notes and their files (page_files.cpp): the page's text before a change, when it has a
    // live row; the folder of a vault made on this device; a remote vault row with this device's
    // folder kept; the page's file brought in line with its row, in this device's vault only.
    std::optional<std::string> page_text_before(SyncWrite& write, const std::string& page_id);
    std::optional<std::filesystem::path> own_vault_root(SyncWrite& write, const std::string& vault_id);
    SyncedVaultRow keep_local_root(SyncWrite& write, SyncedVaultRow row);
    // The page's path while it has a live row ("" otherwise), so that a move is seen.
    std::string page_path_before(SyncWrite& write, const std::string& page_id);
    // `rel_before`: the page's path before this change; a note moved from there leaves it.
    void place_page_file(SyncWrite& write, const std::string& page_id, const std::optional<std::string>& text_before,
                         const std::string& now, const std::string& rel_before = {});
    void write_merge(SyncSession& session, const detail::PendingMerge& merge);
    // Identity across devices (record_mapping.cpp): this device's own vault of an identity; whether
    // a vault row is it; the record here that a remote event names; what names a record on every
    // device; pages received before their vault had a folder here, moved into it and written.
    std::optional<std::string> home_vault(SyncWrite& write, const std::string& identity);
    bool is_home_vault(SyncWrite& write, const std::string& vault_id, const Json& vault_row);
    detail::LocalTarget local_target(SyncWrite& write, SyncEntityKind kind, const std::string& entity_id,
                                     const Json& payload, const std::string& source_device, const std::string& now);
    std::string record_key(SyncWrite& write, SyncEntityKind kind, const std::string& entity_id, const Json& row);
    void adopt_strays(SyncSession& session);
    // Writes the merges that events applied since the last call found; outside any transaction.
    void write_pending_merges(SyncSession& session);
    // Settles the record's open conflict sides that `head` is built on (not `head` itself).
    void settle_covered(SyncWrite& write, const std::string& entity_type, const std::string& entity_id,
                        const std::string& head, const std::string& resolution, const std::string& now);

    std::shared_ptr<SharedStore> store_;
    std::unique_ptr<SyncRepository> repository_;
    std::shared_ptr<TOVUAuth> auth_;
    std::string server_url_;
    std::string user_id_;
    std::string device_id_;
    std::vector<std::string> former_device_ids_;
    std::shared_ptr<WallClock> clock_;
    SyncTransport transport_;
    PageVersionWriter page_version_writer_;
    std::vector<detail::PendingMerge> pending_merges_;
};

namespace detail {

// A version value as a whole number: integers as they are, fractions cut toward zero, true as 1,
// a text holding a whole number (surrounding blanks allowed). Anything else throws ParseError.
std::int64_t whole_number(const Json& value);

// The URL with every trailing "/" removed.
std::string without_trailing_slashes(std::string url);

// How long a row waits after its n-th failure in a row (n >= 1).
std::chrono::seconds push_backoff(std::int64_t failures);

// When a queued or recorded event's version was made: the time its payload carries, else when
// it was queued here.
std::string event_made_at(const Json& event_row);

// A stored record in the form a remote event carries ("deleted": true when it is deleted).
Json record_payload(SyncEntityKind kind, const Json& row);

}  // namespace detail

}  // namespace tovu
