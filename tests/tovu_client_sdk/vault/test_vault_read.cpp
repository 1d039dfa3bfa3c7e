// The reads of every note, watched: each counts the notes it has read, gives the same result as
// an unwatched read, and stops before the next note once cancelled, writing nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tovu_client_sdk/common/cancellation.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/vault/vault_fixture.hpp"

namespace tovu::test {
namespace {

using VaultReadTest = VaultTest;

constexpr int kNotes = 6;

TEST_F(VaultReadTest, EveryWholeVaultReadCountsItsNotesAndStopsWhenCancelled) {
    const fs::path vault = tc.root() / "v";
    for (int n = 0; n < kNotes; ++n) {
        write_file(vault / (n % 2 ? "sub" : "") / ("n" + std::to_string(n) + ".md"), "[[n" + std::to_string(n + 1) + "]]");
    }
    // Each read's whole output as text; the streamed one also as far as it has written.
    std::string streamed;
    const struct {
        const char* name;
        std::function<std::string(const VaultManager&, const VaultRead&)> read;
    } reads[] = {
        {"link graph", [&](const VaultManager& m, const VaultRead& w) { return m.link_graph(vault, w).to_json().dump(); }},
        {"wiki graph text",
         [&](const VaultManager& m, const VaultRead& w) {
             streamed.clear();
             JsonStreamWriter out([&](std::string_view piece) { streamed.append(piece); });
             m.write_wiki_graph(vault, out, w);
             out.flush();
             return streamed;
         }},
        {"timeline", [&](const VaultManager& m, const VaultRead& w) { return m.timeline_events(vault, 50, w).dump(); }},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.name);
        std::size_t counted = 0;
        const std::string watched = read.read(manager(), {.progress = [&](std::size_t n) { counted = n; }});
        EXPECT_EQ(watched, read.read(manager(), {}));
        EXPECT_EQ(counted, static_cast<std::size_t>(kNotes));

        // Cancelled after the second note: the third is never read.
        const CancelHandle cancel = make_cancel_handle();
        counted = 0;
        std::string output = "untouched";
        EXPECT_THROW(output = read.read(manager(), {.cancel = cancel,
                                                    .progress =
                                                        [&](std::size_t n) {
                                                            counted = n;
                                                            if (n == 2) cancel->cancel();
                                                        }}),
                     CancelledError);
        EXPECT_EQ(counted, 2u);
        EXPECT_EQ(output, "untouched");
        EXPECT_EQ(streamed, "");
    }
}

}  // namespace
}  // namespace tovu::test
