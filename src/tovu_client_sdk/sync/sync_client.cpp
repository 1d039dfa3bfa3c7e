/*
 * Puts the sync engine behind calls that return plain JSON maps and counts. The constructor ties
 * one store, one repository and one engine to the same configuration folder; local changes, pushes
 * and pulls go through the engine, while queue counts and retries go straight to the repository.
 * Control comes back from the engine through one callback, which writes a page by way of its vault
 * when the vault was made on this device.
 */
#include "tovu_client_sdk/sync/sync_client.hpp"

#include <algorithm>
#include <charconv>

#include "tovu_client_sdk/common/device_id.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"

namespace tovu {
namespace {

// A missing, null, fractional or text value reads as 0, so callers need no check of their own.
std::int64_t int_member(const Json& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

// Members are initialised in the order the header declares them: the store is opened from
// config_dir_, since the parameter has been moved from by then, and db_path_ and repository_ need
// store_ to be set.
SyncClient::SyncClient(fs::path config_dir, std::shared_ptr<TOVUAuth> auth, std::string server_url,
                       std::shared_ptr<WallClock> clock, SyncTransport transport)
    : config_dir_(std::move(config_dir)),
      auth_(std::move(auth)),
      server_url_(detail::without_trailing_slashes(std::move(server_url))),
      store_(get_shared_store(config_dir_)),
      db_path_(store_->db_path()),
      repository_(std::make_unique<SyncRepository>(store_)) {
    DeviceIdentity identity = ensure_device_id(config_dir_);
    std::vector<std::string> former(identity.own_ids.begin(), identity.own_ids.end());
    // What remains are this device's earlier ids only; the engine compares the current id
    // separately, and records made under either count as its own.
    std::erase(former, identity.id);
    engine_ = std::make_shared<SyncEngine>(SyncEngineOptions{.store = store_,
                                                             .auth = auth_,
                                                             .server_url = server_url_,
                                                             .user_id = "local",
                                                             .device_id = identity.id,
                                                             .former_device_ids = std::move(former),
                                                             .clock = std::move(clock),
                                                             .transport = std::move(transport)});
    // The callback holds a bare pointer to this client, so it is valid only while the client
    // lives. It reads page_writer_ when it runs, so that writer may be set after construction.
    engine_->set_page_version_writer(
        [this](const std::string& page_id, const std::string& content) { return write_through_vault(page_id, content); });
}

// Defined here because the header only forward-declares SyncRepository, and unique_ptr needs the
// complete type to delete it.
SyncClient::~SyncClient() = default;

std::int64_t SyncClient::add_event(const std::string& event_type, const std::string& entity_type,
                                   const std::string& entity_id, const Json& payload) {
    std::optional<std::int64_t> version;
    if (payload.is_object()) {
        auto it = payload.find("version");
        // This runs before the engine is called, so a version that cannot be read throws with
        // nothing applied or queued.
        if (it != payload.end() && !is_empty(*it)) version = detail::whole_number(*it);
    }
    // A deletion that names no version is a change made here now: one version above the record's,
    // as any other write, so that an edit made before it elsewhere never counts as newer.
    const bool is_delete = event_type == "delete" || event_type == "tombstone";
    // With next_version the engine replaces the 1 given here for the record kinds it applies:
    // deleting a record at version 4 makes version 5. An upsert without a version stays at 1, so
    // on a record already at 3 it is queued but does not change the record.
    std::string event_id = engine_->create_and_apply_event({.entity_type = entity_type,
                                                       .entity_id = entity_id,
                                                       .operation = event_type,
                                                       .payload = payload,
                                                       .version = version.value_or(1),
                                                       .parent_event_id = std::nullopt,
                                                       .next_version = is_delete && !version});
    auto row = store_->get_sync_event_by_event_id(event_id);
    return row ? int_member(*row, "id") : 0;
}

Json SyncClient::_pending_events() { return repository_->pending_rows(); }

namespace {

// Renames the engine's "sent" to "pushed" and drops whatever else the result holds.
Json push_view(const Json& result) {
    auto it = result.find("status");
    return Json{{"status", it != result.end() ? *it : Json(nullptr)},
                {"pushed", int_member(result, "sent")},
                {"total", int_member(result, "total")}};
}

}  // namespace

Json SyncClient::push_events(const std::string& /*device_id*/, const CancelHandle& cancel) {
    return push_view(engine_->push_events(100, cancel));
}

Json SyncClient::sync_now(const CancelHandle& cancel) {
    // Must come before the push, so that the edits it records are already queued when the push
    // reads its rows.
    if (local_changes_scan_) local_changes_scan_(cancel);
    // In this mode 100 is a batch size, not a ceiling: 250 rows go out as 100, 100 and 50, each
    // tried once. A refused row is recorded rather than thrown, so the pull still follows.
    Json push = push_view(engine_->push_events(100, cancel, PushMode::user_started));
    Json pull = engine_->pull_and_apply(std::nullopt, kPullPageEvents, cancel);
    return Json{{"push", std::move(push)}, {"pull", std::move(pull)}};
}

Json SyncClient::pull_events(const std::string& /*device_id*/, const std::optional<std::string>& since,
                             const CancelHandle& cancel) {
    std::optional<std::int64_t> since_event_id;
    if (since && !since->empty() && std::all_of(since->begin(), since->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(since->data(), since->data() + since->size(), n);
        // "0042" gives 42. Digits too large for 64 bits leave this unset, as "12a" or "-5" do, and
        // the pull then starts from the stored position.
        if (ec == std::errc() && end == since->data() + since->size()) since_event_id = n;
    }
    engine_->pull_and_apply(since_event_id, kPullPageEvents, cancel);
    return Json::array();
}

Json SyncClient::get_sync_status() {
    const SyncQueueCounts counts = repository_->queue_counts(engine_->clock()->now_text());
    return Json{{"status", "ok"},        {"db_path", path_text(db_path_)}, {"pending", counts.pending},
                {"total", counts.total}, {"failed", counts.failed},         {"waiting", counts.waiting}};
}

Json SyncClient::retry(std::optional<std::int64_t> row_id) {
    const std::int64_t retried = repository_->unpark(row_id);
    // Zero is an error only when a row was named; the second look-up tells an unknown id from a
    // row that needed no retry. Without an id, zero just means nothing was held back.
    if (row_id && retried == 0) {
        if (!repository_->event_row(*row_id)) throw Error("no sync queue row with id " + std::to_string(*row_id));
        throw Error("sync queue row " + std::to_string(*row_id) + " is neither parked nor waiting");
    }
    return Json{{"status", "ok"}, {"retried", retried}};
}

// Every empty result means the page was not confirmed as written through its vault.
std::optional<std::int64_t> SyncClient::write_through_vault(const std::string& page_id, const std::string& content) {
    if (!page_writer_) return std::nullopt;
    auto page = repository_->record_row(SyncEntityKind::vault_page, page_id);
    if (!page) return std::nullopt;
    const std::string vault_id = text_or(*page, "vault_id");
    auto vault = vault_id.empty() ? std::nullopt : repository_->record_row(SyncEntityKind::vault, vault_id);
    // Only a vault made here has its folder here; another device's path may name anything.
    if (!vault || !engine_->is_own_device(text_or(*vault, "created_device_id"))) return std::nullopt;
    const std::string root = text_or(*vault, "root_path");
    const std::string rel_path = text_or(*page, "rel_path");
    if (root.empty() || rel_path.empty()) return std::nullopt;
    // The writer returns nothing, so the version on either side of the call is the evidence that
    // this page's row was written: 4 then 5 returns 5, 4 then 4 returns nothing.
    const std::int64_t before = store_->get_entity_version("vault_page", page_id);
    page_writer_(path_from_text(root), rel_path, content);
    const std::int64_t after = store_->get_entity_version("vault_page", page_id);
    // The vault names its pages by its folder's text; a row written under another text is not
    // this page, and the settlement then goes through the sync write instead.
    if (after <= before) return std::nullopt;
    return after;
}

}  // namespace tovu
