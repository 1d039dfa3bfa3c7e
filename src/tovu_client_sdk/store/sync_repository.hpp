#pragma once
// The sync engine's statements over the shared database: the outgoing queue with its back-off and
// parked rows, the record of remote events, the rows that remote events write, and conflict rows.
//
// SyncRepository's operations each take their own connection from the store, like the rest of the
// store. A SyncSession holds one connection for one push or one pull, so that thousands of
// look-ups share one (and its prepared look-up); a session belongs to one thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/store/conflict_records.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"

namespace tovu {

// The id of a change made on a device: the first 32 hexadecimal digits of
// SHA-256("type:id:operation:version:device"), so that the same change made twice on one device
// is one event and the same change on another device another.
std::string sync_event_id(const std::string& entity_type, const std::string& entity_id, const std::string& operation,
                          std::int64_t version, const std::string& device_id);

// The record kinds that remote events write; each accepts a singular and a plural type text.
enum class SyncEntityKind { none, workflow_definition, vault, vault_page, artifact };
SyncEntityKind sync_entity_kind(const std::string& entity_type);

// The columns a remote event writes; the apply step decides every value, the store writes them.
struct SyncedWorkflowDefinitionRow {
    std::string id;
    std::optional<std::string> project_id;
    std::string name;
    std::optional<std::string> description;
    std::string workflow_json;
    std::int64_t version = 1;
    std::string created_device_id;
    std::string created_module_id;
};

struct SyncedVaultRow {
    std::string id;
    std::string vault_type;
    std::optional<std::string> project_id;
    std::string name;
    std::string root_path;
    std::string created_device_id;
    std::string created_module_id;
    std::optional<std::string> identity = std::nullopt;  // record_identity.hpp
};

struct SyncedPageRow {
    std::string id;
    std::optional<std::string> vault_id;
    std::string address;
    std::string page_type;
    std::string title;
    std::string rel_path;
    std::string content;
    std::optional<std::string> summary;
    std::int64_t word_count = 0;
    std::string created_device_id;
    std::string created_module_id;
    std::string updated_device_id;
    std::string updated_module_id;
    std::int64_t version = 1;
};

struct SyncedArtifactUpdate {
    std::string id;
    std::string body;
    std::int64_t version = 1;
    // Written only when the artifact is new here.
    std::optional<std::string> project_id;
    std::optional<std::string> title;
    std::optional<std::string> kind;
};

struct SyncConflictRecord {
    std::string user_id;
    std::string entity_type;
    std::string entity_id;
    std::int64_t local_version = 0;
    std::int64_t remote_version = 0;
    std::optional<std::string> local_payload_json;
    std::string remote_payload_json;
    std::optional<std::string> remote_event_id;
};

// A row of the queue as the push needs it.
struct PushFailure {
    std::int64_t row_id = 0;
    std::string error;                           // cut to 2000 characters by the store
    std::int64_t failed_attempts = 0;            // consecutive failures, this one included
    std::optional<std::string> next_attempt_at;  // not sent again before this time
    std::optional<std::string> parked_at;        // set: not sent again until put back in line
};

struct SyncQueueCounts {
    std::int64_t pending = 0;  // rows not pushed, of every owner
    std::int64_t total = 0;
    std::int64_t failed = 0;   // parked rows
    std::int64_t waiting = 0;  // rows in their back-off
};

enum class EventOrigin { service, this_device };

// What the apply step may do inside its one transaction.
class SyncWrite {
public:
    virtual ~SyncWrite() = default;
    virtual bool knows_event(const std::string& event_id) = 0;
    // The local version by the same rule as SharedStore::get_entity_version.
    virtual std::int64_t entity_version(const std::string& entity_type, const std::string& entity_id) = 0;
    // The queue row holding the record's content at that version: among the rows of that record
    // and version, the one with the greatest event id. All columns, or nothing.
    virtual std::optional<Json> current_event(const std::string& entity_type, const std::string& entity_id,
                                              std::int64_t version) = 0;
    // This device's own change of the record at that version (a row it queued, not one it
    // recorded from elsewhere), the greatest event id first. All columns, or nothing.
    virtual std::optional<Json> own_event(const std::string& entity_type, const std::string& entity_id,
                                          std::int64_t version, const std::string& device_id) = 0;
    // All columns of the record's row, or nothing.
    virtual std::optional<Json> entity_row(SyncEntityKind kind, const std::string& entity_id) = 0;

    // Insert-or-replace keyed by id; created_at is carried over from the row replaced.
    virtual void upsert(const SyncedWorkflowDefinitionRow& row, const std::string& now) = 0;
    virtual void upsert(const SyncedVaultRow& row, const std::string& now) = 0;
    virtual void upsert(const SyncedPageRow& row, const std::string& now) = 0;
    // An existing artifact gets the body and version (and lives again when it was deleted); one
    // this device lacks is inserted.
    virtual void update(const SyncedArtifactUpdate& row, const std::string& now) = 0;
    // Marks the record deleted at `version`: like every other write of a versioned record, the
    // deletion raises its version, so that what was built before it never counts as newer.
    virtual void soft_delete(SyncEntityKind kind, const std::string& entity_id, std::int64_t version,
                             const std::string& now) = 0;

    // Records an event in the queue (left alone when its id is there already); `applied` marks it
    // applied at `now`. An event from the service is recorded as pushed, since the service holds
    // it already; one of this device waits for the next push.
    virtual void record_event(const EnqueueSyncEventOptions& event, bool applied, const std::string& now,
                              EventOrigin origin) = 0;
    // false when the record already has a conflict for that remote event.
    virtual bool add_conflict(const SyncConflictRecord& conflict, const std::string& now) = 0;
    // The conflict records and the ancestry look-ups, on this transaction's connection.
    virtual ConflictRecords& records() = 0;
    // Closes the record's open conflicts whose versions both lie below `version`.
    virtual void close_conflicts_below(const std::string& entity_type, const std::string& entity_id,
                                       std::int64_t version, const std::string& now) = 0;

    // The page's file holds text the program did not write (page_files.hpp), `recorded_text`
    // being what its row held before this change and `starter_id` the id under which the vault's
    // set-up remembered a starter note at that path.
    virtual bool page_file_unseen(const std::string& page_id, const std::filesystem::path& file,
                                  const std::optional<std::string>& recorded_text, const std::string& starter_id) = 0;
    // Remembers the file as the program wrote it just now; nothing at the path forgets it.
    virtual void remember_page_file(const std::string& page_id, const std::filesystem::path& file,
                                    const std::string& now) = 0;

    // Identity across devices (record_identity.hpp). This device's own vault for an identity (a
    // live row), and its choice; the live vaults of an identity ({"id", "created_device_id"}),
    // most recently updated first.
    virtual std::optional<std::string> vault_home(const std::string& identity) = 0;
    virtual void set_vault_home(const std::string& identity, const std::string& vault_id, const std::string& now) = 0;
    virtual Json vaults_of_identity(const std::string& identity) = 0;
    // The id of the page at that path in that vault, deleted or not.
    virtual std::optional<std::string> page_at(const std::string& vault_id, const std::string& rel_path) = 0;
    // The id here of a record that another device names `remote_id`.
    virtual std::optional<std::string> alias_of(const std::string& entity_type, const std::string& remote_id) = 0;
    virtual void set_alias(const std::string& entity_type, const std::string& remote_id, const std::string& local_id) = 0;
    // A project registered on another device, unless it is registered here already.
    virtual void note_known_project(const std::string& project_id, const std::string& name, const std::string& device_id,
                                    const std::string& now) = 0;
    // Pages of other vaults of the home's identity with no page at their path in the home, and
    // the move of one into the home.
    virtual std::vector<std::string> strays_of_home(const std::string& identity, const std::string& home_id) = 0;
    virtual void move_page(const std::string& page_id, const std::string& vault_id) = 0;
    // Every identity that has a home here, with that home.
    virtual std::vector<std::pair<std::string, std::string>> vault_homes() = 0;
};

class SyncSession {
public:
    explicit SyncSession(SharedStore& store);
    ~SyncSession();
    SyncSession(const SyncSession&) = delete;
    SyncSession& operator=(const SyncSession&) = delete;

    // One look-up of the event id in the queue; an empty id is never known.
    bool knows_event(const std::string& event_id);
    // Those of the ids that the queue holds, looked up by one statement.
    std::unordered_set<std::string> known_events(const std::vector<std::string>& event_ids);

    // Runs body in one transaction that takes the write lock at once: committed when body
    // returns, rolled back when it throws (and the error passed on). Inside batch() it is a
    // savepoint of the batch's transaction instead, so that one event that fails takes back only
    // its own changes.
    void transaction(const std::function<void(SyncWrite&)>& body);
    // Runs body in one transaction (the write lock taken at once) whose commit makes every
    // transaction() inside it durable together: a pull applies many events per commit.
    void batch(const std::function<void()>& body);

    // How far this device has read that service's history for that account (see
    // sync_positions); nothing when it has not read any. set_position writes it, inside the
    // batch that applied the events when there is one.
    std::optional<std::int64_t> position(const std::string& account, const std::string& server_url);
    void set_position(const std::string& account, const std::string& server_url, std::int64_t since_event_id,
                      const std::string& now);

    // Up to `limit` rows of the user that are not pushed, not parked and not waiting at `now`
    // (waiting ones too with `include_waiting`), with a row id above `after_id`, oldest first,
    // all columns.
    Json sendable_rows(const std::string& user_id, std::int64_t limit, const std::string& now,
                       std::int64_t after_id = 0, bool include_waiting = false);
    // Marks the row sent. The marks are written in batches of kSentBatch, one transaction each (a
    // commit per event cost more than its request), and at flush_sent, record_failure and the
    // session's end: a push killed part way sends at most a batch again, which the service takes
    // as duplicates of events it holds. A batch holds more than one `tovu sync push` sends, so
    // that the command commits its marks once.
    static constexpr std::size_t kSentBatch = 128;
    void mark_sent(std::int64_t row_id);
    void flush_sent();
    // Counts one more failed send (retry_count too) and fixes when the row may go again.
    void record_failure(const PushFailure& failure);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class SyncRepository {
public:
    explicit SyncRepository(std::shared_ptr<SharedStore> store);

    const std::shared_ptr<SharedStore>& store() const { return store_; }
    std::unique_ptr<SyncSession> session() const;

    SyncQueueCounts queue_counts(const std::string& now) const;
    // Every row not pushed, of any owner, oldest first, all columns.
    Json pending_rows() const;
    // Puts parked and waiting rows back in line (one row, or all when row_id is empty), so that
    // the next push sends them at once; the number of rows.
    std::int64_t unpark(std::optional<std::int64_t> row_id) const;
    // All columns of the queue row, or nothing.
    std::optional<Json> event_row(std::int64_t row_id) const;
    // All columns of the record's row, or nothing.
    std::optional<Json> record_row(SyncEntityKind kind, const std::string& entity_id) const;
    // Sets the parent of this device's unsent event for that record and version, which marks the
    // event as settling the conflicts below it.
    void set_pending_event_parent(const std::string& entity_type, const std::string& entity_id,
                                  std::int64_t version, const std::string& parent_event_id) const;

    // Open conflicts (or all), oldest first, all columns, each handed to `visit` as it is read
    // from one statement (for_each_row).
    void each_conflict(bool include_resolved, const std::function<void(Json&)>& visit) const;
    std::optional<Json> conflict(const std::string& conflict_id) const;
    void mark_conflict_resolved(const std::string& conflict_id, const std::string& resolution,
                                const std::string& now) const;

private:
    std::shared_ptr<SharedStore> store_;
};

}  // namespace tovu
