#include "tovu_client_sdk/sync/ancestry.hpp"

#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "tovu_client_sdk/store/conflict_records.hpp"

namespace tovu {
namespace {

// Bounds the work of one walk; a history deeper than this counts as unknown.
constexpr std::size_t kWalkLimit = 20000;

// Every event reachable from `starts` (themselves included) with its version; ids this device
// has not recorded get version -1. `complete` is false when the limit cut the walk.
std::map<std::string, std::int64_t> ancestors(ConflictRecords& graph, const std::vector<std::string>& starts,
                                              bool& complete) {
    std::map<std::string, std::int64_t> seen;
    std::deque<std::string> queue(starts.begin(), starts.end());
    complete = true;
    while (!queue.empty()) {
        std::string id = std::move(queue.front());
        queue.pop_front();
        if (id.empty() || seen.contains(id)) continue;
        if (seen.size() >= kWalkLimit) {
            complete = false;
            break;
        }
        auto node = graph.event_node(id);
        seen[id] = node ? node->version : -1;
        if (node) queue.insert(queue.end(), node->parents.begin(), node->parents.end());
    }
    return seen;
}

}  // namespace

Reach reaches(ConflictRecords& graph, const std::vector<std::string>& starts, const std::string& target,
              std::int64_t target_version) {
    if (target.empty()) return Reach::unknown;
    std::set<std::string> seen;
    std::deque<std::string> queue(starts.begin(), starts.end());
    bool unknown = false;
    while (!queue.empty()) {
        std::string id = std::move(queue.front());
        queue.pop_front();
        if (id.empty() || !seen.insert(id).second) continue;
        if (id == target) return Reach::found;
        if (seen.size() > kWalkLimit) return Reach::unknown;
        auto node = graph.event_node(id);
        if (!node) {
            unknown = true;  // not recorded here (yet): it may lead to the target
            continue;
        }
        if (node->version <= target_version) continue;  // everything it was built on is older still
        if (node->parents.empty()) {
            if (node->version > 1) unknown = true;  // made without naming its parent
            continue;
        }
        queue.insert(queue.end(), node->parents.begin(), node->parents.end());
    }
    return unknown ? Reach::unknown : Reach::not_found;
}

std::optional<std::string> common_base(ConflictRecords& graph, const std::vector<std::string>& one,
                                       const std::vector<std::string>& other) {
    bool complete_one = true;
    bool complete_other = true;
    const auto a = ancestors(graph, one, complete_one);
    const auto b = ancestors(graph, other, complete_other);
    std::optional<std::pair<std::int64_t, std::string>> best;
    for (const auto& [id, version] : a) {
        if (version < 0 || !b.contains(id)) continue;
        if (!best || std::tie(version, id) > std::tie(best->first, best->second)) best = {version, id};
    }
    if (!best) return std::nullopt;
    return best->second;
}

}  // namespace tovu
