#pragma once
// What a version was built on: every event this device makes names its parent (the event of the
// version the change started from) and, for a merge or a settlement, the other versions it
// covers. Walking those links over the recorded events tells an outdated delivery (the local
// version is built on it) from a concurrent one (neither is built on the other).
//
// Versions grow along every link, so a walk stops below the version it looks for. Links to
// events this device has not recorded, and events without a parent above the first version
// (older clients, sibling modules), leave the answer unknown. Same thread as the transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovu {

class ConflictRecords;

enum class Reach { found, not_found, unknown };

// Whether `target` (made at `target_version`) is one of `starts` or one of their ancestors.
Reach reaches(ConflictRecords& graph, const std::vector<std::string>& starts, const std::string& target,
              std::int64_t target_version);

// The latest version (greatest version, then event id) that both `one` and `other` are built on
// or are; nothing when the links do not meet.
std::optional<std::string> common_base(ConflictRecords& graph, const std::vector<std::string>& one,
                                       const std::vector<std::string>& other);

}  // namespace tovu
