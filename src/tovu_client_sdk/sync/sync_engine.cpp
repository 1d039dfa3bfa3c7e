#include "tovu_client_sdk/sync/sync_engine.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"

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
            // An unsigned value above the signed maximum, such as 9223372036854775808, would turn
            // negative in the cast below, so it is refused instead.
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return refuse();
            return static_cast<std::int64_t>(n);
        }
        case Json::value_t::number_float: {
            // The fraction goes first, so 2.9 gives 2 and -2.9 gives -2. NaN, infinities and
            // values out of range must be refused before the cast, whose result would be undefined
            // for them. The lower bound itself fits, hence "<" there and ">=" above.
            double cut = std::trunc(value.get<double>());
            // 2^63 is the first double beyond the range; anything at or past it cannot be held.
            if (!std::isfinite(cut) || cut >= 9223372036854775808.0 || cut < -9223372036854775808.0) return refuse();
            return static_cast<std::int64_t>(cut);
        }
        case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case Json::value_t::string: {
            std::string text = trim(value.get_ref<const std::string&>());
            std::string_view digits = text;
            // from_chars reads a leading minus but no plus, so one plus is taken off here: "+7"
            // gives 7, while "++7" is refused.
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            if (digits.empty() || digits.front() == '+') return refuse();
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            // The parse must use up the whole text: "12abc" stops at the "a" and "3.0" at the dot,
            // so both are refused, although the JSON number 3.0 is accepted above. A text too
            // large for 64 bits comes back as an error code.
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

std::chrono::seconds push_backoff(std::int64_t failures) {
    auto wait = kPushBackoffStart;
    // One failure waits 5 s, two 10 s, seven 320 s. The tenth would give 2560 s and the eleventh
    // 5120 s, which is cut to 3600. The loop ends once the cap is reached, so a huge count can
    // neither overflow nor spin.
    for (std::int64_t i = 1; i < failures && wait < kPushBackoffCap; ++i) wait *= 2;
    return std::min(wait, kPushBackoffCap);
}

}  // namespace detail

namespace {

// A push's reply and a failed pull's reply are held whole within the larger cap; a pull's events
// are read as they arrive, and the cap bounds each one of them.
HttpOptions sync_http_options() { return {.max_reply_bytes = kLargeReplyBytes}; }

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

// Shapes a queue row as the event the service receives. Gaps are filled so that an incomplete row
// can still be sent: version 1, payload "{}", this device as the source. The payload travels as
// JSON text inside a string, not as a nested object.
Json push_event_of(const Json& row, const std::string& device_id) {
    std::int64_t version = 1;
    if (auto it = row.find("entity_version"); it != row.end() && !is_empty(*it)) {
        try {
            version = detail::whole_number(*it);
        } catch (const ParseError&) {
            version = 1;  // another writer stored something odd; the event still deserves to travel
        }
        // A number that is cut to 0, such as 0.4, goes out as version 1 as well.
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

// Carries the same counters as pull_ok, all zero, so a caller can read them without looking at the
// status first.
Json pull_error(const std::string& message) {
    return Json{{"status", "error"}, {"message", message}, {"applied", 0}, {"conflicts", 0}, {"total", 0}, {"new", 0}};
}

Json pull_ok(std::int64_t applied, std::int64_t conflicts, std::int64_t total, std::int64_t fresh) {
    return Json{{"status", "ok"}, {"applied", applied}, {"conflicts", conflicts}, {"total", total}, {"new", fresh}};
}

// Why a reply does not accept a pushed event, or "" when it does. Only a 2xx reply counts: a
// redirect is never followed, and a captive portal's page answers 200 with HTML, so the body
// must be empty or JSON as well.
std::string push_refusal(const HttpResponse& reply) {
    if (reply.status < 200 || reply.status > 299) return status_failure(reply.status, reply.body);
    // Blank text is not a JSON document, so a reply without a body, such as a 204, has to be
    // accepted before the parse below.
    if (trim(reply.body).empty()) return "";
    if (try_parse_json(reply.body).is_discarded()) {
        return "HTTP " + std::to_string(reply.status) + ": push reply is not JSON: " +
               utf8_prefix(replace_invalid_utf8(reply.body), 200);
    }
    return "";
}

// A missing, null or non-integer column counts as 0, so a row without a failure count starts at
// its first failure.
std::int64_t int_column(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// A push sends one request per event: over one kept connection they cost a connection each no
// longer. The connection is the push's (see PushConnection), so that nothing stays open, and no
// worker of the service stays taken, between pushes; other requests connect as before.
thread_local HttpSession* t_push_connection = nullptr;

struct PushConnection {
    HttpSession session;
    HttpSession* before = t_push_connection;
    PushConnection() { t_push_connection = &session; }
    ~PushConnection() { t_push_connection = before; }
    PushConnection(const PushConnection&) = delete;
    PushConnection& operator=(const PushConnection&) = delete;
};

SyncTransport http_transport() {
    return [](const std::string& url, const Json& body, const HttpHeaders& headers, const CancelHandle& cancel,
              const HttpBodySink& sink) {
        HttpOptions options = sync_http_options();
        options.cancel = cancel;
        options.session = t_push_connection;
        options.body_sink = sink;
        return http_post_json(url, body, headers, kSyncTimeoutSeconds, std::move(options));
    };
}

}  // namespace

SyncEngine::SyncEngine(SyncEngineOptions options)
    : store_(std::move(options.store)),
      auth_(std::move(options.auth)),
      server_url_(detail::without_trailing_slashes(std::move(options.server_url))),
      user_id_(std::move(options.user_id)),
      device_id_(std::move(options.device_id)),
      former_device_ids_(std::move(options.former_device_ids)),
      clock_(options.clock ? std::move(options.clock) : system_wall_clock()),
      transport_(options.transport ? std::move(options.transport) : http_transport()) {
    repository_ = std::make_unique<SyncRepository>(store_);
}

// Defined here because the header only forward-declares SyncRepository, and the unique_ptr needs
// the complete type to delete it.
SyncEngine::~SyncEngine() = default;

bool SyncEngine::is_own_device(const std::string& device_id) const {
    if (device_id.empty()) return false;
    return device_id == device_id_ ||
           std::find(former_device_ids_.begin(), former_device_ids_.end(), device_id) != former_device_ids_.end();
}

std::string SyncEngine::generate_event_id(const std::string& entity_type, const std::string& entity_id,
                                          const std::string& operation, std::int64_t version) const {
    return sync_event_id(entity_type, entity_id, operation, version, device_id_);
}

std::string SyncEngine::generate_event_id(const std::string& entity_type, const std::string& entity_id,
                                          const std::string& operation, const Json& version) const {
    // Stricter than whole_number, which would cut 2.9 to 2 and so give it the id of version 2.
    if (!version.is_number_integer() && !version.is_string()) {
        throw ParseError("event version is not a whole number: " + utf8_prefix(to_text(version), 100));
    }
    return generate_event_id(entity_type, entity_id, operation, detail::whole_number(version));
}

namespace {

// The event id of a queue row, when there is one.
std::optional<std::string> event_id_of(const std::optional<Json>& row) {
    if (!row) return std::nullopt;
    auto id = row->find("event_id");
    if (id == row->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

// The queue row of a change this device makes.
EnqueueSyncEventOptions own_event(const CreateSyncEventOptions& options, const std::string& event_id,
                                  const std::string& user_id, const std::string& device_id) {
    return {.user_id = user_id,
            .event_id = event_id,
            .event_type = options.operation,
            .entity_type = options.entity_type,
            .entity_id = options.entity_id,
            .payload = options.payload,
            .entity_version = options.version,
            .source_device_id = device_id,
            .parent_event_id = options.parent_event_id};
}

}  // namespace

std::string SyncEngine::create_sync_event(const CreateSyncEventOptions& options) {
    std::string event_id = generate_event_id(options.entity_type, options.entity_id, options.operation, options.version);
    if (store_->get_sync_event_by_event_id(event_id)) return event_id;
    std::optional<std::string> parent = options.parent_event_id;
    if (!parent) {
        // Built on the record's current version, when it is above it.
        auto session = repository_->session();
        session->transaction([&](SyncWrite& write) {
            const std::int64_t local = write.entity_version(options.entity_type, options.entity_id);
            if (options.version <= local) return;
            parent = event_id_of(write.current_event(options.entity_type, options.entity_id, local));
        });
    }
    CreateSyncEventOptions built = options;
    built.parent_event_id = parent;
    store_->enqueue_sync_event(own_event(built, event_id, user_id_, device_id_));
    return event_id;
}


std::string SyncEngine::create_and_apply_event(const CreateSyncEventOptions& options) {
    const SyncEntityKind kind = sync_entity_kind(options.entity_type);
    if (kind == SyncEntityKind::none) return create_sync_event(options);
    const bool is_delete = options.operation == "delete" || options.operation == "tombstone";
    if (!is_delete && !options.payload.is_object()) {
        throw ParseError("payload of a " + options.entity_type + " event is not a JSON object");
    }
    std::string event_id;
    auto session = repository_->session();
    session->transaction([&](SyncWrite& write) {
        const std::int64_t local = write.entity_version(options.entity_type, options.entity_id);
        CreateSyncEventOptions built = options;
        if (options.next_version) built.version = local + 1;
        event_id = generate_event_id(built.entity_type, built.entity_id, built.operation, built.version);
        if (write.knows_event(event_id)) return;
        const std::string now = clock_->now_text();
        const std::optional<Json> current = write.current_event(options.entity_type, options.entity_id, local);
        // Built on the record's current version, when it is above it.
        if (!built.parent_event_id && built.version > local) built.parent_event_id = event_id_of(current);
        const bool wins = built.version > local ||
                          (built.version == local && (!current || event_id > column_text(*current, "event_id")));
        try {
            if (wins && is_delete) _apply_delete(write, built.entity_type, built.entity_id, built.version, now);
            if (wins && !is_delete) {
                _apply_upsert(write, built.entity_type, built.entity_id, built.payload, built.version, now);
            }
        } catch (const std::exception&) {
            // A change the records here cannot hold (a page without its vault) is only queued, as
            // a hand-made event always was: its statement is undone, the transaction goes on.
        }
        write.record_event(own_event(built, event_id, user_id_, device_id_), false, now, EventOrigin::this_device);
    });
    return event_id;
}

HttpHeaders SyncEngine::_headers(const CancelHandle& cancel) {
    if (!auth_) return {};
    std::string token;
    try {
        token = auth_->get_access_token(cancel);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        return {};
    }
    if (token.empty()) return {};
    return {{"Authorization", "Bearer " + token}};
}

Json SyncEngine::push_events(std::int64_t limit, const CancelHandle& cancel, PushMode mode) {
    PushConnection connection;
    auto session = repository_->session();
    const Clock::time_point started = clock_->now();
    const bool user_started = mode == PushMode::user_started;
    std::int64_t sent = 0;
    std::int64_t total = 0;
    std::int64_t after_id = 0;
    const std::string url = join_url(server_url_, "/api/sync/push");
    // The token is read once per push rather than per event (three files each time), and again
    // after a refused send, which an access token that expired meanwhile would explain.
    HttpHeaders headers = _headers(cancel);
    for (;;) {
        // Rows past the last one tried, so that a row that fails now is not tried again in this push.
        Json rows = session->sendable_rows(user_id_, limit, format_timestamp(started), after_id, user_started);
        if (rows.empty()) break;
        after_id = rows.back().at("id").get<std::int64_t>();
        for (const auto& row : rows) {
            if (cancel) cancel->throw_if_cancelled();
            ++total;
            const std::int64_t row_id = row.at("id").get<std::int64_t>();
            Json body = Json::object();
            body["device_id"] = device_id_;
            body["events"] = Json::array({push_event_of(row, device_id_)});
            std::string failure;
            try {
                failure = push_refusal(transport_(url, body, headers, cancel, {}));
            } catch (const CancelledError&) {
                throw;
            } catch (const std::exception& e) {
                failure = e.what();
                if (failure.empty()) failure = "request failed";
            }
            // Database failures are not the service's: they reach the caller.
            if (failure.empty()) {
                session->mark_sent(row_id);
                ++sent;
                continue;
            }
            headers = _headers(cancel);
            const Clock::time_point now = clock_->now();
            PushFailure record{.row_id = row_id, .error = failure, .failed_attempts = int_column(row, "failed_attempts") + 1};
            if (record.failed_attempts >= kPushParkAfter) {
                record.parked_at = format_timestamp(now);
            } else {
                record.next_attempt_at = format_timestamp(now + detail::push_backoff(record.failed_attempts));
            }
            session->record_failure(record);
        }
        if (!user_started) break;
    }
    session->flush_sent();
    return Json{{"status", "ok"}, {"sent", sent}, {"total", total}};
}

std::string SyncEngine::_account() {
    if (!auth_) return "";
    try {
        std::string user = auth_->get_user_id();
        return user.empty() ? auth_->get_user_email() : user;
    } catch (const std::exception&) {
        return "";
    }
}

namespace {

// The service's own sequence number of an event, when it gives one.
std::optional<std::int64_t> service_event_id(const Json& event) {
    if (!event.is_object()) return std::nullopt;
    auto it = event.find("id");
    if (it == event.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::string remote_event_id(const Json& event) {
    if (!event.is_object()) return "";
    auto it = event.find("event_id");
    return it == event.end() || is_empty(*it) ? std::string() : trim(to_text(*it));
}

}  // namespace

// One pull as it goes: the position it reached, its counts, and the events of the page being read
// that wait for their batch.
struct SyncEngine::PullRun {
    std::string account;
    std::optional<std::int64_t> stored;          // the position kept before this pull
    std::optional<std::int64_t> since_event_id;  // the caller's, when given
    std::optional<std::int64_t> position;
    std::int64_t applied = 0;
    std::int64_t conflicts = 0;
    std::int64_t total = 0;
    std::int64_t fresh = 0;
    bool stalled = false;  // an event could not be recorded: the position waits before it
    std::vector<Json> batch;
    std::size_t batch_bytes = 0;
    CancelHandle cancel;
};

namespace {

// Why a pull ends with its error map.
class PullFailure : public Error {
public:
    using Error::Error;
};

// The event id that the first bytes of an event name, when they name one, to say which it was.
std::string named_event_id(const std::string& head) {
    const auto key = head.find("\"event_id\"");
    if (key == std::string::npos) return "";
    std::size_t i = key + 10;
    while (i < head.size() && (head[i] == ' ' || head[i] == ':' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
    if (i >= head.size() || head[i] != '"') return "";
    const auto close = head.find_first_of("\"\\", i + 1);
    if (close == std::string::npos || close - i - 1 > 200) return "";
    return replace_invalid_utf8(head.substr(i + 1, close - i - 1));
}

std::string too_large_message(const JsonValueTooLargeError& e, const std::optional<std::int64_t>& position) {
    if (!e.element()) return std::string("reply too large: ") + e.what();
    std::string text = "reply too large: event " + std::to_string(*e.element() + 1) + " of the reply";
    const std::string id = named_event_id(e.head());
    if (!id.empty()) text += " (event_id " + id + ")";
    text += " is over " + std::to_string(kLargeReplyBytes >> 20) + " MiB";
    if (position) text += "; events up to service event " + std::to_string(*position) + " were applied";
    return text;
}

}  // namespace

void SyncEngine::apply_pulled_batch(SyncSession& session, PullRun& run) {
    // A merge is written once its transaction ends, built on the versions it saw: a transaction
    // ends after the event that found one, so that no later event moves the record first.
    for (std::size_t from = 0; from < run.batch.size();) {
        const std::size_t next = apply_pulled_events(session, run, from);
        write_pending_merges(session);
        from = next;
    }
    run.batch.clear();
    run.batch_bytes = 0;
}

std::size_t SyncEngine::apply_pulled_events(SyncSession& session, PullRun& run, std::size_t from) {
    std::vector<std::string> ids;
    ids.reserve(run.batch.size() - from);
    for (std::size_t i = from; i < run.batch.size(); ++i) ids.push_back(remote_event_id(run.batch[i]));
    const std::optional<std::int64_t> before = run.position;
    std::size_t next = run.batch.size();
    pending_merges_.clear();  // those of a batch that was taken back
    try {
        session.batch([&] {
            // Events the queue holds cost nothing more than this one look-up for all of them.
            const std::unordered_set<std::string> known = session.known_events(ids);
            for (std::size_t i = from; i < run.batch.size(); ++i) {
                if (run.cancel) run.cancel->throw_if_cancelled();
                const Json& event = run.batch[i];
                const std::string& id = ids[i - from];
                ++run.total;
                const std::optional<std::int64_t> seq = service_event_id(event);
                if (!id.empty() && known.count(id)) {
                    ++run.applied;
                } else {
                    try {
                        switch (apply_event(session, event)) {
                            case Applied::applied: ++run.fresh; [[fallthrough]];
                            case Applied::known:
                            case Applied::outdated: ++run.applied; break;
                            case Applied::kept_local:
                            case Applied::conflict: ++run.conflicts; break;
                        }
                    } catch (const CancelledError&) {
                        throw;
                    } catch (const StoreError&) {
                        // Not the event's fault: the position stays before it, so that the next
                        // pull delivers it again.
                        ++run.conflicts;
                        run.stalled = true;
                    } catch (const std::exception&) {
                        // An event that can never apply must not hold up the others.
                        ++run.conflicts;
                    }
                }
                if (seq && !run.stalled && (!run.position || *seq > *run.position)) run.position = seq;
                if (!pending_merges_.empty()) {
                    next = i + 1;
                    break;
                }
            }
            if (run.position && run.position != before) {
                std::int64_t keep = *run.position;
                if (run.since_event_id && run.stored && *run.stored > keep) keep = *run.stored;
                session.set_position(run.account, server_url_, keep, clock_->now_text());
            }
        });
    } catch (const StoreError& e) {
        // The batch was taken back whole, and the position with it; what earlier batches applied stays.
        pending_merges_.clear();
        run.batch.clear();
        run.position = before;
        throw PullFailure(std::string("sync pull could not record its events: ") + e.what());
    }
    return next;
}

Json SyncEngine::pull_and_apply(std::optional<std::int64_t> since_event_id, std::int64_t limit,
                                const CancelHandle& cancel) {
    auto session = repository_->session();
    // Notes received while their vault had no folder here go into the folder it has now.
    adopt_strays(*session);
    PullRun run;
    run.account = _account();
    run.stored = session->position(run.account, server_url_);
    run.since_event_id = since_event_id;
    run.position = since_event_id ? since_event_id : run.stored;
    run.cancel = cancel;
    const std::int64_t page_size = std::max<std::int64_t>(limit, 1);
    bool started_over = false;

    try {
        for (;;) {
            if (cancel) cancel->throw_if_cancelled();
            Json body = Json::object();
            body["device_id"] = device_id_;
            if (run.position) body["since_event_id"] = *run.position;
            body["limit"] = page_size;

            // The reply is applied as it arrives, a batch at a time, so that neither memory nor a
            // transaction grows with its length: the size cap bounds one event.
            bool has_more = false;
            Json latest = nullptr;
            const std::optional<std::int64_t> before = run.position;
            JsonObjectReader reader(
                "events", kLargeReplyBytes,
                [&](const std::string& key, Json value) {
                    if (key == "has_more") has_more = value == Json(true);
                    if (key == "latest_event_id") latest = std::move(value);
                    if (key == "events" && !is_empty(value) && !value.is_array()) {
                        throw PullFailure("sync pull reply member 'events' is not a list");
                    }
                },
                [&](Json event, std::size_t bytes) {
                    run.batch.push_back(std::move(event));
                    run.batch_bytes += bytes;
                    if (run.batch.size() >= kPullBatchEvents || run.batch_bytes >= kPullBatchBytes) {
                        apply_pulled_batch(*session, run);
                    }
                });
            const HttpBodySink sink = [&reader](std::string_view piece) {
                const std::size_t before_piece = reader.elements();
                reader.feed(piece);
                return reader.elements() != before_piece;
            };
            std::optional<Json> whole;
            try {
                HttpResponse reply =
                    transport_(join_url(server_url_, "/api/sync/pull"), body, _headers(cancel), cancel, sink);
                if (reply.status >= 400) throw PullFailure(utf8_prefix(status_failure(reply.status, reply.body), 2000));
                // A transport that gathered the body hands it over here instead.
                if (!reply.body.empty()) {
                    std::string text = std::move(reply.body);
                    reader.feed(text);
                }
                whole = reader.finish();
            } catch (const JsonValueTooLargeError& e) {
                apply_pulled_batch(*session, run);
                throw PullFailure(too_large_message(e, run.position));
            } catch (const ParseError& e) {
                // The events that came whole before the fault are as good as any: they stay.
                apply_pulled_batch(*session, run);
                throw PullFailure(std::string("sync pull reply is ") + e.what());
            } catch (const TransportError& e) {
                apply_pulled_batch(*session, run);
                throw PullFailure(e.what());
            }
            apply_pulled_batch(*session, run);
            if (whole) {
                if (is_empty(*whole)) break;
                throw PullFailure("sync pull reply is not a JSON object");
            }
            const std::size_t events = reader.elements();

            // A service whose history is shorter than this device's position was set up anew: read
            // its history from the start, once.
            if (events == 0 && run.position && !since_event_id && !started_over && latest.is_number_integer() &&
                latest.get<std::int64_t>() < *run.position) {
                started_over = true;
                run.position.reset();
                continue;
            }
            // Follow the service's pages only while they take the position forward.
            if (!has_more || run.stalled || events == 0 || run.position == before) break;
        }
    } catch (const PullFailure& e) {
        return pull_error(e.what());
    }
    return pull_ok(run.applied, run.conflicts, run.total, run.fresh);
}

}  // namespace tovu
