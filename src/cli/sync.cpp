// tovu sync: the outgoing queue, the push and the pull against the service.
#include <memory>
#include <optional>

#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

struct AddEventArgs {
    std::string event_type;
    std::string entity_type;
    std::string entity_id;
    std::string payload;
};

struct EventIdArgs {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::string version;
};

// The queue would refuse the version only after the SDK is up; refuse it before anything is written.
void check_whole_number(const Json& value, const std::string& what) {
    try {
        detail::whole_number(value);
    } catch (const ParseError&) {
        throw UsageError(what + " must be a whole number");
    }
}

}  // namespace

void add_sync_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("sync", "Outgoing sync queue, push and pull");
    group->require_subcommand(1);

    group->add_subcommand("status", "Show the number of queued and pending events")->callback([&context] {
        context.print_json(context.sdk().sync->get_sync_status());
    });

    group->add_subcommand("push", "Send every pending event of this user, one request each")->callback([&context] {
        context.print_result(context.sdk().sync->push_events());
    });

    auto* pull = group->add_subcommand("pull", "Fetch the service's events and apply them");
    auto since = std::make_shared<std::optional<std::int64_t>>();
    pull->add_option("--since", *since, "Event id to pull after");
    pull->callback([&context, since] { context.print_result(context.sdk().sync->engine().pull_and_apply(*since)); });

    group->add_subcommand("now", "Push, then pull")->callback([&context] {
        TOVUClientSDK& sdk = context.sdk();
        Json push = sdk.sync->push_events();
        Json pull = sdk.sync->engine().pull_and_apply();
        const bool failed = pull.value("status", "") == "error";
        context.print_json(Json{{"push", std::move(push)}, {"pull", std::move(pull)}});
        if (failed) context.set_exit_code(1);
    });

    auto* add = group->add_subcommand("add-event", "Queue an event with its deterministic id");
    auto add_args = std::make_shared<AddEventArgs>();
    add->add_option("EVENT_TYPE", add_args->event_type, "Operation, e.g. upsert or delete")->required();
    add->add_option("ENTITY_TYPE", add_args->entity_type, "Kind of record, e.g. vault_page")->required();
    add->add_option("ENTITY_ID", add_args->entity_id, "Id of the record")->required();
    add->add_option("PAYLOAD_JSON", add_args->payload, "Payload, a JSON object")->required();
    add->callback([&context, add_args] {
        Json payload = parse_json_argument(add_args->payload, "PAYLOAD_JSON");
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
    event_id->add_option("OPERATION", id_args->operation, "Operation, e.g. upsert")->required();
    event_id->add_option("VERSION", id_args->version, "Version, a whole number")->required();
    event_id->callback([&context, id_args] {
        const Json version = id_args->version;
        check_whole_number(version, "VERSION");
        context.print_json(Json{{"event_id", context.sdk().sync->engine().generate_event_id(
                                         id_args->entity_type, id_args->entity_id, id_args->operation, version)}});
    });
}

}  // namespace tovu::cli
