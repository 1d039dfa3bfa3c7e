#pragma once
// The wiki-link graph of a vault, held compactly: every distinct node text once in one block of
// text, every edge as two node numbers. A vault of 100,000 notes fits in a few hundred bytes per
// note this way, where a JSON value of the same graph takes tens of kilobytes per note.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/vault/vault_read.hpp"

namespace tovu::detail {

namespace fs = std::filesystem;

class WikiGraph {
public:
    // Reads every note below the folder; FileError when a note cannot be read, CancelledError when
    // the watch is cancelled. Nothing is written anywhere, so a caller that streams the graph
    // afterwards writes nothing on an error.
    static WikiGraph of_vault(const fs::path& vault_root, const VaultRead& watch = {});

    // {"nodes": [texts in code point order, no duplicates], "edges": [{"from", "to"} in the order found]}
    Json to_json() const;
    // The same document as text, streamed.
    void write(JsonStreamWriter& out) const;

    std::size_t node_count() const { return nodes_.size(); }
    std::size_t edge_count() const { return edges_.size(); }

private:
    struct Node {
        std::size_t offset;
        std::uint32_t size;
        std::uint32_t hash;
    };

    std::uint32_t intern(std::string_view text);
    std::string_view text_of(std::uint32_t node) const {
        return std::string_view(text_).substr(nodes_[node].offset, nodes_[node].size);
    }
    std::vector<std::uint32_t> sorted_nodes() const;
    void grow();

    std::string text_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> slots_;  // open addressing over nodes_, kNoNode where free
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_;
};

}  // namespace tovu::detail
