// The device map's status line and conflict texts, without widgets.
#include <gtest/gtest.h>

#include "clients/tovu_workspace/device_map_model.hpp"

namespace tovu {
namespace {

// Parked entries are part of the pending count, not added to it: 4 pending with 4 failed reads "4
// pending (4 parked)". Counts missing from the status read as zero, and one conflict is written in
// the singular.
TEST(DeviceMapModel, StatusLineSaysSyncedOnlyWhenNothingWaitsAndNothingConflicts) {
    struct Case {
        Json status;
        std::int64_t conflicts;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{{"pending", 0}, {"failed", 0}}, 0, "synced"},
        {{{"pending", 3}, {"failed", 0}}, 0, "3 pending"},
        {{{"pending", 2}, {"failed", 1}}, 0, "2 pending (1 parked)"},
        {{{"pending", 0}}, 1, "1 open conflict"},
        {{{"pending", 4}, {"failed", 4}}, 2, "4 pending (4 parked), 2 open conflicts"},
        {Json::object(), 0, "synced"},
    };
    for (const auto& c : cases) EXPECT_EQ(sync_summary_text(c.status, c.conflicts), c.expected) << c.status.dump();
}

// A side with content shows that text alone; another map is shown as one-line JSON with its
// letters unescaped, and null gives empty text.
TEST(DeviceMapModel, ConflictSideShowsAPagesTextAndOtherwiseTheContent) {
    EXPECT_EQ(conflict_side_text({{"rel_path", "a.md"}, {"content", "the text"}}), "the text");
    EXPECT_EQ(conflict_side_text({{"name", "Ж"}, {"version", 2}}), "{\"name\": \"Ж\", \"version\": 2}");
    EXPECT_EQ(conflict_side_text(nullptr), "");
}

}  // namespace
}  // namespace tovu
