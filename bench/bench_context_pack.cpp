// Building a context pack from a 1 MB hot page and 10,000 stored messages, against the bare work
// it cannot avoid: one read of that page by hand and a look at the last 20 rows, the only ones
// the pack uses.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The least that any pack must do: open, size and read the page once, and take the content of
// the rows its digest shows.
void BM_ReadPageAndLastRows(benchmark::State& state) {
    const Inputs& in = inputs();
    const auto& rows = in.rows.get_ref<const Json::array_t&>();
    for (auto _ : state) {
        const int fd = ::open(in.hot.c_str(), O_RDONLY);
        struct stat info {};
        ::fstat(fd, &info);
        std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
        benchmark::DoNotOptimize(::read(fd, bytes.data(), bytes.size()));
        ::close(fd);
        std::string digest;
        for (auto row = rows.end() - 20; row != rows.end(); ++row) {
            digest += (*row)["role"].get_ref<const std::string&>();
            digest += ": ";
            digest += (*row)["content"].get_ref<const std::string&>();
            digest += '\n';
        }
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(digest);
    }
}

BENCHMARK(BM_BuildContextPack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPageAndLastRows)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double build = reporter.at("BM_BuildContextPack");
    double bare = reporter.at("BM_ReadPageAndLastRows");
    if (bare > 0) tovu::bench::report_figure("context pack / reading the page and the last rows", build / bare, 2);
    return 0;
}
