// ProjectManager::scan_project: the local bridge's scan first, the local scan on any failure.
#include <gtest/gtest.h>

#include "orvix_module/scan_fixture.hpp"
#include "support/loopback_server.hpp"
#include "tovu_client_sdk/projects.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu {
namespace {

using test::LoopbackServer;
using test::ScriptedReply;

// Gives each test its own configuration, loopback server and project tree, so replies queued in
// one test cannot leak into the next.
class ScanProject : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the shared store is reset while `config`
    // still exists.
    void TearDown() override { testing::reset_shared_store(); }

    // The base URL ends in a slash, yet the tests expect requests at `/project/scan`, so joining
    // the two must not double it.
    ProjectManager manager() { return ProjectManager(config.config(), get_shared_store(config.config()), nullptr, server.url() + "/"); }

    test::TempConfig config;
    LoopbackServer server;
    test::Tree tree;
};

TEST_F(ScanProject, BridgeReplyIsReturnedUnchanged) {
    const std::string reply = R"({"project_name": "from bridge", "anything": [1, 2]})";
    server.enqueue("/project/scan", ScriptedReply{.status = 200, .body = reply});
    Json scan = manager().scan_project(tree.text());
    EXPECT_EQ(scan, parse_json(reply));
    auto requests = server.requests_to("/project/scan");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(parse_json(requests[0].body), (Json{{"project_path", tree.text()}}));
}

// File contents make a scan far larger than other bridge replies; it still comes from the bridge.
TEST_F(ScanProject, LargeBridgeScanIsNotCutOff) {
    // 6 << 20 is 6,291,456 bytes, so the dumped reply is a little over 6 MiB.
    Json big = {{"project_name", "from bridge"}, {"file_contents", {{"a.txt", std::string(6 << 20, 'a')}}}};
    server.enqueue("/project/scan", ScriptedReply{.status = 200, .body = big.dump()});
    EXPECT_EQ(manager().scan_project(tree.text())["project_name"], "from bridge");
}

TEST_F(ScanProject, AnyBridgeFailureFallsBackToTheLocalScan) {
    tree.file("package.json", "{}");
    // In order: a refusal, a server error, a success that is not JSON, valid JSON that is an array
    // and not an object, and a dropped connection.
    const ScriptedReply failures[] = {
        {.status = 401, .body = R"({"detail": "bad token"})"},
        {.status = 500},
        {.status = 200, .content_type = "text/plain", .body = "not json"},
        {.status = 200, .body = "[1, 2]"},
        {.drop = true},
    };
    for (const auto& failure : failures) {
        server.enqueue("/project/scan", failure);
        Json scan = manager().scan_project(tree.text());
        EXPECT_EQ(scan["project_path"], tree.text()) << failure.body;
        EXPECT_EQ(scan["project_type"], "nodejs");
        EXPECT_EQ(scan["scan_limits"]["max_files"], 80);
    }
    // With the server stopped there is no bridge to reach at all, which must end in the same local
    // scan.
    server.stop();
    EXPECT_EQ(manager().scan_project(tree.text())["project_type"], "nodejs");
}

}  // namespace
}  // namespace tovu
