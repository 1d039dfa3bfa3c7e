#pragma once
// The conflict records by record, and what the ancestry of a version needs from the queue.
//
// A record has at most one open conflict on this device; its undecided sides (the versions that
// lost and that no version here is built on) are rows of sync_conflict_sides. Conflicts written
// before sides were kept count their own columns as their sides.
//
// A ConflictRecords works on the connection of the one transaction it is handed out in
// (SyncWrite::records()), and belongs to that transaction's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

class SharedStore;
struct SyncConflictRecord;

// One queued or recorded event as the ancestry walk sees it.
struct EventNode {
    std::string event_id;
    std::int64_t version = 0;
    std::vector<std::string> parents;  // parent_event_id first, then merged_event_ids
    std::string source_device_id;
};

struct ConflictSide {
    std::string event_id;  // "" for an event that came without one
    std::int64_t version = 0;
    std::string device_id;
    std::string made_at;
    Json payload = Json::object();
};

// A record's conflict as it is listed: the open one with every open side, or a settled one.
struct ConflictGroup {
    std::string conflict_id;  // the record's oldest open conflict (any of conflict_ids settles it)
    std::vector<std::string> conflict_ids;
    std::string entity_type;
    std::string entity_id;
    std::string status;
    std::string created_at;
    Json resolution = nullptr;
    Json resolved_at = nullptr;
    std::vector<ConflictSide> sides;
};

class ConflictRecords;
namespace detail {
void reset_conflict_records(ConflictRecords& records);
}

class ConflictRecords {
public:
    struct Impl;
    explicit ConflictRecords(std::unique_ptr<Impl> impl);
    ~ConflictRecords();
    ConflictRecords(const ConflictRecords&) = delete;
    ConflictRecords& operator=(const ConflictRecords&) = delete;

    std::optional<EventNode> event_node(const std::string& event_id);
    // All columns of the queue row with that event id, or nothing.
    std::optional<Json> event_row(const std::string& event_id);

    // All columns of every queue row of the record at that version.
    Json events_at(const std::string& entity_type, const std::string& entity_id, std::int64_t version);

    // The open conflict of the record, made from `first` when there is none; its id.
    std::string open_conflict(const SyncConflictRecord& first, const std::string& now);
    // false when the conflict holds that side already.
    bool add_side(const std::string& conflict_id, const ConflictSide& side, const std::string& now);
    // One look-up: whether the record has an open conflict.
    bool has_open_conflict(const std::string& entity_type, const std::string& entity_id);
    // The record's open conflict with its open sides, or nothing.
    std::optional<ConflictGroup> open_group(const std::string& entity_type, const std::string& entity_id);
    // Settles the open sides with these event ids; a conflict left without an open side is
    // settled with `resolution`. The number of sides settled.
    std::int64_t settle_sides(const std::string& entity_type, const std::string& entity_id,
                              const std::vector<std::string>& event_ids, const std::string& resolution,
                              const std::string& now);
    // Settles every open conflict of the record and its sides.
    void settle_record(const std::string& entity_type, const std::string& entity_id, const std::string& resolution,
                       const std::string& now);
    // Sets what this device's unsent event at that version was built on (and its id, when
    // given); false when no such event is waiting.
    bool set_pending_ancestry(const std::string& entity_type, const std::string& entity_id, std::int64_t version,
                              const std::optional<std::string>& event_id, const std::optional<std::string>& parent,
                              const std::vector<std::string>& merged);

private:
    friend void detail::reset_conflict_records(ConflictRecords& records);
    std::unique_ptr<Impl> impl_;
};

// Every record's open conflict (with `include_settled`, then each settled conflict on its own),
// the records whose conflict is oldest first, each handed to `visit` as it is read.
void each_conflict_group(SharedStore& store, bool include_settled, const std::function<void(ConflictGroup&)>& visit);

// How many records have an open conflict.
std::int64_t count_open_conflict_records(SharedStore& store);

// The queue row (all columns) of the record's current version: among its events at that version,
// the one with the greatest event id; nothing when there is none.
std::optional<Json> head_event(SharedStore& store, const std::string& entity_type, const std::string& entity_id,
                               std::int64_t version);

// The record's conflict that holds this conflict id, open or settled.
std::optional<ConflictGroup> conflict_group(SharedStore& store, const std::string& conflict_id);

}  // namespace tovu
