#include "tovu_client_sdk/sync/sync_engine.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"

namespace tovu {
namespace detail {

std::int64_t whole_number(const Json& value) {
    auto refuse = [&value]() -> std::int64_t {
        throw ParseError("not a whole number: " + utf8_prefix(to_text(value), 100));
    };
    switch (value.type()) {
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            auto n = value.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return refuse();
            return static_cast<std::int64_t>(n);
        }
        case Json::value_t::number_float: {
            double cut = std::trunc(value.get<double>());
            // 2^63 is the first double beyond the range; anything at or past it cannot be held.
            if (!std::isfinite(cut) || cut >= 9223372036854775808.0 || cut < -9223372036854775808.0) return refuse();
            return static_cast<std::int64_t>(cut);
        }
        case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case Json::value_t::string: {
            std::string text = trim(value.get_ref<const std::string&>());
            std::string_view digits = text;
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            if (digits.empty() || digits.front() == '+') return refuse();
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec != std::errc() || end != digits.data() + digits.size()) return refuse();
            return n;
        }
        default: return refuse();
    }
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace detail

namespace {

// A pull may carry a service's whole history, so sync replies get the larger cap.
HttpOptions sync_http_options(const CancelHandle& cancel) {
    return {.max_reply_bytes = kLargeReplyBytes, .cancel = cancel};
}

// A column value of a queue row as text; a missing or null column gives "".
std::string column_text(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return "";
    return to_text(*it);
}

// A column that the service expects as a string or null.
Json column_or_null(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return nullptr;
    return to_text(*it);
}

Json push_event_of(const Json& row, const std::string& device_id) {
    std::int64_t version = 1;
    if (auto it = row.find("entity_version"); it != row.end() && !is_empty(*it)) {
        try {
            version = detail::whole_number(*it);
        } catch (const ParseError&) {
            version = 1;  // another writer stored something odd; the event still deserves to travel
        }
        if (version == 0) version = 1;
    }
    std::string payload = column_text(row, "payload_json");
    std::string source = column_text(row, "source_device_id");
    return Json{{"event_id", column_or_null(row, "event_id")},
                {"event_type", column_text(row, "event_type")},
                {"entity_type", column_text(row, "entity_type")},
                {"entity_id", column_text(row, "entity_id")},
                {"entity_version", version},
                {"payload_json", payload.empty() ? std::string("{}") : payload},
                {"source_device_id", source.empty() ? device_id : source},
                {"parent_event_id", column_or_null(row, "parent_event_id")}};
}

// What a failed reply tells the user: its status and the start of its body, always valid UTF-8.
std::string status_failure(long status, const std::string& body) {
    std::string text = "HTTP " + std::to_string(status);
    if (!body.empty()) text += ": " + replace_invalid_utf8(body);
    return text;
}

Json pull_error(const std::string& message) {
    return Json{{"status", "error"}, {"message", message}, {"applied", 0}, {"conflicts", 0}, {"total", 0}};
}

Json pull_ok(std::int64_t applied, std::int64_t conflicts, std::int64_t total) {
    return Json{{"status", "ok"}, {"applied", applied}, {"conflicts", conflicts}, {"total", total}};
}

}  // namespace

SyncEngine::SyncEngine(SyncEngineOptions options)
    : store_(std::move(options.store)),
      auth_(std::move(options.auth)),
      server_url_(detail::without_trailing_slashes(std::move(options.server_url))),
      user_id_(std::move(options.user_id)),
      device_id_(std::move(options.device_id)) {}

std::string SyncEngine::generate_event_id(const std::string& entity_type, const std::string& entity_id,
                                          const std::string& operation, std::int64_t version) const {
    std::string joined = entity_type + ":" + entity_id + ":" + operation + ":" + std::to_string(version) + ":" + device_id_;
    return sha256_hex(joined).substr(0, 32);
}

std::string SyncEngine::generate_event_id(const std::string& entity_type, const std::string& entity_id,
                                          const std::string& operation, const Json& version) const {
    if (!version.is_number_integer() && !version.is_string()) {
        throw ParseError("event version is not a whole number: " + utf8_prefix(to_text(version), 100));
    }
    return generate_event_id(entity_type, entity_id, operation, detail::whole_number(version));
}

std::string SyncEngine::create_sync_event(const CreateSyncEventOptions& options) {
    std::string event_id = generate_event_id(options.entity_type, options.entity_id, options.operation, options.version);
    if (store_->get_sync_event_by_event_id(event_id)) return event_id;
    store_->enqueue_sync_event({.user_id = user_id_,
                                .event_id = event_id,
                                .event_type = options.operation,
                                .entity_type = options.entity_type,
                                .entity_id = options.entity_id,
                                .payload = options.payload,
                                .entity_version = options.version,
                                .source_device_id = device_id_,
                                .parent_event_id = options.parent_event_id});
    return event_id;
}

HttpHeaders SyncEngine::_headers() {
    if (!auth_) return {};
    std::string token;
    try {
        token = auth_->get_access_token();
    } catch (const std::exception&) {
        return {};
    }
    if (token.empty()) return {};
    return {{"Authorization", "Bearer " + token}};
}

Json SyncEngine::push_events(std::int64_t limit, const CancelHandle& cancel) {
    Json rows = store_->list_pending_sync_events(user_id_, limit);
    std::int64_t sent = 0;
    std::int64_t total = 0;
    const std::string url = join_url(server_url_, "/api/sync/push");
    for (const auto& row : rows) {
        if (cancel) cancel->throw_if_cancelled();
        ++total;
        const std::int64_t row_id = row.at("id").get<std::int64_t>();
        Json body = Json::object();
        body["device_id"] = device_id_;
        body["events"] = Json::array({push_event_of(row, device_id_)});
        std::string failure;
        try {
            HttpResponse reply = http_post_json(url, body, _headers(), kSyncTimeoutSeconds, sync_http_options(cancel));
            if (reply.status >= 400) failure = status_failure(reply.status, reply.body);
        } catch (const CancelledError&) {
            throw;  // stopped by the user: not the service's failure, the row stays as it was
        } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "request failed";
        }
        // Database failures are not the service's: they reach the caller.
        if (failure.empty()) {
            store_->mark_sync_event_sent(row_id);
            ++sent;
        } else {
            store_->increment_sync_event_retry(row_id, failure);
        }
    }
    return Json{{"status", "ok"}, {"sent", sent}, {"total", total}};
}

Json SyncEngine::pull_and_apply(std::optional<std::int64_t> since_event_id, std::int64_t limit,
                                const CancelHandle& cancel) {
    Json body = Json::object();
    body["device_id"] = device_id_;
    if (since_event_id) body["since_event_id"] = *since_event_id;
    HttpResponse reply;
    try {
        reply = http_post_json(join_url(server_url_, "/api/sync/pull"), body, _headers(), kSyncTimeoutSeconds,
                               sync_http_options(cancel));
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        return pull_error(e.what());
    }
    if (reply.status >= 400) return pull_error(utf8_prefix(status_failure(reply.status, reply.body), 2000));

    // The parser refuses deep nesting and ill-formed UTF-8, so hostile replies land here.
    Json parsed = try_parse_json(reply.body);
    reply.body.clear();
    if (parsed.is_discarded()) return pull_error("sync pull reply is not JSON");
    if (is_empty(parsed)) return pull_ok(0, 0, 0);
    if (!parsed.is_object()) return pull_error("sync pull reply is not a JSON object");
    auto it = parsed.find("events");
    if (it == parsed.end() || is_empty(*it)) return pull_ok(0, 0, 0);
    if (!it->is_array()) return pull_error("sync pull reply member 'events' is not a list");

    const Json& events = *it;
    const auto total = static_cast<std::int64_t>(events.size());
    const std::int64_t handled = std::min(total, std::max<std::int64_t>(limit, 0));
    std::int64_t applied = 0;
    std::int64_t conflicts = 0;
    for (std::int64_t i = 0; i < handled; ++i) {
        try {
            if (_apply_remote_event(events[static_cast<std::size_t>(i)])) {
                ++applied;
            } else {
                ++conflicts;
            }
        } catch (const std::exception&) {
            // One bad event must not stop the others; it is tried again at its next delivery.
            ++conflicts;
        }
    }
    return pull_ok(applied, conflicts, total);
}

}  // namespace tovu
