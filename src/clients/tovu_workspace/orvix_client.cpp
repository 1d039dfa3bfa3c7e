/*
 * Keeps an exchange with the service going while its replies suggest tool actions. multi_round
 * starts from a reply the caller already has, runs its actions through tool_executor_, packs the
 * outcomes with execution_entry and sends them in a continue, whose reply feeds the next pass. The
 * object holds the HTTP client and the executor, while the loop's progress lives in local
 * variables.
 */
#include "clients/tovu_workspace/orvix_client.hpp"

#include <utility>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu {
namespace {

// The pointer refers into `map` and holds only while that value is neither changed nor destroyed.
// A `map` that is not an object gives nullptr, like an absent key.
const Json* member(const Json& map, const char* key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

bool filled(const Json* value) {
    return value && !is_empty(*value);
}

}  // namespace

OrvixClient::OrvixClient(OrvixClientOptions options)
    : http_(std::move(options.http)), tool_executor_(std::move(options.tool_executor)) {}

Json OrvixClient::ask(const LoopAskOptions& options) const {
    return http_.ask(options.text, {.pc_context = options.pc_context,
                                    .conversation_id = options.conversation_id,
                                    .num_rounds = options.num_rounds,
                                    .specialist_ids = std::nullopt,
                                    .timeout = kOrvixDefaultTimeoutSeconds,
                                    .cancel = options.cancel});
}

Json OrvixClient::continue_turn(const ContinueOptions& options) const {
    return http_.continue_turn(options);
}

// `success` is judged by filled, so the executor's value need not be a bool. Without a `result`,
// the entry's `result` takes the whole map as text while `output` stays empty; `error` keeps its
// JSON type.
Json OrvixClient::execution_entry(const std::string& tool, const Json& parameters, const Json& out) {
    const Json* result = member(out, "result");
    const Json* error = member(out, "error");
    Json entry = Json::object();
    entry["tool"] = tool;
    entry["parameters"] = parameters;
    entry["success"] = filled(member(out, "success"));
    entry["result"] = result ? to_text(*result) : to_text(out);
    entry["output"] = result ? to_text(*result) : std::string();
    entry["error"] = error ? *error : Json(nullptr);
    return entry;
}

Json OrvixClient::multi_round(const MultiRoundOptions& options) const {
    auto stop_if_cancelled = [&options] {
        if (options.cancel) options.cancel->throw_if_cancelled();
    };
    std::string previous_answer = options.initial_answer;
    Json current = options.initial_result.is_object() ? options.initial_result : Json::object();
    Json history = Json::array();

    for (int iteration = 1; iteration <= options.max_iterations; ++iteration) {
        // `actions` points into `current`, so its use has to end before the continue below assigns
        // the new reply.
        const Json* actions = member(current, "suggested_actions");
        if (!filled(actions)) break;

        Json round = Json::array();
        if (actions->is_array()) {
            for (const Json& action : *actions) {
                if (!action.is_object()) continue;
                const Json* tool_value = member(action, "tool");
                const Json* params_value = member(action, "parameters");
                // An action without a tool name is still run, with an empty name; list items that
                // are not objects are skipped and leave no entry.
                std::string tool = trim(filled(tool_value) ? to_text(*tool_value) : std::string());
                Json parameters = params_value && params_value->is_object() ? *params_value : Json::object();
                if (!tool_executor_) throw Error("the multi-round loop has no tool executor");
                stop_if_cancelled();
                Json out = tool_executor_(tool, parameters, options.cancel);
                round.push_back(execution_entry(tool, parameters, out));
            }
        }
        // Copied before `round` is moved into the request, because the history needs entries of
        // its own.
        for (const Json& entry : round) history.push_back(entry);

        stop_if_cancelled();
        Json pc_context = options.build_pc_context ? options.build_pc_context() : Json(nullptr);
        stop_if_cancelled();
        current = http_.continue_turn({.original_query = options.original_query,
                                       .previous_answer = previous_answer,
                                       .execution_results = std::move(round),
                                       .iteration = iteration,
                                       .pc_context = std::move(pc_context),
                                       .conversation_id = options.conversation_id,
                                       .timeout = kOrvixDefaultTimeoutSeconds,
                                       .cancel = options.cancel});

        // A reply with neither text filled leaves the earlier answer in place for the next
        // continue.
        if (const Json* final_answer = member(current, "final_answer"); filled(final_answer)) {
            previous_answer = to_text(*final_answer);
        } else if (const Json* answer = member(current, "answer"); filled(answer)) {
            previous_answer = to_text(*answer);
        }
    }

    // Added even when no round ran, then as an empty array. After the last allowed round the reply
    // may still suggest actions; they are not run.
    current["_execution_history"] = std::move(history);
    return current;
}

}  // namespace tovu
