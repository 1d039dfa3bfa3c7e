// A request with several tool rounds runs on a worker thread while a second thread does what the
// window does meanwhile: lists conversations, reads their messages and the sync status, and writes
// the hot page. Built with ThreadSanitizer (label tsan) it shows any data race between the two.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "clients/tovu_workspace/chat_flow.hpp"
#include "clients/tovu_workspace/chat_flow_fixture.hpp"
#include "support/temp_config.hpp"

namespace tovu {
namespace {

using namespace std::chrono_literals;

// Filled by the worker only; read after it has been joined.
struct QuietView : ChatView {
    void append_chat(const std::string& text) override { chat += text; }
    void set_meta(const std::string&) override {}
    void warn(const std::string& title, const std::string& text) override { failures.push_back(title + ": " + text); }
    void report_failure(const std::string& message) override { failures.push_back(message); }
    void conversations_changed() override {}
    void clear_input() override {}
    void progress(const std::string&) override {}
    void stopped() override {}

    std::string chat;
    std::vector<std::string> failures;
};

TEST(RequestBesideReads, ToolRoundsOnAWorkerWhileAnotherThreadReadsAndWritesThePage) {
    test::WorkspaceEnvironment env;
    test::write_file(env.config.config() / "execution_policy.json",
                     R"({"mode": "developer", "permissions": {"read_files": true}})");
    constexpr int kRounds = 5;
    const Json action = {{"tool", "read_file"}, {"parameters", {{"path", "README.md"}}}};
    auto slow = [](const Json& body) {
        auto reply = test::WorkspaceEnvironment::json_reply(body);
        reply.delay = 30ms;
        return reply;
    };
    env.orvix.enqueue("/api/orvix/ask", slow({{"final_answer", "first"}, {"suggested_actions", {action}}}));
    for (int round = 1; round < kRounds; ++round) {
        env.orvix.enqueue("/api/orvix/continue",
                          slow({{"final_answer", "round " + std::to_string(round)}, {"suggested_actions", {action}}}));
    }
    env.orvix.enqueue("/api/orvix/continue", slow({{"final_answer", "done"}, {"analysis", "all rounds ran"}}));
    env.bridge.set_default("/tool/run", slow({{"success", true}, {"result", "contents"}}));

    TOVUClientSDK sdk;
    sdk.vault->init_global();
    const std::string earlier = sdk.conversations->new_conversation(std::string("earlier"));
    sdk.conversations->add_message(earlier, "user", "hello");

    QuietView view;
    ChatFlow flow(sdk, view);
    std::atomic<bool> finished{false};
    SendOutcome outcome = SendOutcome::Nothing;
    std::thread worker([&] {
        outcome = flow._send("look around");
        finished = true;
    });

    int reads = 0;
    const fs::path global = sdk.vault->global_vault_path();
    while (!finished) {
        for (const auto& row : sdk.conversations->list_conversations()) {
            sdk.conversations->get_messages(row["id"].get<std::string>());
        }
        sdk.sync->get_sync_status();
        sdk.vault->update_hot(global, "written beside the request " + std::to_string(reads));
        ++reads;
    }
    worker.join();

    EXPECT_EQ(outcome, SendOutcome::Answered) << (view.failures.empty() ? "" : view.failures.front());
    EXPECT_GT(reads, 0);
    EXPECT_EQ(env.orvix.requests_to("/api/orvix/continue").size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(env.bridge.requests_to("/tool/run").size(), static_cast<std::size_t>(kRounds));
    EXPECT_NE(view.chat.find("all rounds ran"), std::string::npos) << view.chat;
}

}  // namespace
}  // namespace tovu
