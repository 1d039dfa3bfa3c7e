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

std::string without_md(std::string_view path) { return std::string(path.substr(0, path.size() - 3)); }

// The folder part of a note's path, "" at the vault's top.
std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A Markdown link's destination as a path from the vault's top: "." and ".." steps taken, a
// leading "/" meaning the top itself. Empty when it climbs out of the vault.
std::string vault_path(std::string_view folder, std::string_view dest) {
    std::vector<std::string_view> parts;
    const auto add = [&](std::string_view text) {
        while (!text.empty()) {
            const std::size_t slash = text.find('/');
            const std::string_view part = text.substr(0, slash);
            text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (parts.empty()) return false;
                parts.pop_back();
            } else {
                parts.push_back(part);
            }
        }
        return true;
    };
    if (!dest.starts_with('/') && !add(folder)) return "";
    if (!add(dest)) return "";
    std::string out;
    for (const auto part : parts) {
        if (!out.empty()) out += '/';
        out.append(part);
    }
    return out;
}

// The same destination taken from the vault's top whatever it starts with: note apps write paths
// from the top without a leading "/", and with "../" steps that climb past it.
std::string root_path(std::string_view dest) {
    for (;;) {
        if (dest.starts_with('/')) {
            dest.remove_prefix(1);
        } else if (dest.starts_with("./")) {
            dest.remove_prefix(2);
        } else if (dest.starts_with("../")) {
            dest.remove_prefix(3);
        } else {
            break;
        }
    }
    return vault_path("", dest);
}

// Files by their folded path and by every end of it, down to the file name alone, each key kept
// for the shortest path, then the first in byte order (paths are offered in byte order).
struct PathIndex {
    std::unordered_map<std::string, std::uint32_t> by_path;
    std::unordered_map<std::string, std::uint32_t> by_end;

    void add(const std::string& folded, std::uint32_t n, const std::vector<std::string>& names) {
        offer(by_path, folded, n, names);
        for (std::size_t start = 0; start != std::string::npos;) {
            offer(by_end, folded.substr(start), n, names);
            const std::size_t slash = folded.find('/', start);
            start = slash == std::string::npos ? slash : slash + 1;
        }
    }
    static std::optional<std::uint32_t> find(const std::unordered_map<std::string, std::uint32_t>& index,
                                             const std::string& key) {
        if (key.empty()) return std::nullopt;
        const auto it = index.find(fold_case(key));
        return it == index.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
    }

private:
    static void offer(std::unordered_map<std::string, std::uint32_t>& index, std::string key, std::uint32_t n,
                      const std::vector<std::string>& names) {
        auto [it, added] = index.try_emplace(std::move(key), n);
        if (!added && names[n].size() < names[it->second].size()) it->second = n;
    }
};

// What a link names: a note or a file by its number in its index, a target that names nothing
// (unresolved, named as `target` says), or nothing at all (a Markdown link to no file).
struct Resolved {
    enum { Note, File, Unresolved, None } what;
    std::uint32_t index = 0;
    std::string target;
};

Resolved resolve(LinkKind kind, const std::string& written, std::string_view from_name, const PathIndex& notes,
                 const PathIndex& files) {
    const auto found = [](auto what, std::optional<std::uint32_t> n) {
        return n ? std::optional<Resolved>(Resolved{what, *n, {}}) : std::nullopt;
    };
    if (kind == LinkKind::Wiki) {
        if (auto r = found(Resolved::Note, PathIndex::find(notes.by_end, written))) return *r;
        if (auto r = found(Resolved::File, PathIndex::find(files.by_end, written))) return *r;
        return {Resolved::Unresolved, 0, written};
    }
    const std::string from_folder = vault_path(folder_of(from_name), written);
    const std::string from_root = root_path(written);
    if (kind == LinkKind::Markdown) {
        if (auto r = found(Resolved::Note, PathIndex::find(notes.by_path, from_folder))) return *r;
        if (auto r = found(Resolved::Note, PathIndex::find(notes.by_path, from_root))) return *r;
        return {Resolved::Unresolved, 0, from_folder.empty() ? written : from_folder};
    }
    if (auto r = found(Resolved::File, PathIndex::find(files.by_path, from_folder))) return *r;
    if (auto r = found(Resolved::File, PathIndex::find(files.by_path, from_root))) return *r;
    if (auto r = found(Resolved::File, PathIndex::find(files.by_end, from_root))) return *r;
    return {Resolved::None, 0, {}};  // a destination that names no file is no link of the vault's
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

LinkGraph LinkGraph::of_vault(const fs::path& vault_root, const VaultRead& watch) {
    std::vector<std::string> walked;
    std::vector<std::string> files;
    std::vector<RawLink> raw;
    std::string bytes;
    detail::walk_vault(vault_root, {.skip_dot_folders = true, .files = true}, [&](const fs::path& path, bool note) {
        if (!note) {
            files.push_back(detail::relative_text(vault_root, path));
            return;
        }
        read_file_into(path, bytes);
        const auto from = static_cast<std::uint32_t>(walked.size());
        walked.push_back(detail::relative_text(vault_root, path));
        detail::for_each_note_link(bytes, [&](LinkKind kind, std::string_view target) {
            raw.push_back({from, kind, std::string(target)});
        });
    }, watch);

    LinkGraph graph;
    std::vector<std::uint32_t> order(walked.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return walked[a] < walked[b]; });
    std::vector<std::uint32_t> node_of_walked(walked.size());
    std::vector<std::string> note_names;
    note_names.reserve(walked.size());
    for (std::uint32_t n = 0; n < order.size(); ++n) {
        node_of_walked[order[n]] = n;
        note_names.push_back(std::move(walked[order[n]]));
    }
    files = sorted(std::move(files));
    // Markdown links name whole paths; wiki links name a path's end from any folder on, down to
    // the file name alone. Notes are named without ".md", other files with their whole name.
    PathIndex notes_index;
    for (std::uint32_t n = 0; n < note_names.size(); ++n) notes_index.add(fold_case(without_md(note_names[n])), n, note_names);
    PathIndex files_index;
    for (std::uint32_t f = 0; f < files.size(); ++f) files_index.add(fold_case(files[f]), f, files);

    const auto notes = static_cast<std::uint32_t>(note_names.size());
    const auto file_base = notes;
    const auto target_base = notes + static_cast<std::uint32_t>(files.size());
    // Unresolved targets by their folded text, named as first written.
    std::unordered_map<std::string, std::uint32_t> unresolved;
    std::vector<std::string> unresolved_names;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    std::unordered_set<std::uint64_t> seen;
    for (const RawLink& link : raw) {
        const std::uint32_t from = node_of_walked[link.from];
        const Resolved r = resolve(link.kind, link.target, note_names[from], notes_index, files_index);
        std::uint32_t to = 0;
        if (r.what == Resolved::None) continue;
        if (r.what == Resolved::Note) {
            to = r.index;
        } else if (r.what == Resolved::File) {
            to = file_base + r.index;
        } else {
            auto [it, added] = unresolved.try_emplace(fold_case(r.target), static_cast<std::uint32_t>(unresolved_names.size()));
            if (added) unresolved_names.push_back(r.target);
            to = target_base + it->second;
        }
        if (seen.insert(static_cast<std::uint64_t>(from) << 32 | to).second) links.emplace_back(from, to);
    }

    // Numbered apart for now; renumbered once the linked files and the targets are sorted.
    std::vector<std::uint32_t> backlinks(target_base + unresolved_names.size(), 0);
    for (const auto& link : links) ++backlinks[link.second];
    for (std::uint32_t n = 0; n < notes; ++n) graph.nodes_.push_back({std::move(note_names[n]), Kind::Note, backlinks[n]});
    std::vector<std::uint32_t> renumbered(backlinks.size());
    std::iota(renumbered.begin(), renumbered.begin() + notes, 0u);
    for (std::uint32_t f = 0; f < files.size(); ++f) {
        if (backlinks[file_base + f] == 0) continue;  // a file no note links to is no attachment of the graph
        renumbered[file_base + f] = static_cast<std::uint32_t>(graph.nodes_.size());
        graph.nodes_.push_back({std::move(files[f]), Kind::Attachment, backlinks[file_base + f]});
    }
    std::vector<std::uint32_t> target_order(unresolved_names.size());
    std::iota(target_order.begin(), target_order.end(), 0u);
    std::sort(target_order.begin(), target_order.end(),
              [&](auto a, auto b) { return unresolved_names[a] < unresolved_names[b]; });
    for (const std::uint32_t k : target_order) {
        renumbered[target_base + k] = static_cast<std::uint32_t>(graph.nodes_.size());
        graph.nodes_.push_back({std::move(unresolved_names[k]), Kind::Unresolved, backlinks[target_base + k]});
    }
    for (auto& link : links) link.second = renumbered[link.second];
    std::stable_sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    graph.links_ = std::move(links);
    return graph;
}

struct LinkGraph::Lookup {
    PathIndex notes;
    PathIndex files;
    std::vector<std::uint32_t> file_nodes;
};

std::optional<std::uint32_t> LinkGraph::find_target(std::uint32_t from, detail::LinkKind kind,
                                                    std::string_view target) const {
    if (!lookup_) {
        auto lookup = std::make_shared<Lookup>();
        std::vector<std::string> notes, files;
        for (std::uint32_t n = 0; n < nodes_.size(); ++n) {
            if (nodes_[n].kind == Kind::Note) notes.push_back(nodes_[n].name);
            if (nodes_[n].kind == Kind::Attachment) {
                files.push_back(nodes_[n].name);
                lookup->file_nodes.push_back(n);
            }
        }
        for (std::uint32_t n = 0; n < notes.size(); ++n) lookup->notes.add(fold_case(without_md(notes[n])), n, notes);
        for (std::uint32_t f = 0; f < files.size(); ++f) lookup->files.add(fold_case(files[f]), f, files);
        lookup_ = std::move(lookup);
    }
    const Resolved r = resolve(kind, std::string(target), nodes_[from].name, lookup_->notes, lookup_->files);
    if (r.what == Resolved::Note) return r.index;  // the notes are the first nodes, in the same order
    if (r.what == Resolved::File) return lookup_->file_nodes[r.index];
    return std::nullopt;
}

Json LinkGraph::to_json() const {
    std::string text;
    JsonStreamWriter out([&](std::string_view piece) { text.append(piece); });
    write(out);
    out.flush();
    return parse_json(text);
}

void LinkGraph::write(JsonStreamWriter& out) const {
    const auto list = [&](const char* member, const char* name, Kind kind) {
        out.key(member);
        out.begin_array();
        for (const Node& node : nodes_) {
            if (node.kind != kind) continue;
            out.begin_object();
            out.key(name);
            out.string(node.name);
            out.key("backlinks");
            out.number(node.backlinks);
            out.end_object();
        }
        out.end_array();
    };
    out.begin_object();
    list("notes", "path", Kind::Note);
    list("unresolved", "target", Kind::Unresolved);
    out.key("links");
    out.begin_array();
    for (const auto& [from, to] : links_) {
        out.begin_object();
        out.key("from");
        out.string(nodes_[from].name);
        out.key("to");
        out.string(nodes_[to].name);
        out.key("resolved");
        out.value(nodes_[to].kind != Kind::Unresolved);
        out.key("attachment");
        out.value(nodes_[to].kind == Kind::Attachment);
        out.end_object();
    }
    out.end_array();
    list("attachments", "path", Kind::Attachment);
    out.end_object();
}

}  // namespace tovu
