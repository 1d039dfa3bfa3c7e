#include "tovu_client_sdk/vault/link_graph.hpp"

#include <algorithm>
#include <optional>
#include <numeric>
#include <functional>

#include "tovu_client_sdk/common/case_fold.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/vault/note_links.hpp"
#include "tovu_client_sdk/vault/vault_files.hpp"

namespace tovu {
namespace {

using detail::LinkKind;

// A link as found: its target kept in one text shared by all the vault's links.
struct RawLink {
    std::uint64_t at;
    std::uint32_t length;
    std::uint32_t from : 30;  // index into the notes as walked
    std::uint32_t kind : 2;   // a LinkKind
};

// Texts numbered in the order first offered, found again by their exact bytes: one text holds
// them all and an open-addressing table of their numbers finds them, as a vault's hundreds of
// thousands of unresolved targets would otherwise be as many separately allocated map nodes.
class TextNumbers {
public:
    // The number of `text`, and whether it is new.
    std::pair<std::uint32_t, bool> insert(std::string_view text) {
        if ((starts_.size() + 1) * 2 > slots_.size()) grow();
        std::size_t slot = std::hash<std::string_view>{}(text) & (slots_.size() - 1);
        for (; slots_[slot] != 0; slot = (slot + 1) & (slots_.size() - 1)) {
            if (at(slots_[slot] - 1) == text) return {slots_[slot] - 1, false};
        }
        const auto number = static_cast<std::uint32_t>(starts_.size());
        starts_.push_back(texts_.size());
        texts_.append(text);
        slots_[slot] = number + 1;
        return {number, true};
    }

private:
    std::string_view at(std::uint32_t n) const {
        const std::size_t end = n + 1 < starts_.size() ? starts_[n + 1] : texts_.size();
        return std::string_view(texts_).substr(starts_[n], end - starts_[n]);
    }
    void grow() {
        std::vector<std::uint32_t> slots(std::max<std::size_t>(64, slots_.size() * 2), 0);
        for (std::uint32_t n = 0; n < starts_.size(); ++n) {
            std::size_t slot = std::hash<std::string_view>{}(at(n)) & (slots.size() - 1);
            while (slots[slot] != 0) slot = (slot + 1) & (slots.size() - 1);
            slots[slot] = n + 1;
        }
        slots_ = std::move(slots);
    }

    std::string texts_;
    std::vector<std::size_t> starts_;
    std::vector<std::uint32_t> slots_;  // a number plus one; 0 for a free slot
};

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
// for the shortest path, then the first in byte order (paths are offered in byte order). Sorted
// vectors of views into the folded paths: a vault of 100,000 notes gives some 400,000 keys, which
// node-based maps would allocate one by one.
class PathIndex {
public:
    // `names` in byte order; `cut` bytes dropped from the end of each before folding (".md").
    void build(const std::vector<std::string>& names, std::size_t cut) {
        folded_.reserve(names.size());
        for (const std::string& name : names) folded_.push_back(fold_case(std::string_view(name).substr(0, name.size() - cut)));
        by_path_.reserve(folded_.size());
        for (std::uint32_t n = 0; n < folded_.size(); ++n) {
            const std::string_view folded = folded_[n];
            by_path_.push_back({folded, n});
            for (std::size_t start = 0; start != std::string_view::npos;) {
                by_end_.push_back({folded.substr(start), n});
                const std::size_t slash = folded.find('/', start);
                start = slash == std::string_view::npos ? slash : slash + 1;
            }
        }
        settle(by_path_, names);
        settle(by_end_, names);
    }
    std::optional<std::uint32_t> by_path(std::string_view key) const { return find(by_path_, key); }
    std::optional<std::uint32_t> by_end(std::string_view key) const { return find(by_end_, key); }

private:
    using Entry = std::pair<std::string_view, std::uint32_t>;

    // Sorted by key, each key once: the shortest path, then the first.
    static void settle(std::vector<Entry>& index, const std::vector<std::string>& names) {
        std::sort(index.begin(), index.end(), [&](const Entry& a, const Entry& b) {
            if (a.first != b.first) return a.first < b.first;
            if (names[a.second].size() != names[b.second].size()) return names[a.second].size() < names[b.second].size();
            return a.second < b.second;
        });
        index.erase(std::unique(index.begin(), index.end(), [](const Entry& a, const Entry& b) { return a.first == b.first; }),
                    index.end());
    }
    static std::optional<std::uint32_t> find(const std::vector<Entry>& index, std::string_view key) {
        if (key.empty()) return std::nullopt;
        const std::string folded = fold_case(key);
        const auto it = std::lower_bound(index.begin(), index.end(), std::string_view(folded),
                                         [](const Entry& e, std::string_view k) { return e.first < k; });
        return it != index.end() && it->first == folded ? std::optional<std::uint32_t>(it->second) : std::nullopt;
    }

    std::vector<std::string> folded_;  // never grown once keys view into it
    std::vector<Entry> by_path_;
    std::vector<Entry> by_end_;
};

// What a link names: a note or a file by its number in its index, a target that names nothing
// (unresolved, named as `target` says), or nothing at all (a Markdown link to no file).
struct Resolved {
    enum { Note, File, Unresolved, None } what;
    std::uint32_t index = 0;
    std::string target;
};

Resolved resolve(LinkKind kind, std::string_view written, std::string_view from_name, const PathIndex& notes,
                 const PathIndex& files) {
    const auto found = [](auto what, std::optional<std::uint32_t> n) {
        return n ? std::optional<Resolved>(Resolved{what, *n, {}}) : std::nullopt;
    };
    if (kind == LinkKind::Wiki) {
        if (auto r = found(Resolved::Note, notes.by_end(written))) return *r;
        if (auto r = found(Resolved::File, files.by_end(written))) return *r;
        return {Resolved::Unresolved, 0, std::string(written)};
    }
    const std::string from_folder = vault_path(folder_of(from_name), written);
    const std::string from_root = root_path(written);
    if (kind == LinkKind::Markdown) {
        if (auto r = found(Resolved::Note, notes.by_path(from_folder))) return *r;
        if (auto r = found(Resolved::Note, notes.by_path(from_root))) return *r;
        return {Resolved::Unresolved, 0, from_folder.empty() ? std::string(written) : from_folder};
    }
    if (auto r = found(Resolved::File, files.by_path(from_folder))) return *r;
    if (auto r = found(Resolved::File, files.by_path(from_root))) return *r;
    if (auto r = found(Resolved::File, files.by_end(from_root))) return *r;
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
    std::string targets;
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
            raw.push_back({targets.size(), static_cast<std::uint32_t>(target.size()), from, static_cast<std::uint32_t>(kind)});
            targets.append(target);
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
    notes_index.build(note_names, 3);
    PathIndex files_index;
    files_index.build(files, 0);

    const auto notes = static_cast<std::uint32_t>(note_names.size());
    const auto file_base = notes;
    const auto target_base = notes + static_cast<std::uint32_t>(files.size());
    // Unresolved targets by their folded text, named as first written.
    TextNumbers unresolved;
    std::vector<std::string> unresolved_names;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    // A note's links are found together, so a link repeats only within its note's run: each target
    // remembers the last note (as walked, plus one) that linked to it.
    std::vector<std::uint32_t> linked_by;
    links.reserve(raw.size());
    for (const RawLink& link : raw) {
        const std::uint32_t from = node_of_walked[link.from];
        const std::string_view target = std::string_view(targets).substr(link.at, link.length);
        const Resolved r = resolve(static_cast<LinkKind>(link.kind), target, note_names[from], notes_index, files_index);
        std::uint32_t to = 0;
        if (r.what == Resolved::None) continue;
        if (r.what == Resolved::Note) {
            to = r.index;
        } else if (r.what == Resolved::File) {
            to = file_base + r.index;
        } else {
            const auto [number, added] = unresolved.insert(fold_case(r.target));
            if (added) unresolved_names.push_back(r.target);
            to = target_base + number;
        }
        if (to >= linked_by.size()) linked_by.resize(std::max<std::size_t>(to + 1, linked_by.size() * 2), 0);
        const std::uint32_t mark = static_cast<std::uint32_t>(link.from) + 1;
        if (linked_by[to] == mark) continue;
        linked_by[to] = mark;
        links.emplace_back(from, to);
    }
    // What was found is resolved: its memory goes before the nodes are made, so that the two
    // never peak together.
    std::vector<RawLink>().swap(raw);
    std::string().swap(targets);
    std::vector<std::uint32_t>().swap(linked_by);
    unresolved = TextNumbers();
    notes_index = PathIndex();
    files_index = PathIndex();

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
        lookup->notes.build(notes, 3);
        lookup->files.build(files, 0);
        lookup_ = std::move(lookup);
    }
    const Resolved r = resolve(kind, target, nodes_[from].name, lookup_->notes, lookup_->files);
    if (r.what == Resolved::Note) return r.index;  // the notes are the first nodes, in the same order
    if (r.what == Resolved::File) return lookup_->file_nodes[r.index];
    return std::nullopt;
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
