// graph_floor VAULT: the wiki-link graph of a vault written the plainest way, as the floor of
// `tovu vault graph`. It walks the folders depth first in the order the system lists them, reads
// each note (a regular file, or a link to one, named *.md) with one call, takes every [[target]]
// (the first "]" after the opening must be followed by a second), trims its blanks, reads "\" as
// "/", gives each distinct text a number through a hash map, sorts the texts and writes the same
// JSON document. The notes of the benchmark's vault are valid UTF-8 without CR, so the target
// needs no further decoding.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Builds the link graph in memory and prints it as JSON on standard output. walk finds the notes
// and hands the bytes of each to scan, which adds an edge per link; both turn text into numbers
// through number(), so a note's path and a target with the same text share one node. A number is
// an index into texts, whose pointers refer to the map's own keys: these stay put when the map
// grows, but a copied Graph would still point into the first one. main sorts by text after the
// walk and leaves the edges in the order found.
struct Graph {
    std::unordered_map<std::string, std::uint32_t> numbers;
    std::vector<const std::string*> texts;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;

    std::uint32_t number(std::string text) {
        // The size is taken before the insertion, so a new text gets the next free index: 0, then
        // 1, and so on. A known text keeps its number.
        const auto [it, added] = numbers.try_emplace(std::move(text), static_cast<std::uint32_t>(texts.size()));
        if (added) texts.push_back(&it->first);
        return it->second;
    }
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void scan(std::string_view text, std::uint32_t from, Graph& graph) {
    std::size_t at = text.find("[[");
    while (at != std::string_view::npos) {
        const std::size_t start = at + 2;
        const std::size_t close = text.find(']', start);
        if (close == std::string_view::npos) return;
        // In "[[a]b]]" the first "]" is followed by "b", so no link is taken and the search
        // resumes after that "]". "[[]]" is passed over too, because close equals start.
        if (close > start && close + 1 < text.size() && text[close + 1] == ']') {
            std::size_t begin = start;
            std::size_t end = close;
            while (begin < end && blank(text[begin])) ++begin;
            while (end > begin && blank(text[end - 1])) --end;
            // "[[ a\b ]]" gives "a/b". A target of blanks alone gives the empty text, which still
            // gets a node and an edge.
            std::string target(text.substr(begin, end - begin));
            std::replace(target.begin(), target.end(), '\\', '/');
            graph.edges.emplace_back(from, graph.number(std::move(target)));
            at = text.find("[[", close + 2);
        } else {
            at = text.find("[[", close + 1);
        }
    }
}

bool is_note(const std::string& name) { return name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0; }

// The caller lends one buffer, bytes, to the whole walk, so its capacity is reused from note to
// note. A folder that cannot be opened is skipped.
void walk(const std::string& folder, const std::string& relative, Graph& graph, std::string& bytes) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    // Names are gathered first so that the folder is closed before the recursion; otherwise each
    // level of depth would hold a descriptor open.
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
    }
    ::closedir(dir);
    for (const auto& [name, type] : entries) {
        const std::string path = folder + "/" + name;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat info {};
        // A type given by the listing spares a stat. Links and unknown types need one, which
        // follows the link; a dangling link fails there and is skipped.
        const bool known = type != DT_UNKNOWN && type != DT_LNK;
        if (!known && ::stat(path.c_str(), &info) != 0) continue;
        if (known ? type == DT_DIR : S_ISDIR(info.st_mode)) {
            // A link to a folder is not entered, so one that points back to a parent cannot make
            // the walk endless.
            if (type != DT_LNK) walk(path, rel, graph, bytes);
            continue;
        }
        if (!(known ? type == DT_REG : S_ISREG(info.st_mode)) || !is_note(name)) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fstat(fd, &info) != 0) continue;
        bytes.resize(static_cast<std::size_t>(info.st_size));
        const ssize_t got = ::read(fd, bytes.data(), bytes.size());
        ::close(fd);
        // Drops the tail left unfilled by a short read; a failed read, -1, counts as an empty
        // note.
        bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        // The path gets its number even if the note has no links, so it still appears as a node.
        scan(bytes, graph.number(rel), graph);
    }
}

void quoted(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character; as unsigned it is copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            switch (c) {
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: out += "\\u00"; out += kHex[byte >> 4]; out += kHex[byte & 0xF];
            }
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: graph_floor VAULT\n");
        return 2;
    }
    Graph graph;
    std::string bytes;
    walk(argv[1], "", graph, bytes);
    std::vector<std::uint32_t> order(graph.texts.size());
    for (std::uint32_t n = 0; n < order.size(); ++n) order[n] = n;
    // Sorts the numbers, not texts itself, because the edges still use those indexes.
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return *graph.texts[a] < *graph.texts[b]; });
    std::string out = "{\n  \"nodes\": [";
    // Writes out once 64 KiB have gathered, which bounds the memory for a large graph; what
    // remains goes out in the last write.
    const auto spill = [&] {
        if (out.size() < (1 << 16)) return;
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    };
    for (std::size_t k = 0; k < order.size(); ++k) {
        out += k ? ",\n    " : "\n    ";
        quoted(out, *graph.texts[order[k]]);
        spill();
    }
    // An empty list closes on its opening line, as [].
    out += order.empty() ? "]" : "\n  ]";
    out += ",\n  \"edges\": [";
    for (std::size_t k = 0; k < graph.edges.size(); ++k) {
        out += k ? ",\n    {\n      \"from\": " : "\n    {\n      \"from\": ";
        quoted(out, *graph.texts[graph.edges[k].first]);
        out += ",\n      \"to\": ";
        quoted(out, *graph.texts[graph.edges[k].second]);
        out += "\n    }";
        spill();
    }
    out += graph.edges.empty() ? "]\n}\n" : "\n  ]\n}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
