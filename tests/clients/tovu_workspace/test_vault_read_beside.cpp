// The vault's link graph read on a worker, as the window's graph view reads it, while this thread
// follows its progress, writes the hot page, and stops it. Built with ThreadSanitizer (label tsan)
// it shows any data race between the read, its progress and its cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "clients/tovu_workspace/background_task.hpp"
#include "clients/tovu_workspace/chat_flow_fixture.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/errors.hpp"

namespace tovu {
namespace {

using namespace std::chrono_literals;

TEST(VaultReadBeside, AWorkerReadsTheGraphWhileAnotherThreadFollowsAndStopsIt) {
    test::WorkspaceEnvironment env;
    TOVUClientSDK sdk;
    sdk.vault->init_global();
    const fs::path global = sdk.vault->global_vault_path();
    constexpr std::size_t kNotes = 400;
    for (std::size_t n = 0; n < kNotes; ++n) {
        test::write_file(global / "wiki" / "many" / ("n" + std::to_string(n) + ".md"),
                         "[[n" + std::to_string((n * 7) % kNotes) + "]]");
    }

    // Waits on a condition the other thread makes true, bounded only against a hang.
    auto wait_until = [](const auto& done) {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    };
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "to its end");
        std::atomic<std::size_t> read{0};
        std::atomic<int> writes{0};
        std::size_t nodes = 0;     // written by the worker, read once it has finished
        bool cancelled = false;
        BackgroundTask task([&](const CancelHandle& cancel) {
            try {
                nodes = sdk.vault
                            ->link_graph(global, {.cancel = cancel,
                                                  .progress = [&](std::size_t n) {
                                                      read = n;
                                                      // However fast either thread runs, the hot page is
                                                      // written while the read is under way, and the
                                                      // stop comes in the middle of the read.
                                                      if (n == 1) wait_until([&] { return writes > 0; });
                                                      if (stop && n == 50) wait_until([&] { return cancel->cancelled(); });
                                                      std::this_thread::sleep_for(100us);
                                                  }})
                            .nodes()
                            .size();
            } catch (const CancelledError&) {
                cancelled = true;
            }
        });
        while (!task.finished()) {
            sdk.vault->update_hot(global, "written beside the read " + std::to_string(writes.load()));
            ++writes;
            if (stop && read >= 50) task.cancel();
        }
        ASSERT_TRUE(task.wait_for(10s));
        EXPECT_GT(writes.load(), 0);
        EXPECT_EQ(cancelled, stop);
        if (stop) {
            EXPECT_LT(read, kNotes);
        } else {
            EXPECT_GE(nodes, kNotes);
        }
    }
}

}  // namespace
}  // namespace tovu
