#pragma once
// OrvixClient: the multi-round tool loop. The suggested actions of each reply run one after the
// other through the tool executor, their results go back with a continue, and this repeats until
// a reply suggests nothing or the round limit is reached.
#include <functional>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/cancellation.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/orvix_api.hpp"

namespace tovu {

// Runs one action locally and returns its result map; read for `success`, `result` and `error`.
// The handle is the loop's own: an executor that blocks should end when it is triggered.
using ToolExecutor = std::function<Json(const std::string& tool, const Json& parameters, const CancelHandle& cancel)>;

struct OrvixClientOptions {
    OrvixHttpClient http;
    ToolExecutor tool_executor;
};

struct LoopAskOptions {
    std::string text;
    std::optional<std::string> conversation_id;
    Json pc_context = Json::object();
    int num_rounds = 3;
    CancelHandle cancel;
};

struct MultiRoundOptions {
    std::string original_query;
    std::string initial_answer;
    Json initial_result = Json::object();     // the ask's reply map; never modified
    std::optional<std::string> conversation_id;
    std::function<Json()> build_pc_context;   // called once per round, right before its continue
    int max_iterations = 5;
    // Checked before every action and every continue; a triggered handle also ends the wait in
    // progress. Either way the loop leaves with CancelledError and starts nothing further.
    CancelHandle cancel;
};

class OrvixClient {
public:
    explicit OrvixClient(OrvixClientOptions options);

    const OrvixHttpClient& http() const { return http_; }

    Json ask(const LoopAskOptions& options) const;
    Json continue_turn(const ContinueOptions& options) const;

    // The last reply map with `_execution_history` (every execution result entry of every round,
    // in execution order) added. An error of the executor or of a continue leaves at once.
    Json multi_round(const MultiRoundOptions& options) const;

    // The execution result entry for one action (tool, parameters) and the executor's map.
    static Json execution_entry(const std::string& tool, const Json& parameters, const Json& out);

private:
    OrvixHttpClient http_;
    ToolExecutor tool_executor_;
};

}  // namespace tovu
