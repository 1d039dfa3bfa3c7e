#include "standins/sync_store.hpp"

#include <SQLiteCpp/Statement.h>

#include "tovu_client_sdk/common/timestamps.hpp"

namespace tovu::standin {
namespace {

void bind_text_or_null(SQLite::Statement& q, int index, const Json& value) {
    if (value.is_string()) {
        q.bind(index, value.get<std::string>());
    } else {
        q.bind(index);
    }
}

Json column_text_or_null(SQLite::Statement& q, int index) {
    auto column = q.getColumn(index);
    if (column.isNull()) return nullptr;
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
}

bool SyncStore::add(const std::string& user_id, const std::string& pushed_by, const Json& event) {
    std::lock_guard lock(mutex_);
    SQLite::Statement q(db_,
                        "INSERT OR IGNORE INTO pushed_events (user_id, event_id, event_type, entity_type, entity_id,"
                        " entity_version, payload_json, source_device_id, parent_event_id, pushed_by_device_id,"
                        " received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, user_id);
    bind_text_or_null(q, 2, event.value("event_id", Json()));
    bind_text_or_null(q, 3, event.value("event_type", Json()));
    bind_text_or_null(q, 4, event.value("entity_type", Json()));
    bind_text_or_null(q, 5, event.value("entity_id", Json()));
    Json version = event.value("entity_version", Json());
    if (version.is_number_integer()) {
        q.bind(6, version.get<std::int64_t>());
    } else {
        q.bind(6);
    }
    bind_text_or_null(q, 7, event.value("payload_json", Json()));
    bind_text_or_null(q, 8, event.value("source_device_id", Json()));
    bind_text_or_null(q, 9, event.value("parent_event_id", Json()));
    q.bind(10, pushed_by);
    q.bind(11, now_timestamp());
    return q.exec() > 0;
}

Json SyncStore::events_for(const std::string& user_id, const std::string& device_id, std::optional<std::int64_t> since) {
    std::lock_guard lock(mutex_);
    SQLite::Statement q(db_,
                        "SELECT seq, event_id, event_type, entity_type, entity_id, entity_version, payload_json,"
                        " source_device_id, parent_event_id, pushed_by_device_id, received_at FROM pushed_events"
                        " WHERE user_id = ? AND pushed_by_device_id IS NOT ? AND seq > ? ORDER BY seq");
    q.bind(1, user_id);
    q.bind(2, device_id);
    q.bind(3, since.value_or(0));
    Json events = Json::array();
    while (q.executeStep()) {
        Json event = Json::object();
        event["id"] = q.getColumn(0).getInt64();
        event["event_id"] = column_text_or_null(q, 1);
        event["event_type"] = column_text_or_null(q, 2);
        event["entity_type"] = column_text_or_null(q, 3);
        event["entity_id"] = column_text_or_null(q, 4);
        event["entity_version"] = q.getColumn(5).isNull() ? Json(nullptr) : Json(q.getColumn(5).getInt64());
        event["payload_json"] = column_text_or_null(q, 6);
        event["source_device_id"] = column_text_or_null(q, 7);
        event["parent_event_id"] = column_text_or_null(q, 8);
        event["device_id"] = column_text_or_null(q, 9);
        event["received_at"] = column_text_or_null(q, 10);
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace tovu::standin
