// tovu sync: the outgoing queue, the push and the pull against the service.
#include <memory>
#include <optional>
#include <thread>

#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/curl_library.hpp"
#include "tovu_client_sdk/common/device_id.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/store/migrate.hpp"
#include "tovu_client_sdk/sync/sync_engine.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

// Puts the sync queue and the exchange with the service on the command line: queue counts, push,
// pull, both in one go, retries, conflicts, and queueing an event or computing its id by hand.
// Each callback checks its arguments, obtains the SDK from the context, calls its sync object or
// engine, and prints the JSON that comes back. The argument structs are filled by the parser and
// shared with the callbacks, which outlive the registering function. Failures of push and now are
// read from the returned reports and printed together with them.
struct AddEventArgs {
    std::string event_type;
    std::string entity_type;
    std::string entity_id;
    std::string payload;
};

// The version is kept as the text that was typed; event-id wraps it in a JSON string and checks it
// before use.
struct EventIdArgs {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::string version;
};

// The queue would refuse the version only after the SDK is up; refuse it before anything is written.
void check_whole_number(const Json& value, const std::string& what) {
    // The parsed number is thrown away, since only success matters here. A ParseError becomes a
    // UsageError that names the argument through what; any other exception passes through
    // unchanged.
    try {
        detail::whole_number(value);
    } catch (const ParseError&) {
        throw UsageError(what + " must be a whole number");
    }
}

// The operations the queue and the service know; kinds of record stay free text.
const CLI::Validator kOperation = CLI::IsMember({"upsert", "delete", "tombstone"});

}  // namespace

// Commands differ in how they treat a folder that is not set up. Where an empty answer makes sense
// (status, conflicts, retry --all) they print it; where a record is named (resolve, retry ROW_ID)
// they go through require_set_up with a message about that record; event-id works without the SDK.
// Push, pull, now and add-event ask for the SDK directly. Choose deliberately among these when
// adding a command.
void add_sync_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("sync", "Outgoing sync queue, push and pull");
    group->require_subcommand(1);

    group->add_subcommand("status", "Show the number of queued and pending events")->callback([&context] {
        // The path is worked out from the configuration folder alone, so this answer can be built
        // without asking for the SDK.
        const Json empty{{"status", "ok"}, {"db_path", path_text(shared_db_path(context.config_dir()))}, {"pending", 0},
                         {"total", 0},     {"failed", 0},   {"waiting", 0}};
        if (context.print_empty_unless_set_up(empty)) return;
        context.print_json(context.sdk().sync->get_sync_status());
    });

    group->add_subcommand("push", "Send every pending event of this user, one request each")->callback([&context] {
        // Loading libcurl takes as long as the rest of a short push's start: both at once.
        const std::jthread loading = detail::load_curl_library_early();
        // The jthread above joins when the callback ends, also when a call from here on throws, so
        // the loading never outlasts the command.
        TOVUClientSDK& sdk = context.sdk();
        Json push = sdk.sync->push_events();
        if (push_failed(push)) {
            context.print_failure(std::move(push), push_failure_message(push, sdk.get_server_url()));
        } else {
            context.print_json(push);
        }
    });

    auto* pull = group->add_subcommand("pull", "Fetch the service's events and apply them");
    // An omitted --since stays nullopt and is passed on so, which keeps it distinct from an
    // explicit 0.
    auto since = std::make_shared<std::optional<std::int64_t>>();
    pull->add_option("--since", *since, "Event id to pull after");
    pull->callback([&context, since] {
        context.print_result(context.sdk_with_vault_changes().sync->engine().pull_and_apply(*since));
    });

    group->add_subcommand("now", "Push every waiting event at once, then pull until caught up")->callback([&context] {
        TOVUClientSDK& sdk = context.sdk();
        Json result = sdk.sync->sync_now();
        // Both halves are moved out of result, which must not be read for them afterwards.
        Json push = std::move(result["push"]);
        Json pull = std::move(result["pull"]);
        // Collects what went wrong on either side; staying empty is what marks the whole run as a
        // success below.
        std::string message;
        if (push_failed(push)) message = push_failure_message(push, sdk.get_server_url());
        if (pull.value("status", "") == "error") {
            // If the push text is P and the pull's message is "timeout", this gives "P; pull:
            // timeout". With a good push it is "pull: timeout", and without a message from the
            // pull it ends in "failed".
            message += (message.empty() ? "" : "; ") + std::string("pull: ") + pull.value("message", "failed");
        }
        // Push and pull are moved only now, after the messages above have been read from them.
        Json both{{"push", std::move(push)}, {"pull", std::move(pull)}};
        if (message.empty()) {
            context.print_json(both);
        } else {
            // The full report goes out on failure too, so a caller can still see which half
            // succeeded.
            context.print_failure(std::move(both), message);
        }
    });

    auto* retry = group->add_subcommand("retry", "Put parked and waiting events back in line: one queue row, or --all");
    auto retry_row = std::make_shared<std::optional<std::int64_t>>();
    auto retry_all = std::make_shared<bool>(false);
    retry->add_option("ROW_ID", *retry_row, "Queue row id of a parked or waiting event");
    retry->add_flag("--all", *retry_all, "Every parked or waiting event");
    retry->callback([&context, retry_row, retry_all] {
        // The two sides are equal when both or neither were given: ROW_ID 7 with --all compares
        // true with true, no argument at all compares false with false. Exactly one of them
        // passes.
        if (retry_row->has_value() == *retry_all) throw UsageError("give either ROW_ID or --all");
        // A named row cannot exist in a folder that is not set up, so that is an error, whereas
        // --all falls through to the next line and reports 0 retried.
        if (retry_row->has_value()) context.require_set_up("no sync queue row with id " + std::to_string(**retry_row));
        if (context.print_empty_unless_set_up(Json{{"status", "ok"}, {"retried", 0}})) return;
        // For retry(), nullopt stands for every parked or waiting event; this is safe from mix-ups
        // because the check above lets nullopt through only with --all.
        context.print_result(context.sdk().sync->retry(*retry_all ? std::nullopt : *retry_row));
    });

    auto* conflicts = group->add_subcommand("conflicts", "List one row per record with an open conflict (with --all, settled ones too)");
    auto conflicts_all = std::make_shared<bool>(false);
    conflicts->add_flag("--all", *conflicts_all, "Settled conflicts too");
    conflicts->callback([&context, conflicts_all] {
        if (context.print_empty_unless_set_up(Json::array())) return;
        auto& sync = *context.sdk().sync;
        context.print_json_stream([&](JsonStreamWriter& out) { sync.write_conflicts(*conflicts_all, out); });
    });

    auto* resolve = group->add_subcommand(
        "resolve", "Settle every open conflict of a record by keeping one side as a new version (both: the other side "
                   "becomes a note beside it)");
    auto resolve_id = std::make_shared<std::string>();
    auto resolve_keep = std::make_shared<std::string>();
    resolve->add_option("CONFLICT_ID", *resolve_id, "Id of the conflict")->required();
    // The parser limits the side to these three words, so resolve() gets no other value from here.
    resolve->add_option("--keep", *resolve_keep, "Which side to keep")->required()->check(CLI::IsMember({"local", "remote", "both"}));
    resolve->callback([&context, resolve_id, resolve_keep] {
        context.require_set_up("no sync conflict with id " + *resolve_id);
        context.print_result(context.sdk_with_vault_changes().sync->resolve(*resolve_id, *resolve_keep));
    });

    auto* add = group->add_subcommand("add-event", "Queue an event with its deterministic id");
    auto add_args = std::make_shared<AddEventArgs>();
    add->add_option("EVENT_TYPE", add_args->event_type, "Operation: upsert, delete or tombstone")->required()->check(kOperation);
    add->add_option("ENTITY_TYPE", add_args->entity_type, "Kind of record, e.g. vault_page")->required();
    add->add_option("ENTITY_ID", add_args->entity_id, "Id of the record")->required();
    add->add_option("PAYLOAD_JSON", add_args->payload, "Payload, a JSON object; - reads it from standard input")->required();
    add->callback([&context, add_args] {
        Json payload = parse_json_argument(context, add_args->payload, "PAYLOAD_JSON");
        // A payload with no version, or with one that is_empty() counts as empty, skips the check
        // and is queued as given. The check comes before context.sdk() so that a bad version stops
        // the command early.
        if (auto it = payload.find("version"); it != payload.end() && !is_empty(*it)) {
            check_whole_number(*it, "the payload's version");
        }
        std::int64_t id = context.sdk().sync->add_event(add_args->event_type, add_args->entity_type,
                                                    add_args->entity_id, payload);
        context.print_json(Json{{"id", id}});
    });

    auto* event_id = group->add_subcommand("event-id", "Show the event id of a change made on this device");
    auto id_args = std::make_shared<EventIdArgs>();
    event_id->add_option("ENTITY_TYPE", id_args->entity_type, "Kind of record")->required();
    event_id->add_option("ENTITY_ID", id_args->entity_id, "Id of the record")->required();
    event_id->add_option("OPERATION", id_args->operation, "Operation: upsert, delete or tombstone")->required()->check(kOperation);
    event_id->add_option("VERSION", id_args->version, "Version, a whole number")->required();
    event_id->callback([&context, id_args] {
        // This makes a JSON string, not a number: VERSION 3 becomes "3", and the same value goes
        // to the check and to generate_event_id on both paths below.
        const Json version = id_args->version;
        check_whole_number(version, "VERSION");
        const auto& [entity_type, entity_id, operation, given] = *id_args;
        if (context.set_up()) {
            context.print_json(Json{{"event_id", context.sdk().sync->engine().generate_event_id(entity_type, entity_id,
                                                                                                  operation, version)}});
            return;
        }
        // The id names the device, whose id a folder that is not set up may not have yet: read,
        // never made here.
        const DeviceIdentity device = read_device_identity(context.config_dir());
        // An empty source is how read_device_identity reports that the folder has no id; going on
        // would compute an event id for no device.
        if (device.source.empty()) {
            throw Error("no device id yet in " + path_text(context.config_dir()) +
                        ": it is made when the folder is set up (tovu store ready)");
        }
        // This engine has no store, only the device id. It may be used for computing the event id
        // here, not for calls that need the queue or the database.
        const SyncEngine engine({.store = nullptr, .device_id = device.id});
        context.print_json(Json{{"event_id", engine.generate_event_id(entity_type, entity_id, operation, version)}});
    });
}

}  // namespace tovu::cli
