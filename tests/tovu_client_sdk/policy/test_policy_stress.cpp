// A request judged while another writer keeps replacing the policy file sees one whole file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/policy/policy_peer.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu {
namespace {

// One manager saves two policies in turn while another reloads. Each reload must show one of them
// whole or the complete defaults, so every branch checks several fields against the mode that was
// read.
TEST(PolicyStress, ReaderSeesOldNewOrDefaultsNeverAMix) {
    test::TempConfig temp;
    testing::reset_policy_manager();
    // Two policies whose fields differ pairwise, so that a mix would show in any field.
    PolicyManager writer;
    // Puts a file with the default policy in place before the thread starts, which is one way for
    // the reader to see SUGGEST_ONLY.
    writer.save();

    std::atomic<bool> stop{false};
    // Atomic like stop, because the writing thread and the test share them; the seen counters
    // belong to the test's thread alone.
    std::atomic<int> writes{0};
    std::thread thread([&] {
        bool flip = false;
        while (!stop) {
            if (flip) {
                // After the thread has started, only it touches writer, so these assignments need
                // no lock. Reader and writer meet in the file alone.
                fields(writer).mode = ExecutionMode::DEVELOPER;
                fields(writer).permissions = Json{{"write_files", true}};
                fields(writer).allowed_roots = {"/a"};
                fields(writer).blocked_commands = {"one"};
            } else {
                fields(writer).mode = ExecutionMode::OBSERVE_ONLY;
                fields(writer).permissions = Json{{"read_files", true}, {"internet_access", true}};
                fields(writer).allowed_roots = {"/b", "/c"};
                fields(writer).blocked_commands = {"two", "three"};
            }
            writer.save();
            flip = !flip;
            ++writes;
        }
    });

    PolicyManager reader;
    PolicyManager defaults;
    // Set explicitly, since its own construction may already have read one of the two policies.
    PolicyManagerTestPeer::set_defaults(defaults);
    int seen_developer = 0, seen_observe = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        reader.reload();
        auto [allowed, reason] = reader.check_tool_allowed("write_file", Json::object());
        if (fields(reader).mode == ExecutionMode::DEVELOPER) {
            ++seen_developer;
            EXPECT_EQ(fields(reader).permissions, (Json{{"write_files", true}}));
            EXPECT_EQ(fields(reader).allowed_roots, (std::vector<std::string>{"/a"}));
            EXPECT_EQ(fields(reader).blocked_commands, (std::vector<std::string>{"one"}));
            // No project path is passed and write_files is granted, so developer mode has no
            // reason to refuse.
            EXPECT_TRUE(allowed);
        } else if (fields(reader).mode == ExecutionMode::OBSERVE_ONLY) {
            ++seen_observe;
            EXPECT_EQ(fields(reader).permissions, (Json{{"read_files", true}, {"internet_access", true}}));
            EXPECT_EQ(fields(reader).allowed_roots, (std::vector<std::string>{"/b", "/c"}));
            EXPECT_EQ(fields(reader).blocked_commands, (std::vector<std::string>{"two", "three"}));
            EXPECT_EQ(reason, "Mode observe_only blocks write_file");
        } else {
            ASSERT_EQ(fields(reader).mode, ExecutionMode::SUGGEST_ONLY);
            EXPECT_EQ(fields(reader).permissions, fields(defaults).permissions);
            EXPECT_EQ(fields(reader).blocked_commands, fields(defaults).blocked_commands);
            EXPECT_EQ(reason, "Mode suggest_only blocks write_file");
        }
    }
    // Has to come before join, which would otherwise wait for a loop that doesn't end.
    stop = true;
    thread.join();
    // Without these counts the test could pass with a writer that hardly ran or a reader that saw
    // one policy only.
    EXPECT_GT(writes.load(), 10);
    EXPECT_GT(seen_developer, 0);
    EXPECT_GT(seen_observe, 0);
}

}  // namespace
}  // namespace tovu
