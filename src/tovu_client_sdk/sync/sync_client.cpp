#include "tovu_client_sdk/sync/sync_client.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <charconv>

#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/store_guard.hpp"

namespace tovu {
namespace {

std::int64_t count_rows(SharedStore& store, const char* sql) {
    return detail::store_guarded([&]() -> std::int64_t {
        auto db = store.connect();
        SQLite::Statement q(*db, sql);
        return q.executeStep() ? q.getColumn(0).getInt64() : 0;
    });
}

std::int64_t int_member(const Json& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

SyncClient::SyncClient(fs::path config_dir_in, std::shared_ptr<TOVUAuth> auth_in, std::string server_url_in)
    : config_dir(std::move(config_dir_in)),
      auth(std::move(auth_in)),
      server_url(detail::without_trailing_slashes(std::move(server_url_in))),
      store(get_shared_store(config_dir)),
      db_path(store->db_path()) {
    engine = std::make_shared<SyncEngine>(SyncEngineOptions{.store = store,
                                                            .auth = auth,
                                                            .server_url = server_url,
                                                            .user_id = "local",
                                                            .device_id = store->get_or_create_device_id()});
}

std::int64_t SyncClient::add_event(const std::string& event_type, const std::string& entity_type,
                                   const std::string& entity_id, const Json& payload) {
    std::int64_t version = 1;
    if (payload.is_object()) {
        auto it = payload.find("version");
        if (it != payload.end() && !is_empty(*it)) version = detail::whole_number(*it);
    }
    std::string event_id = engine->create_sync_event({.entity_type = entity_type,
                                                      .entity_id = entity_id,
                                                      .operation = event_type,
                                                      .payload = payload,
                                                      .version = version,
                                                      .parent_event_id = std::nullopt});
    auto row = store->get_sync_event_by_event_id(event_id);
    return row ? int_member(*row, "id") : 0;
}

Json SyncClient::_pending_events() {
    return detail::store_guarded([&] {
        auto db = store->connect();
        SQLite::Statement q(*db, "SELECT * FROM sync_events WHERE pushed = 0 ORDER BY id ASC");
        return rows_of(q);
    });
}

Json SyncClient::push_events(const std::string& /*device_id*/, const CancelHandle& cancel) {
    Json result = engine->push_events(100, cancel);
    auto it = result.find("status");
    return Json{{"status", it != result.end() ? *it : Json(nullptr)},
                {"pushed", int_member(result, "sent")},
                {"total", int_member(result, "total")}};
}

Json SyncClient::pull_events(const std::string& /*device_id*/, const std::optional<std::string>& since,
                             const CancelHandle& cancel) {
    std::optional<std::int64_t> since_event_id;
    if (since && !since->empty() && std::all_of(since->begin(), since->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(since->data(), since->data() + since->size(), n);
        if (ec == std::errc() && end == since->data() + since->size()) since_event_id = n;
    }
    engine->pull_and_apply(since_event_id, 200, cancel);
    return Json::array();
}

Json SyncClient::get_sync_status() {
    const std::int64_t pending = count_rows(*store, "SELECT COUNT(*) FROM sync_events WHERE pushed = 0");
    const std::int64_t total = count_rows(*store, "SELECT COUNT(*) FROM sync_events");
    return Json{{"status", "ok"}, {"db_path", path_text(db_path)}, {"pending", pending}, {"total", total}};
}

}  // namespace tovu
