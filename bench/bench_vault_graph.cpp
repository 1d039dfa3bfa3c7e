// The link graph and the timeline of a vault of 10,000 notes (about 50 MB, 20 links each),
// against the bare work they cannot avoid: reading every note once and scanning it for links,
// and listing the notes with their modification times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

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
    v.manager = std::make_unique<VaultManager>(v.config.config());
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

void BM_WikiGraph(benchmark::State& state) {
    Vault& v = vault();
    for (auto _ : state) {
        Json graph = v.manager->wiki_graph(v.root);
        benchmark::DoNotOptimize(graph);
    }
}

void BM_ReadAndScanNotes(benchmark::State& state) {
    Vault& v = vault();
    for (auto _ : state) {
        std::size_t links = 0;
        std::string text;
        for (const auto& entry : fs::recursive_directory_iterator(v.root)) {
            if (!entry.is_regular_file() || !is_note(entry)) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            text.resize(static_cast<std::size_t>(entry.file_size()));
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            for (std::size_t i = text.find("[["); i != std::string::npos; i = text.find("[[", i)) {
                const std::size_t close = text.find("]]", i + 2);
                if (close == std::string::npos) break;
                ++links;
                i = close + 2;
            }
        }
        benchmark::DoNotOptimize(links);
    }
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

// A few iterations each: one pass over the vault already reads 50 MB.
BENCHMARK(BM_WikiGraph)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAndScanNotes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Timeline)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListNotesWithTimes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vault();  // generated once, before any timing
    tovu::testing::reset_shared_store();
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double graph = reporter.at("BM_WikiGraph/iterations:3");
    const double scan = reporter.at("BM_ReadAndScanNotes/iterations:3");
    const double timeline = reporter.at("BM_Timeline/iterations:5");
    const double listing = reporter.at("BM_ListNotesWithTimes/iterations:5");
    if (scan > 0) std::printf("wiki graph / reading and scanning every note: %.2f (aim: at most 1.5)\n", graph / scan);
    if (listing > 0) std::printf("timeline / listing the notes with their times: %.2f (aim: at most 1.5)\n", timeline / listing);
    return 0;
}
