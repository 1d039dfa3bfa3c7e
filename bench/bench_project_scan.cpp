// Scanning a project of 50,000 small files (the file limit raised to cover them all) against the
// same work done by hand: walking the same tree, reading each file's metadata and each text file's
// first bytes once, and building the same map. Beside the time, the heap the scan needs beyond
// the map it returns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>
#include <string>

#include "heap_meter.hpp"
#include "orvix_module/pc_context.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"

namespace {

using namespace tovu;

// The product of these two counts, 50 × 1000 = 50,000, serves as the file limit, the expected
// total and the divisor of the heap figures, so changing either one moves all of them together.
constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 1000;

struct Project {
    test::TempDir dir;
};

// Puts every file at module_N/src, two folders below the root, which keeps the whole tree inside
// the scan's max_depth of 4.
void fill(Project& p) {
    // The CRLF line ends and two-byte Cyrillic letters make a scan translate line ends and count
    // characters apart from bytes. A pure ASCII body with plain newlines would leave that work out
    // of the comparison.
    const std::string body = "# Notes\r\nСтрока текста с кириллицей и ASCII, line of text for the preview.\r\n";
    for (int f = 0; f < kFolders; ++f) {
        fs::path folder = p.dir.path() / ("module_" + std::to_string(f)) / "src";
        fs::create_directories(folder);
        for (int n = 0; n < kFilesPerFolder; ++n) {
            // Four text files in five; the fifth is an image, listed but never read.
            const char* ext = n % 5 == 4 ? ".png" : (n % 2 ? ".md" : ".cpp");
            // For n = 0 to 4 the extensions run .cpp, .md, .cpp, .md, .png, so a folder holds 800
            // texts and 200 images. Appending n makes the texts within a folder differ.
            test::write_file(folder / ("file_" + std::to_string(n) + ext), body + std::to_string(n));
        }
    }
}

const Project& project() {
    static Project p;
    // The comma expression runs fill and then yields true, so the static's initialisation writes
    // the tree once, on the first call; later calls reuse it.
    static bool filled = (fill(p), true);
    (void)filled;
    return p;
}

void BM_CollectProjectContext(benchmark::State& state) {
    const std::string root = project().dir.path().string();
    // The limit equals the number of files written, so one file left out shows up in the total
    // checked below.
    const ScanOptions options{.max_files = kFolders * kFilesPerFolder, .max_file_size_kb = 128, .max_depth = 4};
    for (auto _ : state) {
        Json scan = collect_project_context(root, options);
        if (scan["total_files"] != kFolders * kFilesPerFolder) state.SkipWithError("not every file was listed");
        benchmark::DoNotOptimize(scan);
    }
}

// Counted in characters, not bytes, and shared by the whole scan. With about 77 characters per
// text it is used up after roughly 1,560 of the 40,000 texts; the rest appear only among the
// previews.
constexpr std::size_t kBudget = 120000;

Json file_entry_by_hand(const std::string& relative, const std::string& name, const std::string& extension,
                        const char* type, const struct stat& info) {
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    Json entry = Json::object();
    entry["path"] = relative;
    entry["name"] = name;
    entry["extension"] = extension;
    entry["type"] = type;
    entry["size_bytes"] = size;
    // Rounds to two decimals by scaling to hundredths first: 103 bytes give 10.06, which rounds to
    // 10 and comes out as 0.1.
    entry["size_kb"] = std::nearbyint(static_cast<double>(size) * 100.0 / 1024.0) / 100.0;
    entry["modified"] = format_timestamp(modified, true);
    return entry;
}

// The map of the scan built by hand for this fixture's tree (folders of folders of files, every
// name plain ASCII, every text valid UTF-8): a walk in listing order, one stat and one read of the
// first bytes per file, line ends translated and characters counted for the contents budget.
Json scan_by_hand(const std::string& root_text, int file_limit) {
    Json map{{"project_path", root_text},
             {"project_name", root_text.substr(root_text.rfind('/') + 1)},
             {"project_type", "unknown"}};
    Json files = Json::array(), tree = Json::array(), contents = Json::object(), previews = Json::object();
    Json images = Json::array();
    // These references append straight to the underlying container, without the search for an
    // existing key. That is sound only because the walk meets each relative path once. They are
    // used only until contents and previews are moved into the map.
    auto& content_members = contents.get_ref<Json::object_t&>();
    auto& preview_members = previews.get_ref<Json::object_t&>();
    std::int64_t total_size = 0;
    std::size_t budget = kBudget;
    const fs::path root(root_text);
    // One buffer serves all reads. The fixture's files are just over 100 bytes, so a single read
    // takes in a whole file.
    std::string bytes(32000, '\0');
    struct Folder {
        fs::path path;
        std::string relative;
        std::int64_t depth;
    };
    std::vector<Folder> stack{{root, "", 0}};
    while (!stack.empty()) {
        // The folder is moved out before pop_back destroys its slot; the pushes at the end of the
        // pass may also reallocate the stack.
        const Folder folder = std::move(stack.back());
        stack.pop_back();
        tree.push_back(Json{{"path", folder.relative}, {"depth", folder.depth}, {"type", "directory"}});
        std::vector<Folder> subfolders;
        const std::string prefix = folder.relative.empty() ? "" : folder.relative + "/";
        for (const auto& entry : fs::directory_iterator(folder.path)) {
            std::string name = entry.path().filename().string();
            if (entry.is_directory()) {
                subfolders.push_back({entry.path(), prefix + name, folder.depth + 1});
                continue;
            }
            // Skips the file but goes on with the listing, because subfolders found later still
            // belong in the tree.
            if (static_cast<int>(files.size()) >= file_limit) continue;
            struct stat info {};
            if (::stat(entry.path().c_str(), &info) != 0) continue;
            // Needs a dot in every name, which fill guarantees; without one, substr would get npos
            // and throw.
            const std::string extension = name.substr(name.rfind('.'));
            const bool text = extension != ".png";
            const std::string relative = prefix + name;
            Json record = file_entry_by_hand(relative, name, extension, text ? "text" : "image", info);
            total_size += info.st_size;
            // The image list takes a copy, so this has to come before the record is moved into
            // files.
            if (!text) images.push_back(record);
            files.push_back(std::move(record));
            if (!text) continue;
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t got = ::read(fd, bytes.data(), bytes.size());
            ::close(fd);
            std::string body;
            std::size_t chars = 0;
            for (ssize_t i = 0; i < got; ++i) {
                const char c = bytes[static_cast<std::size_t>(i)];
                if (c == '\r') {
                    body += '\n';
                    // Skips the line feed of a CRLF pair, so the pair becomes one newline and
                    // counts as one character; a lone carriage return also becomes a newline.
                    if (i + 1 < got && bytes[static_cast<std::size_t>(i) + 1] == '\n') ++i;
                } else {
                    body += c;
                }
                // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a
                // Cyrillic letter of two bytes adds one.
                if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
            }
            if (budget > 0) {
                std::size_t end = body.size();
                if (chars > budget) {  // the last body is cut to the characters left
                    std::size_t seen = 0;
                    for (end = 0; end < body.size(); ++end) {
                        // Stops at the lead byte of the first character that no longer fits, so no
                        // character is split. With a budget of 2 and the text "aСb" (С Cyrillic,
                        // two bytes), end stops at 3 and "aС" is kept.
                        if ((static_cast<unsigned char>(body[end]) & 0xC0) != 0x80 && seen++ == budget) break;
                    }
                }
                content_members.Container::emplace_back(relative, body.substr(0, end));
                // The min keeps the unsigned budget from wrapping below zero when the last text is
                // longer than what is left.
                budget -= std::min(budget, chars);
            }
            preview_members.Container::emplace_back(relative, std::move(body));
        }
        // Pushed in reverse so that the first subfolder listed is popped first, which keeps the
        // tree in listing order.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
    }
    // Read before files is moved into the map, which leaves it without its entries.
    const auto count = static_cast<std::int64_t>(files.size());
    map["project_files"] = std::move(files);
    map["project_tree"] = std::move(tree);
    map["file_contents"] = std::move(contents);
    map["file_previews"] = std::move(previews);
    map["binary_files"] = Json::array();
    map["images"] = std::move(images);
    map["audio_files"] = Json::array();
    map["video_files"] = Json::array();
    map["fonts"] = Json::array();
    map["total_files"] = count;
    map["total_size_bytes"] = total_size;
    map["git_info"] = nullptr;
    map["scan_time"] = now_local_timestamp();
    map["scan_limits"] = Json{{"max_files", file_limit}, {"max_file_size_kb", 128}, {"max_depth", 4}};
    return map;
}

void BM_ScanByHand(benchmark::State& state) {
    const std::string root = project().dir.path().string();
    for (auto _ : state) {
        Json scan = scan_by_hand(root, kFolders * kFilesPerFolder);
        benchmark::DoNotOptimize(scan);
    }
}

BENCHMARK(BM_CollectProjectContext)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ScanByHand)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // This first call writes the tree, so neither the benchmarks nor the heap measurement pays for
    // it.
    const std::string root = project().dir.path().string();
    const ScanOptions options{.max_files = kFolders * kFilesPerFolder, .max_file_size_kb = 128, .max_depth = 4};
    // The two maps must be the same, or the comparison means nothing.
    Json scan = collect_project_context(root, options);
    Json by_hand = scan_by_hand(root, kFolders * kFilesPerFolder);
    // The two scans run at different moments, so their times may differ and are left out of the
    // comparison.
    scan.erase("scan_time");
    by_hand.erase("scan_time");
    if (scan != by_hand) {
        std::fprintf(stderr, "the scan built by hand differs from the scan\n");
        if (std::getenv("TOVU_BENCH_DUMP")) {
            test::write_file("/tmp/a.json", scan.dump());
            test::write_file("/tmp/b.json", by_hand.dump());
        }
        return 1;
    }
    // Frees both maps, so that neither takes up heap while the next scan is measured.
    scan = nullptr;
    by_hand = nullptr;
    std::size_t retained = 0;
    const std::size_t peak = tovu::bench::peak_heap_of([&] {
        const std::size_t before = tovu::bench::g_heap_now.load();
        Json kept = collect_project_context(root, options);
        // Read while kept is still alive, so the difference is what the returned map holds; the
        // peak less this is the scan's temporary memory.
        retained = tovu::bench::g_heap_now.load() - before;
    });
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Google Benchmark names a run with a minimum time after that time.
    const double timed = reporter.at("BM_CollectProjectContext");
    const double bare = reporter.at("BM_ScanByHand");
    if (bare > 0) tovu::bench::report_figure("project scan / the same scan built by hand", timed / bare, 1.5);
    constexpr double kFiles = kFolders * kFilesPerFolder;
    // For example, 25,600,000 bytes beyond the map come to 512 per file, or 0.5 kB.
    tovu::bench::report_figure("project scan, heap per file beyond the map it returns in kB",
                               static_cast<double>(peak - retained) / kFiles / 1024, 0.5);
    std::printf("project scan, heap per file of the map it returns in kB: %.2f (for information)\n",
                static_cast<double>(retained) / kFiles / 1024);
    return 0;
}
