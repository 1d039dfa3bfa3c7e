// One store used by many threads at once, as the window's workers use it: kept connections pass
// between threads, and nothing is lost or mixed up (the ThreadSanitizer build runs this too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/small_disk.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"

namespace tovu {
namespace {

TEST(StoreThreads, ManyThreadsWritingAndReadingOneStoreLoseNothing) {
    test::TempConfig cfg;
    auto store = std::make_shared<SharedStore>(cfg.config());
    constexpr int kThreads = 8;
    const int messages = test::scaled(40);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::string> conversations(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                conversations[t] = store->new_conversation("thread " + std::to_string(t));
                for (int i = 0; i < messages; ++i) {
                    store->add_message(conversations[t], "user", std::to_string(i));
                    if (store->get_messages(conversations[t]).size() != static_cast<std::size_t>(i + 1)) ++failures;
                    if (store->count_conversations() < 1) ++failures;
                    store->list_conversations_page(0, 5);
                    SyncRepository(store).queue_counts("2000-01-01T00:00:00Z");
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    // Beside them, the idle connections are dropped again and again, as before a reset.
    std::thread dropper([&] {
        while (!done) {
            store->close_idle_connections();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto& thread : threads) thread.join();
    done = true;
    dropper.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(store->count_conversations(), kThreads);
    for (const auto& id : conversations) {
        const Json rows = store->get_messages(id);
        std::set<std::string> contents;
        for (const auto& row : rows) contents.insert(row["content"].get<std::string>());
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(messages));
        EXPECT_EQ(contents.size(), static_cast<std::size_t>(messages));
    }
}

}  // namespace
}  // namespace tovu
