#pragma once
// The vault's notes joined by the links a reader follows: each link's target matched to the note
// or file it names, for the graph view and `tovu vault links`. (The plain wiki-link graph beside it
// keeps its targets as written.) Folders whose name begins with "." (a note app's trash, its
// settings, a repository's history) are left out.
//
// A wiki link's target is matched, letter case ignored by Unicode simple case folding, against
// the end of the notes' paths without ".md": their file names, or their paths from any folder on
// ("projects/alpha" names "wiki/projects/alpha.md"); among several notes the shortest path wins,
// then the first in byte order. A Markdown link is matched against whole paths, taken from the
// folder of the note that holds it, else from the vault's top (leading "/", "./" and "../"
// dropped). A target that names no note but another file (an image, a PDF, a ".base" view) is an
// attachment, matched the same way with the file's whole name; a Markdown link to a file
// other than a note that names no file is no link. A target that matches nothing stays a node of
// its own, unresolved.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/vault/note_links.hpp"
#include "tovu_client_sdk/vault/vault_read.hpp"

namespace tovu {

namespace fs = std::filesystem;

class LinkGraph {
public:
    enum class Kind {
        Note,
        Attachment,  // a file other than a note that some note links to
        Unresolved,  // a target that matches no file
    };
    struct Node {
        std::string name;            // a path relative to the vault ("/" separators), or an unresolved target
        Kind kind = Kind::Note;
        std::uint32_t backlinks = 0; // notes that link to it
        bool note() const { return kind == Kind::Note; }
    };

    // Reads every note below the folder; FileError when a note cannot be read, CancelledError when
    // the watch is cancelled.
    static LinkGraph of_vault(const fs::path& vault_root, const VaultRead& watch = {});

    // The notes first, in byte order of their paths, then the attachments, then the unresolved
    // targets, each in byte order.
    const std::vector<Node>& nodes() const { return nodes_; }
    // (from, to) node numbers, each pair once, grouped by the linking note in node order, each
    // note's links in reading order.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& links() const { return links_; }

    // The note or attachment that a link of the note `from` names, matched as of_vault matched
    // the vault's links; nullopt for an unresolved target. The first call builds the name indexes
    // (kept with the graph), so calls must not overlap.
    std::optional<std::uint32_t> find_target(std::uint32_t from, detail::LinkKind kind, std::string_view target) const;

    // {"notes": [{"path", "backlinks"}], "unresolved": [{"target", "backlinks"}],
    //  "links": [{"from", "to", "resolved", "attachment"}], "attachments": [{"path", "backlinks"}]}
    Json to_json() const;
    // The same document as text, streamed.
    void write(JsonStreamWriter& out) const;

private:
    struct Lookup;
    std::vector<Node> nodes_;
    mutable std::shared_ptr<const Lookup> lookup_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links_;
};

}  // namespace tovu
