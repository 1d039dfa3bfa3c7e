// Building a context pack from a 1 MB hot page and 10,000 stored messages, against the bare work
// it cannot avoid: reading that page once and walking the rows once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/context/context_pack.hpp"

namespace {

using namespace tovu;

struct Inputs {
    test::TempDir dir;
    fs::path hot;
    Json rows = Json::array();
};

void fill(Inputs& i) {
    i.hot = i.dir.path() / "hot.md";
    std::string page;
    const std::string line = "- Заметка о проекте: build ok 😀, tests ok, next step is the vault sync\n";
    while (page.size() < 1024 * 1024) page += line;
    test::write_file(i.hot, page);
    for (int n = 0; n < 10000; ++n) {
        i.rows.push_back({{"role", n % 2 ? "assistant" : "user"},
                          {"content", "Сообщение номер " + std::to_string(n) + ": " + std::string(200, 'x')},
                          {"created_at", "2024-01-01T00:00:00"}});
    }
}

const Inputs& inputs() {
    static Inputs in;
    static bool filled = (fill(in), true);
    (void)filled;
    return in;
}

void BM_BuildContextPack(benchmark::State& state) {
    const Inputs& in = inputs();
    // Built once, so that the loop measures the pack and not a copy of the rows.
    const ContextPackOptions options{.user_request = "Что дальше?",
                                     .project = Json{{"path", "/work/demo"}},
                                     .vault_hot_path = path_text(in.hot),
                                     .message_rows = in.rows};
    for (auto _ : state) {
        ContextPack pack = build_context_pack(options);
        Json form = pack.to_pc_context();
        benchmark::DoNotOptimize(form);
    }
}

void BM_ReadPageAndWalkRows(benchmark::State& state) {
    const Inputs& in = inputs();
    for (auto _ : state) {
        std::string bytes = read_file_bytes(in.hot);
        std::size_t total = bytes.size();
        for (const Json& row : in.rows) total += row["content"].get_ref<const std::string&>().size();
        benchmark::DoNotOptimize(total);
    }
}

BENCHMARK(BM_BuildContextPack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPageAndWalkRows)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double build = reporter.at("BM_BuildContextPack");
    double bare = reporter.at("BM_ReadPageAndWalkRows");
    if (bare > 0) std::printf("context pack / reading the page and walking the rows: %.2f (aim: at most 2)\n", build / bare);
    return 0;
}
