/*
 * Builds the graph in two stages, because a link can only be resolved once the path of each note
 * is known. The walk collects note paths and raw links. After it the notes are sorted and
 * numbered, their case-folded paths indexed, and the links turned into pairs of node numbers. A
 * node's number is its position in nodes_, so notes keep the low numbers and unresolved targets
 * are appended after them. The writers read that finished state and change nothing.
 */
#include "tovu_client_sdk/vault/link_graph.hpp"

#include <algorithm>
#include <optional>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "tovu_client_sdk/common/case_fold.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/vault/note_links.hpp"
#include "tovu_client_sdk/vault/vault_files.hpp"

namespace tovu {
namespace {

using detail::LinkKind;

struct RawLink {
    std::uint32_t from;  // index into the notes as walked
    LinkKind kind;
    std::string target;
};

// Cuts three bytes without looking at them, so the name passed in must end in ".md": "wiki/a.md"
// gives "wiki/a".
std::string without_md(std::string_view path) { return std::string(path.substr(0, path.size() - 3)); }

// The folder part of a note's path, "" at the vault's top.
std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A Markdown link's destination as a path from the vault's top: "." and ".." steps taken, a
// leading "/" meaning the top itself. Empty when it climbs out of the vault.
std::string vault_path(std::string_view folder, std::string_view dest) {
    // The parts are views into folder and dest, so both texts must stay alive until the parts are
    // joined below.
    std::vector<std::string_view> parts;
    const auto add = [&](std::string_view text) {
        while (!text.empty()) {
            const std::size_t slash = text.find('/');
            const std::string_view part = text.substr(0, slash);
            text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                // From folder "a", "../../b" takes away "a" and then has nothing left to leave, so
                // the whole path is given up.
                if (parts.empty()) return false;
                parts.pop_back();
            } else {
                parts.push_back(part);
            }
        }
        return true;
    };
    // A leading "/" skips the folder. Otherwise folder "wiki/projects" with "../alpha" gives
    // "wiki/alpha".
    if (!dest.starts_with('/') && !add(folder)) return "";
    if (!add(dest)) return "";
    std::string out;
    for (const auto part : parts) {
        if (!out.empty()) out += '/';
        out.append(part);
    }
    return out;
}

// Keeps, for each key, the note with the shortest path, then the first in byte order: the notes
// are offered in byte order, so the first of a length stays.
void offer(std::unordered_map<std::string, std::uint32_t>& index, std::string key, std::uint32_t note,
           const std::vector<LinkGraph::Node>& nodes) {
    // For the key "x", "a/b/x.md" is offered first and then gives way to "b/x.md", 6 bytes against
    // 8. The strict comparison lets the earlier note stand on a tie.
    auto [it, added] = index.try_emplace(std::move(key), note);
    if (!added && nodes[note].name.size() < nodes[it->second].name.size()) it->second = note;
}

}  // namespace

LinkGraph LinkGraph::of_vault(const fs::path& vault_root, const VaultRead& watch) {
    std::vector<std::string> walked;
    std::vector<RawLink> raw;
    std::string bytes;
    detail::for_each_note(vault_root, [&](const fs::path& note) {
        read_file_into(note, bytes);
        // Taken before the push, so it is the index this note's path is about to get.
        const auto from = static_cast<std::uint32_t>(walked.size());
        walked.push_back(detail::relative_text(vault_root, note));
        detail::for_each_note_link(bytes, [&](LinkKind kind, std::string_view target) {
            // Copied, because the buffer is used again for the next note.
            raw.push_back({from, kind, std::string(target)});
        });
    }, watch);

    LinkGraph graph;
    std::vector<std::uint32_t> order(walked.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return walked[a] < walked[b]; });
    std::vector<std::uint32_t> node_of_walked(walked.size());
    for (std::uint32_t n = 0; n < order.size(); ++n) {
        // Inverts the sort order, since raw links still carry walk indexes. Walked as c, a, b, the
        // order is {1, 2, 0} and this table becomes {2, 0, 1}.
        node_of_walked[order[n]] = n;
        graph.nodes_.push_back({std::move(walked[order[n]]), true, 0});
    }
    // Markdown links name whole paths; wiki links name a path's end from any folder on, down to
    // the file name alone.
    std::unordered_map<std::string, std::uint32_t> by_path;
    std::unordered_map<std::string, std::uint32_t> by_end;
    for (std::uint32_t n = 0; n < graph.nodes_.size(); ++n) {
        const std::string folded = fold_case(without_md(graph.nodes_[n].name));
        offer(by_path, folded, n, graph.nodes_);
        // Offers each end of the path that begins at a folder or file name: "wiki/projects/alpha"
        // goes in whole, as "projects/alpha" and as "alpha". The last name has no slash after it,
        // which sets start to npos and ends the loop.
        for (std::size_t start = 0; start != std::string::npos;) {
            offer(by_end, folded.substr(start), n, graph.nodes_);
            const std::size_t slash = folded.find('/', start);
            start = slash == std::string::npos ? slash : slash + 1;
        }
    }

    // Unresolved targets by their folded text, named as first written.
    std::unordered_map<std::string, std::uint32_t> unresolved;
    std::vector<std::string> unresolved_names;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    std::unordered_set<std::uint64_t> seen;
    for (const RawLink& link : raw) {
        const std::uint32_t from = node_of_walked[link.from];
        std::string target = link.target;
        std::optional<std::uint32_t> to;
        if (link.kind == LinkKind::Markdown) {
            target = vault_path(folder_of(graph.nodes_[from].name), link.target);
            // A destination that climbs out of the vault keeps its written text, so that its
            // unresolved node still has a name.
            if (target.empty()) target = link.target;
            if (auto it = by_path.find(fold_case(target)); it != by_path.end()) to = it->second;
        } else {
            if (auto it = by_end.find(fold_case(target)); it != by_end.end()) to = it->second;
        }
        if (!to) {
            // The size is read before the name is pushed, so it is the new name's index. Spellings
            // that differ only in letter case share one entry.
            auto [it, added] = unresolved.try_emplace(fold_case(target), static_cast<std::uint32_t>(unresolved_names.size()));
            if (added) unresolved_names.push_back(target);
            // Numbered after the notes for now; renumbered once the targets are sorted.
            to = static_cast<std::uint32_t>(graph.nodes_.size()) + it->second;
        }
        // Packs the pair into one key, the linking note in the high 32 bits. This runs after
        // resolution, so two spellings that lead to the same note count as one link.
        if (seen.insert(static_cast<std::uint64_t>(from) << 32 | *to).second) links.emplace_back(from, *to);
    }

    const auto notes = static_cast<std::uint32_t>(graph.nodes_.size());
    std::vector<std::uint32_t> target_order(unresolved_names.size());
    std::iota(target_order.begin(), target_order.end(), 0u);
    // Must come before the loop below, which moves the names away that this comparison reads.
    std::sort(target_order.begin(), target_order.end(),
              [&](auto a, auto b) { return unresolved_names[a] < unresolved_names[b]; });
    std::vector<std::uint32_t> node_of_target(unresolved_names.size());
    for (std::uint32_t k = 0; k < target_order.size(); ++k) {
        node_of_target[target_order[k]] = notes + k;
        graph.nodes_.push_back({std::move(unresolved_names[target_order[k]]), false, 0});
    }
    for (auto& [from, to] : links) {
        // With 10 notes and the targets "zeta", "beta" in reading order, "zeta" had the
        // provisional number 10 and becomes 11, as "beta" sorts first.
        if (to >= notes) to = node_of_target[to - notes];
        ++graph.nodes_[to].backlinks;
    }
    // The pairs are still in walk order. A stable sort by linking note alone keeps each note's own
    // links in reading order.
    std::stable_sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    graph.links_ = std::move(links);
    return graph;
}

// Parses the text that write() produces, so both forms have one definition. The flush comes first,
// so that nothing the writer may still hold is missing from the text.
Json LinkGraph::to_json() const {
    std::string text;
    JsonStreamWriter out([&](std::string_view piece) { text.append(piece); });
    write(out);
    out.flush();
    return parse_json(text);
}

void LinkGraph::write(JsonStreamWriter& out) const {
    out.begin_object();
    // Goes over the nodes twice, once for each array, and tells them apart by the note flag.
    for (const bool notes : {true, false}) {
        out.key(notes ? "notes" : "unresolved");
        out.begin_array();
        for (const Node& node : nodes_) {
            if (node.note != notes) continue;
            out.begin_object();
            out.key(notes ? "path" : "target");
            out.string(node.name);
            out.key("backlinks");
            out.number(node.backlinks);
            out.end_object();
        }
        out.end_array();
    }
    out.key("links");
    out.begin_array();
    for (const auto& [from, to] : links_) {
        out.begin_object();
        out.key("from");
        out.string(nodes_[from].name);
        out.key("to");
        out.string(nodes_[to].name);
        out.key("resolved");
        out.value(nodes_[to].note);
        out.end_object();
    }
    out.end_array();
    out.end_object();
}

}  // namespace tovu
