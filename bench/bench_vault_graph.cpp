// The link graph and the timeline of a vault of 10,000 notes (about 50 MB, 20 links each),
// against the same work done by hand: for the graph, reading and scanning every note and writing
// the same JSON text; for the timeline, listing the notes with their modification times. The
// graph is measured as the command line and the window take it, streamed, and its peak memory
// is reported beside its time.
// `tovu vault graph` of the year-of-use vault of 100,000 notes runs as the user runs it, a process
// writing to a file, against graph_floor: a plain program beside this one that walks the folders,
// reads every note once, finds its wiki links by the same rule, numbers the texts in a hash map,
// sorts them and writes the same document (the two files must be equal, or the figure means
// nothing). Best of several warm runs each.
// The resolved link graph (`vault links`) is measured on the year-of-use vaults of 1,000 and
// 100,000 notes: the larger must take no more than its share of the smaller's time (best of
// several warm runs each, so that a busy moment counts against neither), and its heap must stay
// within a bound per note.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "child_process.hpp"
#include "fixture/year_of_use.hpp"
#include "heap_meter.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/vault/link_graph.hpp"
#include "tovu_client_sdk/vault/manager.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace {

using namespace tovu;

constexpr int kNotes = 10000;
constexpr int kLinksPerNote = 20;
constexpr std::size_t kNoteBytes = 5000;

struct Vault {
    test::TempConfig config;
    fs::path root;
    std::unique_ptr<VaultManager> manager;
};

void fill(Vault& v) {
    v.root = v.config.root() / "vault";
    const std::string prose = "Заметка о проекте: the build is green, the next step is the vault sync. ";
    for (int n = 0; n < kNotes; ++n) {
        const fs::path folder = v.root / ("folder" + std::to_string(n % 100));
        if (n < 100) fs::create_directories(folder);
        std::string note = "# Note " + std::to_string(n) + "\n\n";
        for (int link = 0; link < kLinksPerNote; ++link) {
            note += "See [[ folder" + std::to_string((n + link) % 100) + "/note" + std::to_string((n * 7 + link) % kNotes) +
                    " ]] and ";
            while (note.size() < (link + 1) * kNoteBytes / kLinksPerNote) note += prose;
            note += '\n';
        }
        write_file_bytes(folder / ("note" + std::to_string(n) + ".md"), note);
    }
    v.manager = std::make_unique<VaultManager>(v.config.config(), get_shared_store(v.config.config()));
}

Vault& vault() {
    static Vault v;
    static bool filled = (fill(v), true);
    (void)filled;
    return v;
}

bool is_note(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    return name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0;
}

// Where both graphs go: the text is written as the command line writes it, but kept nowhere, so
// that memory and time are the graph's own.
struct NullSink {
    std::FILE* file = std::fopen("/dev/null", "w");
    void operator()(std::string_view text) const { std::fwrite(text.data(), 1, text.size(), file); }
};

void stream_graph(const Vault& v, const JsonStreamWriter::Sink& sink) {
    JsonStreamWriter out(sink);
    v.manager->write_wiki_graph(v.root, out);
    out.flush();
}

void BM_WikiGraphStreamed(benchmark::State& state) {
    Vault& v = vault();
    const NullSink sink;
    for (auto _ : state) stream_graph(v, sink);
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// The graph written by hand: each note read with one system call, its links found, targets
// trimmed, node texts made unique through a hash map, sorted, and the document written in
// pieces. Only the texts' escaping is simpler, as the fixture needs none beyond quotes.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The next "[[" at or after pos: memchr for the first bracket, as the fastest search by hand.
std::size_t find_opening(std::string_view text, std::size_t pos) {
    while (pos + 1 < text.size()) {
        const void* hit = std::memchr(text.data() + pos, '[', text.size() - pos - 1);
        if (!hit) return std::string_view::npos;
        pos = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        if (text[pos + 1] == '[') return pos;
        pos += 2;
    }
    return std::string_view::npos;
}

void graph_by_hand(const fs::path& root, const JsonStreamWriter::Sink& sink) {
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> ids;
    std::vector<const std::string*> texts;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    const auto id_of = [&](std::string_view text) {
        if (auto it = ids.find(text); it != ids.end()) return it->second;
        auto it = ids.emplace(std::string(text), static_cast<std::uint32_t>(texts.size())).first;
        texts.push_back(&it->first);
        return it->second;
    };
    std::string bytes;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || !is_note(entry)) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY);
        struct stat info {};
        ::fstat(fd, &info);
        bytes.resize(static_cast<std::size_t>(info.st_size));
        bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(fd, bytes.data(), bytes.size()))));
        ::close(fd);
        const auto from = id_of(entry.path().lexically_relative(root).generic_string());
        for (std::size_t i = find_opening(bytes, 0); i != std::string::npos; i = find_opening(bytes, i)) {
            std::size_t close = bytes.find(']', i + 2);
            while (close != std::string::npos && close + 1 < bytes.size() && bytes[close + 1] != ']') {
                close = bytes.find(']', close + 1);
            }
            if (close == std::string::npos || close + 1 == bytes.size()) break;
            std::string_view target = std::string_view(bytes).substr(i + 2, close - i - 2);
            while (!target.empty() && target.front() == ' ') target.remove_prefix(1);
            while (!target.empty() && target.back() == ' ') target.remove_suffix(1);
            edges.emplace_back(from, id_of(target));
            i = close + 2;
        }
    }
    std::vector<std::uint32_t> order(texts.size());
    for (std::uint32_t n = 0; n < order.size(); ++n) order[n] = n;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return *texts[a] < *texts[b]; });
    std::string out = "{\n  \"nodes\": [";
    const auto spill = [&] {
        if (out.size() < 64 * 1024) return;
        sink(out);
        out.clear();
    };
    for (std::size_t k = 0; k < order.size(); ++k) {
        out += k ? ",\n    " : "\n    ";
        append_quoted(out, *texts[order[k]]);
        spill();
    }
    out += order.empty() ? "]" : "\n  ]";
    out += ",\n  \"edges\": [";
    for (std::size_t k = 0; k < edges.size(); ++k) {
        out += k ? ",\n    {\n      \"from\": " : "\n    {\n      \"from\": ";
        append_quoted(out, *texts[edges[k].first]);
        out += ",\n      \"to\": ";
        append_quoted(out, *texts[edges[k].second]);
        out += "\n    }";
        spill();
    }
    out += edges.empty() ? "]\n}" : "\n  ]\n}";
    sink(out);
}

void BM_GraphByHand(benchmark::State& state) {
    Vault& v = vault();
    const NullSink sink;
    for (auto _ : state) graph_by_hand(v.root, sink);
}

void BM_Timeline(benchmark::State& state) {
    Vault& v = vault();
    for (auto _ : state) {
        Json timeline = v.manager->timeline_events(v.root);
        benchmark::DoNotOptimize(timeline);
    }
}

void BM_ListNotesWithTimes(benchmark::State& state) {
    Vault& v = vault();
    for (auto _ : state) {
        std::vector<std::pair<fs::file_time_type, fs::path>> listed;
        for (const auto& entry : fs::recursive_directory_iterator(v.root)) {
            if (is_note(entry)) listed.emplace_back(fs::last_write_time(entry.path()), entry.path());
        }
        benchmark::DoNotOptimize(listed);
    }
}

void stream_links(const fs::path& root, const JsonStreamWriter::Sink& sink) {
    JsonStreamWriter out(sink);
    LinkGraph::of_vault(root).write(out);
    out.flush();
}

// The best of `runs` timed runs in seconds, after one untimed run that warms the file cache.
double best_links_time(const fs::path& root, int runs) {
    const NullSink sink;
    stream_links(root, sink);
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        stream_links(root, sink);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (run == 0 || took < best) best = took;
    }
    return best;
}

// The best of `runs` timed runs of the program in seconds, after one untimed run that warms the
// file cache, its standard output written to `out`.
double best_process_time(const std::vector<std::string>& argv, const fs::path& out, int runs) {
    bench::run_quietly(argv, out.c_str());
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        bench::run_quietly(argv, out.c_str());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (run == 0 || took < best) best = took;
    }
    return best;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::FILE* fa = std::fopen(a.c_str(), "rb");
    std::FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa);
        const std::size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
        same = na == nb && std::equal(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(na), bb.begin());
        if (na == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

// A few iterations each: one pass over the vault already reads 50 MB.
BENCHMARK(BM_WikiGraphStreamed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GraphByHand)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Timeline)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListNotesWithTimes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vault();  // generated once, before any timing
    tovu::testing::reset_shared_store();
    // The two graphs must be the same text, or the comparison means nothing.
    std::string streamed;
    std::string by_hand;
    stream_graph(vault(), [&](std::string_view text) { streamed.append(text); });
    graph_by_hand(vault().root, [&](std::string_view text) { by_hand.append(text); });
    if (streamed != by_hand) {
        std::fprintf(stderr, "the graph written by hand differs from the streamed graph\n");
        return 1;
    }
    const NullSink sink;
    const std::size_t peak = tovu::bench::peak_heap_of([&] { stream_graph(vault(), sink); });
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double graph = reporter.at("BM_WikiGraphStreamed/iterations:3");
    const double scan = reporter.at("BM_GraphByHand/iterations:3");
    const double timeline = reporter.at("BM_Timeline/iterations:5");
    const double listing = reporter.at("BM_ListNotesWithTimes/iterations:5");
    if (scan > 0) tovu::bench::report_figure("wiki graph streamed / the same graph written by hand", graph / scan, 1.5);
    tovu::bench::report_figure("wiki graph streamed, peak heap per note in kB", static_cast<double>(peak) / kNotes / 1024, 2);
    if (listing > 0) tovu::bench::report_figure("timeline / listing the notes with their times", timeline / listing, 1.5);

    const tovu::bench::YearOfUseFixture& year = tovu::bench::year_of_use_fixture();
    const double small_links = best_links_time(year.small_vault, 20);
    const double large_links = best_links_time(year.vault, 3);
    const std::size_t links_peak = tovu::bench::peak_heap_of([&] { stream_links(year.vault, sink); });
    std::printf("vault links: %.1f ms at 1,000 notes, %.1f ms at 100,000 notes\n", small_links * 1e3, large_links * 1e3);
    if (small_links > 0) {
        tovu::bench::report_figure("vault links at 100,000 notes / 100 times at 1,000 notes", large_links / (100 * small_links), 1.3);
    }
    tovu::bench::report_figure("vault links at 100,000 notes, peak heap per note in kB",
                               static_cast<double>(links_peak) / 100000 / 1024, 2);

    const tovu::test::TempDir outputs;
    const tovu::fs::path ours = outputs.path() / "graph.json";
    const tovu::fs::path floor = outputs.path() / "floor.json";
    const double graph_command =
        best_process_time({TOVU_CLI, "--config-dir", (outputs.path() / "config").string(), "vault", "graph", "--vault",
                           year.vault.string()},
                          ours, 3);
    const double graph_floor = best_process_time({GRAPH_FLOOR, year.vault.string()}, floor, 3);
    if (!same_file(ours, floor)) {
        std::fprintf(stderr, "graph_floor writes another document than tovu vault graph\n");
        return 1;
    }
    std::printf("vault graph at 100,000 notes: %.1f ms, its floor %.1f ms\n", graph_command * 1e3, graph_floor * 1e3);
    if (graph_floor > 0) {
        tovu::bench::report_figure("tovu vault graph at 100,000 notes / a plain program writing the same document",
                                   graph_command / graph_floor, 1.5);
    }
    return 0;
}
