#pragma once
// A force-directed layout of a graph: nodes push each other apart, links pull their ends
// together, and the whole cools until it settles. Repulsion is summed over a quadtree
// (Barnes-Hut), so a step costs N log N rather than N², and it is shared among threads. Plain
// C++, so that it runs on a worker thread beside the GUI thread.
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace tovu::app {

struct GraphPoint {
    float x = 0;
    float y = 0;
};

struct GraphLayoutOptions {
    int iterations = 150;
    int threads = 2;
    std::uint32_t seed = 1;                      // the same graph and seed give the same layout
    const std::atomic<bool>* cancel = nullptr;   // stops between steps when set
};

// Positions around (0, 0), about sqrt(node_count) * 10 units across; nodes with no path to the
// largest linked part lie on rings just outside it.
std::vector<GraphPoint> force_layout(std::size_t node_count,
                                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& links,
                                     const GraphLayoutOptions& options = {});

}  // namespace tovu::app
