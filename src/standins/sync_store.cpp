#include "standins/sync_store.hpp"

#include <SQLiteCpp/Statement.h>

#include "tovu_client_sdk/common/timestamps.hpp"

namespace tovu::standin {
namespace {

// The members of a pushed event, in the order of their columns after user_id.
constexpr const char* kEventMembers[] = {"event_id",     "event_type",       "entity_type",    "entity_id",
                                         "entity_version", "payload_json", "source_device_id", "parent_event_id"};

// Anything but a string or an integer, such as an object, a boolean or a fraction, is stored as
// NULL.
void bind_member(SQLite::Statement& q, int index, const Json& value) {
    if (value.is_string()) {
        q.bind(index, value.get<std::string>());
    } else if (value.is_number_integer()) {
        q.bind(index, value.get<std::int64_t>());
    } else {
        q.bind(index);
    }
}

Json column_value(SQLite::Statement& q, int index) {
    auto column = q.getColumn(index);
    if (column.isNull()) return nullptr;
    if (column.isInteger()) return column.getInt64();
    return column.getString();
}

}  // namespace

SyncStore::SyncStore(const std::string& path)
    : db_(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    db_.setBusyTimeout(5000);
    db_.exec(
        "CREATE TABLE IF NOT EXISTS pushed_events ("
        " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " user_id TEXT NOT NULL,"
        " event_id TEXT,"
        " event_type TEXT,"
        " entity_type TEXT,"
        " entity_id TEXT,"
        " entity_version INTEGER,"
        " payload_json TEXT,"
        " source_device_id TEXT,"
        " parent_event_id TEXT,"
        " pushed_by_device_id TEXT,"
        " received_at TEXT NOT NULL,"
        " UNIQUE (user_id, event_id))");
    // A page of a user's history is a range of sequence numbers: without this index every page
    // would read and sort the user's whole history.
    db_.exec("CREATE INDEX IF NOT EXISTS pushed_events_user_seq ON pushed_events (user_id, seq)");
}

bool SyncStore::add(const std::string& user_id, const std::string& pushed_by, const Json& event) {
    std::lock_guard lock(mutex_);
    SQLite::Statement q(db_,
                        "INSERT OR IGNORE INTO pushed_events (user_id, event_id, event_type, entity_type, entity_id,"
                        " entity_version, payload_json, source_device_id, parent_event_id, pushed_by_device_id,"
                        " received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, user_id);
    int index = 2;
    // Fills parameters 2 to 9; a missing member is bound as NULL. A new member would shift the
    // fixed 10 and 11 below.
    for (const char* key : kEventMembers) bind_member(q, index++, event.value(key, Json()));
    q.bind(10, pushed_by);
    q.bind(11, now_timestamp());
    // An ignored duplicate changes no row, so exec() gives 0.
    return q.exec() > 0;
}

SyncStore::Page SyncStore::events_for(const std::string& user_id, const std::string& device_id,
                                     std::optional<std::int64_t> since, std::optional<std::int64_t> limit) {
    std::lock_guard lock(mutex_);
    SQLite::Statement q(db_,
                        "SELECT seq, event_id, event_type, entity_type, entity_id, entity_version, payload_json,"
                        " source_device_id, parent_event_id, pushed_by_device_id, received_at FROM pushed_events"
                        " WHERE user_id = ? AND pushed_by_device_id IS NOT ? AND seq > ? ORDER BY seq LIMIT ?");
    q.bind(1, user_id);
    q.bind(2, device_id);
    q.bind(3, since.value_or(0));
    // One more than asked tells whether more follow; no limit reads everything.
    q.bind(4, limit ? static_cast<int64_t>(*limit) + 1 : static_cast<int64_t>(-1));
    Page page;
    while (q.executeStep()) {
        if (limit && static_cast<std::int64_t>(page.events.size()) == *limit) {
            page.has_more = true;
            break;
        }
        Json event = Json::object();
        event["id"] = q.getColumn(0).getInt64();
        int index = 1;
        for (const char* key : kEventMembers) event[key] = column_value(q, index++);
        event["device_id"] = column_value(q, 9);
        event["received_at"] = column_value(q, 10);
        page.events.push_back(std::move(event));
    }
    return page;
}

}  // namespace tovu::standin
