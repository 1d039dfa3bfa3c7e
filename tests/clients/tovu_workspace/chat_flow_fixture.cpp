/*
 * Prepares the surroundings of a chat flow test: clean process-wide SDK state, and a temporary
 * configuration folder that points at two loopback servers with default replies. This has to
 * happen before the test creates its TOVUClientSDK. Afterwards the helpers read back what the
 * service received and what the store holds.
 */
#include "clients/tovu_workspace/chat_flow_fixture.hpp"

#include "tovu_client_sdk/audit.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu::test {

namespace {
void reset_process_wide() {
    tovu::testing::reset_sdk();
    tovu::testing::reset_shared_store();
    tovu::testing::reset_policy_manager();
    tovu::testing::reset_audit_logger();
}
}  // namespace

WorkspaceEnvironment::WorkspaceEnvironment(bool signed_in) {
    reset_process_wide();
    // The servers are members, so they already exist here and their addresses can be written down.
    write_file(config.config() / "sdk_config.json",
               Json{{"server_url", orvix.url()}, {"local_bridge_url", bridge.url()}}.dump(2));
    if (signed_in) write_file(config.config() / "session.token", "test-access-token");
    // The empty path makes this the fallback, used when a test has queued no reply.
    orvix.set_default("", json_reply({{"final_answer", "plain answer"}}));
    bridge.set_default("", json_reply({{"success", true}, {"result", "tool output"}}));
}

// The body runs before the members are destroyed, so the shared state is reset while the folder
// and servers still exist.
WorkspaceEnvironment::~WorkspaceEnvironment() { reset_process_wide(); }

ScriptedReply WorkspaceEnvironment::json_reply(const Json& body, int status) {
    return ScriptedReply{.status = status, .body = body.dump()};
}

std::vector<Json> WorkspaceEnvironment::bodies(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& request : orvix.requests_to(path)) out.push_back(Json::parse(request.body));
    return out;
}

std::vector<std::pair<std::string, std::string>> WorkspaceEnvironment::messages(TOVUClientSDK& sdk,
                                                                               const std::string& conversation) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : sdk.conversations->get_messages(conversation)) {
        out.emplace_back(text_or(row, "role"), text_or(row, "content"));
    }
    return out;
}

}  // namespace tovu::test
