#include "app/graph_layout.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <thread>

namespace tovu::app {
namespace {

// One square of the quadtree: its total mass and centre of mass, and either four children or, as
// a leaf, at most one body.
struct Cell {
    float cx, cy, half;
    float mass = 0, mx = 0, my = 0;
    int child = -1;  // index of the first of four children
    int body = -1;
};

class QuadTree {
public:
    void build(const std::vector<GraphPoint>& points) {
        cells_.clear();
        float min_x = points[0].x, max_x = min_x, min_y = points[0].y, max_y = min_y;
        for (const auto& p : points) {
            min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
            min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
        }
        const float half = std::max(max_x - min_x, max_y - min_y) / 2 + 1;
        cells_.push_back({(min_x + max_x) / 2, (min_y + max_y) / 2, half});
        for (int i = 0; i < static_cast<int>(points.size()); ++i) insert(points, i);
        summarise(0, points);
    }

    // The repulsion on body i from all others, each pushing with strength k² / distance.
    std::pair<float, float> push_on(int i, const std::vector<GraphPoint>& points, float k2, float theta2) const {
        float fx = 0, fy = 0;
        int stack[256];
        int top = 0;
        stack[top++] = 0;
        const float px = points[i].x, py = points[i].y;
        while (top > 0) {
            const Cell& c = cells_[stack[--top]];
            if (c.mass == 0 || c.body == i) continue;
            const float dx = px - c.mx, dy = py - c.my;
            const float d2 = dx * dx + dy * dy + 0.01f;
            const float size = 2 * c.half;
            if (c.child < 0 || size * size < theta2 * d2) {
                const float f = k2 * c.mass / d2;  // (k² / d) along the unit vector: k² * dx / d²
                fx += dx * f, fy += dy * f;
            } else if (top + 4 <= 256) {
                for (int q = 0; q < 4; ++q) stack[top++] = c.child + q;
            }
        }
        return {fx, fy};
    }

private:
    int quadrant(const Cell& c, const GraphPoint& p) const { return (p.x >= c.cx ? 1 : 0) + (p.y >= c.cy ? 2 : 0); }

    void split(int cell) {
        const int first = static_cast<int>(cells_.size());
        const Cell c = cells_[cell];
        const float h = c.half / 2;
        for (int q = 0; q < 4; ++q) cells_.push_back({c.cx + (q & 1 ? h : -h), c.cy + (q & 2 ? h : -h), h});
        cells_[cell].child = first;
    }

    void insert(const std::vector<GraphPoint>& points, int body) {
        int cell = 0;
        for (int depth = 0;; ++depth) {
            if (cells_[cell].child >= 0) {
                cell = cells_[cell].child + quadrant(cells_[cell], points[body]);
                continue;
            }
            if (cells_[cell].body < 0 && cells_[cell].mass == 0) {
                cells_[cell].body = body;
                cells_[cell].mass = 1;  // marks the leaf taken; summed properly afterwards
                return;
            }
            // Bodies on the same spot would split the square for ever: past a depth they share it.
            if (depth > 40) {
                cells_[cell].mass += 1;
                return;
            }
            const int resident = cells_[cell].body;
            split(cell);
            cells_[cell].body = -1;
            cells_[cell].mass = 0;
            if (resident >= 0) {
                const int into = cells_[cell].child + quadrant(cells_[cell], points[resident]);
                cells_[into].body = resident;
                cells_[into].mass = 1;
            }
            cell = cells_[cell].child + quadrant(cells_[cell], points[body]);
        }
    }

    // Fills in masses and centres of mass from the leaves up.
    void summarise(int cell, const std::vector<GraphPoint>& points) {
        Cell& c = cells_[cell];
        if (c.child < 0) {
            if (c.body >= 0) c.mx = points[c.body].x, c.my = points[c.body].y;
            else c.mass = 0;
            return;
        }
        float mass = 0, mx = 0, my = 0;
        for (int q = 0; q < 4; ++q) {
            summarise(c.child + q, points);
            const Cell& k = cells_[c.child + q];
            mass += k.mass, mx += k.mx * k.mass, my += k.my * k.mass;
        }
        Cell& again = cells_[cell];
        again.mass = mass;
        if (mass > 0) again.mx = mx / mass, again.my = my / mass;
    }

    std::vector<Cell> cells_;
};

// Nothing holds an unlinked note, or a small island of notes linked only among themselves, near
// the rest: the whole graph pushes it out, the further the larger the graph (at 10,000 notes some
// forty times the main part's size), and a view fitted to everything shows the main part as a
// speck. So once laid out, the islands are moved as they lie onto rings just outside the largest
// part, in the order of the directions they drifted in.
void gather_islands(std::vector<GraphPoint>& points, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& links,
                    float k) {
    const auto n = static_cast<std::uint32_t>(points.size());
    std::vector<std::uint32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0u);
    const auto find = [&](std::uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (const auto& [a, b] : links) {
        if (a < n && b < n) parent[find(a)] = find(b);
    }
    // The nodes grouped by part, each part a run of `members`.
    std::vector<std::uint32_t> count(n, 0);
    for (std::uint32_t i = 0; i < n; ++i) ++count[find(i)];
    std::vector<std::uint32_t> start(n + 1, 0);
    for (std::uint32_t i = 0; i < n; ++i) start[i + 1] = start[i] + count[i];
    std::vector<std::uint32_t> members(n), filled(start.begin(), start.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i) members[filled[find(i)]++] = i;

    struct Part {
        std::uint32_t root;
        float cx = 0, cy = 0, radius = 0, angle = 0;
    };
    const auto measure = [&](std::uint32_t root) {
        Part part{root};
        for (std::uint32_t m = start[root]; m < start[root + 1]; ++m) {
            part.cx += points[members[m]].x, part.cy += points[members[m]].y;
        }
        part.cx /= static_cast<float>(count[root]), part.cy /= static_cast<float>(count[root]);
        for (std::uint32_t m = start[root]; m < start[root + 1]; ++m) {
            part.radius = std::max(part.radius, std::hypot(points[members[m]].x - part.cx, points[members[m]].y - part.cy));
        }
        return part;
    };
    std::uint32_t largest = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (count[i] > count[largest]) largest = i;
    }
    const Part core = measure(largest);
    std::vector<Part> islands;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (count[i] == 0 || i == largest) continue;
        Part part = measure(i);
        part.angle = std::atan2(part.cy - core.cy, part.cx - core.cx);
        islands.push_back(part);
    }
    if (islands.empty()) return;
    std::sort(islands.begin(), islands.end(), [](const Part& a, const Part& b) { return a.angle < b.angle; });

    constexpr float kTurn = 6.2831853f;
    float ring = core.radius + 2 * k;  // the inner edge of the ring being filled
    float thickest = 0;
    float angle = islands.front().angle, ring_start = angle;
    for (const Part& part : islands) {
        // Half the turn the island takes up on the ring, a gap of k between neighbours.
        float half = (part.radius + k / 2) / (ring + part.radius);
        if (angle > ring_start && angle + 2 * half - ring_start > kTurn) {
            ring += thickest + k;  // this ring is full: the next one lies further out
            thickest = 0;
            ring_start = angle;
            half = (part.radius + k / 2) / (ring + part.radius);
        }
        const float at = angle + half;
        const float dx = core.cx + (ring + part.radius) * std::cos(at) - part.cx;
        const float dy = core.cy + (ring + part.radius) * std::sin(at) - part.cy;
        for (std::uint32_t m = start[part.root]; m < start[part.root + 1]; ++m) {
            points[members[m]].x += dx, points[members[m]].y += dy;
        }
        angle = at + half;
        thickest = std::max(thickest, 2 * part.radius);
    }
}

}  // namespace

std::vector<GraphPoint> force_layout(std::size_t node_count,
                                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& links,
                                     const GraphLayoutOptions& options) {
    std::vector<GraphPoint> points(node_count);
    if (node_count == 0) return points;
    const float k = 10.0f;  // the natural distance between linked nodes
    const float extent = k * std::sqrt(static_cast<float>(node_count));
    std::mt19937 random(options.seed);
    std::uniform_real_distribution<float> spread(-extent / 2, extent / 2);
    for (auto& p : points) p = {spread(random), spread(random)};
    if (node_count == 1) {
        points[0] = {0, 0};
        return points;
    }

    std::vector<float> fx(node_count), fy(node_count);
    QuadTree tree;
    const int threads = std::max(1, options.threads);
    float temperature = extent / 10;
    const float cooling = temperature / static_cast<float>(std::max(1, options.iterations));
    for (int step = 0; step < options.iterations; ++step) {
        if (options.cancel && options.cancel->load()) break;
        tree.build(points);
        const auto repel = [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                auto [x, y] = tree.push_on(static_cast<int>(i), points, k * k, 0.8f * 0.8f);
                // A weak pull to the centre keeps unlinked islands from drifting away.
                fx[i] = x - points[i].x * 0.01f, fy[i] = y - points[i].y * 0.01f;
            }
        };
        std::vector<std::thread> workers;
        const std::size_t share = (node_count + threads - 1) / threads;
        for (int t = 1; t < threads; ++t) {
            const std::size_t begin = std::min(node_count, share * t);
            workers.emplace_back(repel, begin, std::min(node_count, begin + share));
        }
        repel(0, std::min(node_count, share));
        for (auto& w : workers) w.join();
        for (const auto& [a, b] : links) {
            if (a == b || a >= node_count || b >= node_count) continue;
            const float dx = points[a].x - points[b].x, dy = points[a].y - points[b].y;
            const float d = std::sqrt(dx * dx + dy * dy) + 0.01f;
            const float f = d / k;  // d² / k along the unit vector
            fx[a] -= dx * f, fy[a] -= dy * f;
            fx[b] += dx * f, fy[b] += dy * f;
        }
        for (std::size_t i = 0; i < node_count; ++i) {
            const float len = std::sqrt(fx[i] * fx[i] + fy[i] * fy[i]) + 1e-6f;
            const float move = std::min(len, temperature);
            points[i].x += fx[i] / len * move;
            points[i].y += fy[i] / len * move;
        }
        temperature = std::max(k / 20, temperature - cooling);
    }
    if (!(options.cancel && options.cancel->load())) gather_islands(points, links, k);
    return points;
}

}  // namespace tovu::app
