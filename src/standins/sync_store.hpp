#pragma once
// The events that devices pushed to the Orvix stand-in, per user: in memory or in an SQLite
// file that outlives the process. An event id is kept once per user.
#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu::standin {

class SyncStore {
public:
    // ":memory:" or a file path (created with its table when missing).
    explicit SyncStore(const std::string& path);

    // Stores the event (members as the push sends them) unless the user holds its event id
    // already; returns whether it was stored.
    bool add(const std::string& user_id, const std::string& pushed_by, const Json& event);

    struct Page {
        Json events = Json::array();
        bool has_more = false;  // more events follow the last one handed out
    };

    // The user's events that other devices than `device_id` pushed, oldest first, after the
    // stand-in's own sequence number `since` when given; at most `limit` of them when given.
    Page events_for(const std::string& user_id, const std::string& device_id, std::optional<std::int64_t> since,
                    std::optional<std::int64_t> limit = std::nullopt);

private:
    std::mutex mutex_;
    SQLite::Database db_;
};

}  // namespace tovu::standin
