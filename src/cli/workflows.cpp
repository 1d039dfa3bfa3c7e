// tovu workflows define | definitions | run | runs
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

// Each command binds its options to a heap object shared with its callback, because parsing
// happens after this function has returned. The callbacks parse their JSON arguments first and
// only then turn to the store, so malformed input leaves no row behind.
void add_workflows_commands(CLI::App& app, CommandContext& context) {
    auto* group = app.add_subcommand("workflows", "Workflow definitions and runs");
    group->require_subcommand(1);

    auto* define = group->add_subcommand("define", "Write a workflow definition");
    struct DefineArgs {
        std::string name, workflow_text;
        // Optional members keep an option that was not given apart from one given as empty; the
        // store receives that difference.
        std::optional<std::string> id, project_id, description;
        std::int64_t version = 1;
    };
    auto define_args = std::make_shared<DefineArgs>();
    // The names are aliases for the members of the shared object, so add_option binds to the heap
    // and not to locals. They are matched by position: reordering the struct's members without
    // reordering both binding lists would quietly attach options to the wrong field.
    auto& [name, workflow_text, id, project_id, description, version] = *define_args;
    define->add_option("NAME", name, "Name of the workflow")->required();
    define->add_option("WORKFLOW_JSON", workflow_text, "The workflow as a JSON object")->required();
    define->add_option("--id", id, "Definition id (a new one when absent)");
    define->add_option("--project-id", project_id, "Id of the project it belongs to");
    define->add_option("--description", description, "What the workflow does");
    define->add_option("--version", version, "Version (default 1)");
    define->callback([&context, define_args] {
        // Bound again inside the callback, which captures only the pointer; the names outside
        // belong to a function that has already returned.
        const auto& [name, workflow_text, id, project_id, description, version] = *define_args;
        Json workflow = parse_json_argument(context, workflow_text, "WORKFLOW_JSON");
        std::string written = context.sdk().store->upsert_workflow_definition({.definition_id = id,
                                                                           .name = name,
                                                                           .workflow_json = workflow,
                                                                           .project_id = project_id,
                                                                           .description = description,
                                                                           .version = version});
        // The id printed is the one the store returns, which is how the caller learns it when --id
        // was left out.
        context.print_json(Json{{"id", written}});
    });

    group->add_subcommand("definitions", "List workflow definitions that are not deleted")->callback([&context] {
        // On a folder that is not set up, the list is an empty array and the command ends before
        // sdk() is called, so merely listing does not reach the facade there. runs does the same.
        if (context.print_empty_unless_set_up(Json::array())) return;
        auto& store = *context.sdk().store;
        context.print_json_stream([&](JsonStreamWriter& out) { store.write_workflow_definitions(out); });
    });

    auto* run = group->add_subcommand("run", "Record a workflow run");
    struct RunArgs {
        // A run without --status is recorded as pending. The value is passed on as typed: this
        // command does not compare it with a list of known states.
        std::string definition_id, run_name, graph_text, status = "pending";
        std::optional<std::string> result_text, error;
    };
    auto run_args = std::make_shared<RunArgs>();
    auto& [definition_id, run_name, graph_text, status, result_text, error] = *run_args;
    run->add_option("DEFINITION_ID", definition_id, "Id of an existing workflow definition")->required();
    run->add_option("NAME", run_name, "Name of the run")->required();
    run->add_option("GRAPH_JSON", graph_text, "The graph as a JSON object")->required();
    run->add_option("--status", status, "Status (default pending)");
    run->add_option("--result", result_text, "The result as a JSON object");
    run->add_option("--error", error, "The error text of a failed run");
    run->callback([&context, run_args] {
        const auto& [definition_id, run_name, graph_text, status, result_text, error] = *run_args;
        Json graph = parse_json_argument(context, graph_text, "GRAPH_JSON");
        std::optional<Json> result;
        // Parsed only when given, so an absent --result stays absent in the record and does not
        // become an empty object.
        if (result_text) result = parse_json_argument(context, *result_text, "--result");
        // The same message is used twice on purpose of the person reading it: on a folder that is
        // not set up no definition can exist, and this check says so before sdk() is called. The
        // next line then asks the store for the id itself, so that no run is recorded for an
        // unknown definition.
        context.require_set_up("no workflow definition with the id " + definition_id);
        if (!context.sdk().store->has_workflow_definition(definition_id)) throw Error("no workflow definition with the id " + definition_id);
        std::string written = context.sdk().store->create_workflow_execution({.workflow_definition_id = definition_id,
                                                                          .name = run_name,
                                                                          .graph = graph,
                                                                          .status = status,
                                                                          .result_json = result,
                                                                          .error = error});
        context.print_json(Json{{"id", written}});
    });

    auto* runs = group->add_subcommand("runs", "List workflow runs, most recently updated first");
    // A single optional string needs no struct, but it has to live on the heap for the same reason
    // as the others. When no id is given it stays empty, and the listing is not narrowed to one
    // definition.
    auto runs_of = std::make_shared<std::optional<std::string>>();
    runs->add_option("DEFINITION_ID", *runs_of, "Only this definition's runs");
    runs->callback([&context, runs_of] {
        if (context.print_empty_unless_set_up(Json::array())) return;
        auto& store = *context.sdk().store;
        context.print_json_stream([&](JsonStreamWriter& out) { store.write_workflow_executions(*runs_of, out); });
    });
}

}  // namespace tovu::cli
