#pragma once
// What the device sync map shows, read from the shared database without widgets, so that the
// dialog and `tovu devices` read the same rows the same way.
#include <cstdint>
#include <string>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

class SharedStore;

struct DeviceRow {
    std::string device_id;
    std::string status;          // "synced" for this device, "unknown" for every other one
    std::int64_t projects_count = 0;
    std::string last_seen;       // always "local": nothing records when a device was last seen
};

// Column keys and headings of the device table, in order.
struct DeviceColumn {
    const char* key;
    const char* heading;
    int width;
};
inline constexpr DeviceColumn kDeviceColumns[] = {
    {"device_id", "device_id", 300},
    {"status", "sync_status", 120},
    {"projects_count", "projects", 90},
    {"last_seen", "last_seen", 220},
};

// One row per device of project_device_paths plus this device, ordered by device id.
std::vector<DeviceRow> read_device_rows(SharedStore& store, const std::string& local_device_id);

// {"device_id", "status", "projects_count", "last_seen"} in the table's column order.
Json device_row_json(const DeviceRow& row);

// The dialog's status line: "synced" when nothing waits to be sent and no conflict is open;
// otherwise the counts that are not zero, e.g. "2 pending (1 parked), 3 open conflicts".
std::string sync_summary_text(const Json& status, std::int64_t open_conflicts);

// What one side of a conflict shows: a page's text, any other record's content as JSON.
std::string conflict_side_text(const Json& payload);

// A listed conflict (one record, SyncClient::conflicts) as the device map shows it: this
// device's side (its newest own side, else what the record holds) and the other one.
struct ConflictRowView {
    std::string conflict_id;
    std::string record;  // "<entity type> <entity id>"
    std::string local_text;
    std::string remote_text;
    std::int64_t local_version = 0;
    std::int64_t remote_version = 0;
    std::string found;  // when the conflict was first recorded
    std::int64_t sides = 0;
    std::string local_device, remote_device;
    std::string local_time, remote_time;
    std::string entity_type;
};
ConflictRowView conflict_row_view(const Json& conflict);

// "Device: <id>\n\nProjects:\n" and one "- <project_id>: <local_path>\n" per project row,
// most recently updated first.
std::string device_details_text(SharedStore& store, const std::string& device_id);

}  // namespace tovu
