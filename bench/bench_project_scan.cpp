// Scanning a project of 50,000 small files (the file limit raised to cover them all) against the
// bare work it cannot avoid: walking the same tree and reading the first 500 bytes of each text
// file once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "orvix_module/pc_context.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"

namespace {

using namespace tovu;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 1000;

struct Project {
    test::TempDir dir;
};

void fill(Project& p) {
    const std::string body = "# Notes\r\nСтрока текста с кириллицей и ASCII, line of text for the preview.\r\n";
    for (int f = 0; f < kFolders; ++f) {
        fs::path folder = p.dir.path() / ("module_" + std::to_string(f)) / "src";
        fs::create_directories(folder);
        for (int n = 0; n < kFilesPerFolder; ++n) {
            // Four text files in five; the fifth is an image, listed but never read.
            const char* ext = n % 5 == 4 ? ".png" : (n % 2 ? ".md" : ".cpp");
            test::write_file(folder / ("file_" + std::to_string(n) + ext), body + std::to_string(n));
        }
    }
}

const Project& project() {
    static Project p;
    static bool filled = (fill(p), true);
    (void)filled;
    return p;
}

void BM_CollectProjectContext(benchmark::State& state) {
    const std::string root = project().dir.path().string();
    const ScanOptions options{.max_files = kFolders * kFilesPerFolder, .max_file_size_kb = 128, .max_depth = 4};
    for (auto _ : state) {
        Json scan = collect_project_context(root, options);
        if (scan["total_files"] != kFolders * kFilesPerFolder) state.SkipWithError("not every file was listed");
        benchmark::DoNotOptimize(scan);
    }
}

void BM_WalkAndReadPrefixes(benchmark::State& state) {
    const fs::path root = project().dir.path();
    char buffer[500];
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file() || entry.path().extension() == ".png") continue;
            int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            if (n > 0) total += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(total);
    }
}

BENCHMARK(BM_CollectProjectContext)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_WalkAndReadPrefixes)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double scan = reporter.at("BM_CollectProjectContext");
    double bare = reporter.at("BM_WalkAndReadPrefixes");
    if (bare > 0) std::printf("project scan / walking and reading prefixes: %.2f (aim: at most 2)\n", scan / bare);
    return 0;
}
