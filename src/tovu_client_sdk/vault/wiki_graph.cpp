#include "tovu_client_sdk/vault/wiki_graph.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/vault/markdown_text.hpp"
#include "tovu_client_sdk/vault/vault_files.hpp"

namespace tovu::detail {
namespace {

constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A wiki-link target as the note's decoded text would give it: undecodable bytes replaced, CR LF
// and CR read as LF, blanks trimmed, "\" read as "/". Doing this per link rather than on the
// whole note gives the same targets, since neither rule ever touches a "[" or "]"; trimming the
// raw bytes first is the same too, since the blanks are ASCII and every CR is a blank. Written
// into a reused buffer, as most targets are plain ASCII and need no decoding at all.
void link_target(std::string_view inner, std::string& target) {
    std::size_t begin = 0;
    std::size_t end = inner.size();
    while (begin < end && is_blank_byte(inner[begin])) ++begin;
    while (end > begin && is_blank_byte(inner[end - 1])) --end;
    const std::string_view raw = inner.substr(begin, end - begin);
    const bool plain = std::none_of(raw.begin(), raw.end(), [](char c) {
        return c == '\r' || static_cast<unsigned char>(c) >= 0x80;
    });
    if (plain || (raw.find('\r') == std::string_view::npos && is_valid_utf8(raw))) {
        target.assign(raw);
    } else {
        target = normalise_newlines(replace_invalid_utf8(raw));
    }
    std::replace(target.begin(), target.end(), '\\', '/');
}

}  // namespace

WikiGraph WikiGraph::of_vault(const fs::path& vault_root, const VaultRead& watch) {
    WikiGraph graph;
    std::string bytes;
    std::string target;
    for_each_note(vault_root, [&](const fs::path& note) {
        read_file_into(note, bytes);
        const std::uint32_t from = graph.intern(relative_text(vault_root, note));
        for_each_wiki_link(bytes, [&](std::string_view inner) {
            link_target(inner, target);
            graph.edges_.emplace_back(from, graph.intern(target));
        });
    }, watch);
    return graph;
}

void WikiGraph::grow() {
    slots_.assign(std::max<std::size_t>(1024, slots_.size() * 2), kNoNode);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t n = 0; n < nodes_.size(); ++n) {
        std::size_t slot = nodes_[n].hash & mask;
        while (slots_[slot] != kNoNode) slot = (slot + 1) & mask;
        slots_[slot] = n;
    }
}

std::uint32_t WikiGraph::intern(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max() || nodes_.size() >= kNoNode - 1) {
        throw Error("the link graph is too large to hold");
    }
    if (2 * (nodes_.size() + 1) > slots_.size()) grow();
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(text));
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    for (; slots_[slot] != kNoNode; slot = (slot + 1) & mask) {
        const std::uint32_t n = slots_[slot];
        if (nodes_[n].hash == hash && text_of(n) == text) return n;
    }
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back({text_.size(), static_cast<std::uint32_t>(text.size()), hash});
    text_.append(text);
    slots_[slot] = id;
    return id;
}

std::vector<std::uint32_t> WikiGraph::sorted_nodes() const {
    std::vector<std::uint32_t> order(nodes_.size());
    for (std::uint32_t n = 0; n < order.size(); ++n) order[n] = n;
    // Byte order is code point order for UTF-8, and every text here is valid UTF-8 but for
    // undecodable bytes in file names, which the byte order still places consistently.
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) { return text_of(a) < text_of(b); });
    return order;
}

Json WikiGraph::to_json() const {
    Json nodes = Json::array();
    auto& items = nodes.get_ref<Json::array_t&>();
    items.reserve(nodes_.size());
    for (const std::uint32_t n : sorted_nodes()) items.emplace_back(std::string(text_of(n)));
    Json edges = Json::array();
    auto& edge_list = edges.get_ref<Json::array_t&>();
    edge_list.reserve(edges_.size());
    for (const auto& [from, to] : edges_) {
        // Built in place with both keys known to be new: no search of the map for an equal key.
        auto& members = edge_list.emplace_back(Json::value_t::object).get_ref<Json::object_t&>();
        members.reserve(2);
        members.Container::emplace_back("from", std::string(text_of(from)));
        members.Container::emplace_back("to", std::string(text_of(to)));
    }
    Json graph = Json::object();
    auto& members = graph.get_ref<Json::object_t&>();
    members.reserve(2);
    members.Container::emplace_back("nodes", std::move(nodes));
    members.Container::emplace_back("edges", std::move(edges));
    return graph;
}

void WikiGraph::write(JsonStreamWriter& out) const {
    out.begin_object();
    out.key("nodes");
    out.begin_array();
    for (const std::uint32_t n : sorted_nodes()) out.string(text_of(n));
    out.end_array();
    out.key("edges");
    out.begin_array();
    for (const auto& [from, to] : edges_) {
        out.begin_object();
        out.key("from");
        out.string(text_of(from));
        out.key("to");
        out.string(text_of(to));
        out.end_object();
    }
    out.end_array();
    out.end_object();
}

}  // namespace tovu::detail
