#pragma once
// A facade on a temporary configuration folder whose service and bridge addresses point at two
// loopback servers, with a signed-in user; shared by the chat flow's and the window's tests.
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::test {

class WorkspaceEnvironment {
public:
    // signed_in: writes a session token, so that the flow passes the sign-in check.
    explicit WorkspaceEnvironment(bool signed_in = true);
    ~WorkspaceEnvironment();

    // An ask or continue reply with status 200 and this body.
    static ScriptedReply json_reply(const Json& body, int status = 200);
    // The JSON bodies of the requests to an endpoint path.
    std::vector<Json> bodies(const std::string& path) const;

    // Messages of a conversation as (role, content) pairs.
    std::vector<std::pair<std::string, std::string>> messages(TOVUClientSDK& sdk, const std::string& conversation);
    fs::path hot_page() const { return config.config() / "vault" / "global" / "wiki" / "hot.md"; }

    TempConfig config;
    LoopbackServer orvix;
    LoopbackServer bridge;
};

}  // namespace tovu::test
