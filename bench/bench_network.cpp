// How promptly requests end and how well the bridge stand-in serves under abuse:
// - from cancel() on a second thread to the return of a hung ask (a service that accepts and
//   never answers) and of a hung bridge call, in milliseconds (aim: at most 200);
// - a /health request to the bridge stand-in while 64 clients trickle their headers one byte at a
//   time, in milliseconds (aim: at most 1000).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ratio_reporter.hpp"
#include "support/silent_listener.hpp"
#include "support/standin_process.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/bridge/client.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/http_client.hpp"
#include "tovu_client_sdk/orvix_api.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the blocking call, cancels it from a second thread after a short wait, and returns the
// seconds from cancel() to the call's return.
double cancel_latency(const std::function<void(const tovu::CancelHandle&)>& call) {
    tovu::CancelHandle cancel = tovu::make_cancel_handle();
    std::atomic<Clock::rep> cancelled_at{0};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancelled_at = Clock::now().time_since_epoch().count();
        cancel->cancel();
    });
    try {
        call(cancel);
    } catch (const tovu::CancelledError&) {
    }
    auto ended = Clock::now();
    stopper.join();
    return std::chrono::duration<double>(ended - Clock::time_point(Clock::duration(cancelled_at.load()))).count();
}

void BM_CancelHungAsk(benchmark::State& state) {
    tovu::test::SilentListener silent;
    tovu::OrvixHttpClient client({.server_url = silent.url(), .token_getter = [] { return std::string("t"); }});
    for (auto _ : state) {
        state.SetIterationTime(cancel_latency([&](const tovu::CancelHandle& cancel) {
            client.ask("hello", {.pc_context = nullptr,
                                 .conversation_id = std::nullopt,
                                 .num_rounds = 3,
                                 .specialist_ids = std::nullopt,
                                 .timeout = 180,
                                 .cancel = cancel});
        }));
    }
}
BENCHMARK(BM_CancelHungAsk)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_CancelHungBridgeCall(benchmark::State& state) {
    tovu::test::SilentListener silent;
    tovu::BridgeClient bridge(silent.url(), nullptr);
    for (auto _ : state) {
        state.SetIterationTime(cancel_latency([&](const tovu::CancelHandle& cancel) {
            bridge.post("/tool/run", tovu::Json{{"tool", "read_file"}},
                        {.use_token = true, .timeout_seconds = 30, .extra_headers = {}, .cancel = cancel});
        }));
    }
}
BENCHMARK(BM_CancelHungBridgeCall)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void BM_HealthBesideSlowClients(benchmark::State& state) {
    tovu::test::TempDir dir;
    tovu::test::StandinProcess bridge(std::vector<std::string>{"bridge", "--config-dir", (dir.path() / "TOVU").string(),
                                                               "--port", "0", "--root", dir.path().string()});
    std::vector<int> slow;
    for (int i = 0; i < 64; ++i) {
        int fd = connect_loopback(bridge.port());
        if (fd >= 0) slow.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        // Bounded: at most 10 minutes of one byte per connection each half second.
        for (std::size_t at = 0; !done && at < 1200; ++at) {
            for (int fd : slow) ::send(fd, at < head.size() ? &head[at] : "x", 1, MSG_NOSIGNAL);
            for (int i = 0; i < 5 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string url = bridge.url() + "/health";
    for (auto _ : state) {
        tovu::HttpResponse r = tovu::http_get(url, {}, 10);
        if (r.status != 200) state.SkipWithError("the bridge stand-in did not answer /health");
    }
    done = true;
    trickle.join();
    for (int fd : slow) ::close(fd);
}
BENCHMARK(BM_HealthBesideSlowClients)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tovu::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The runs are timed in milliseconds, so are the figures.
    tovu::bench::report_figure("cancel to return of a hung ask, ms", reporter.at("BM_CancelHungAsk"), 200);
    tovu::bench::report_figure("cancel to return of a hung bridge call, ms", reporter.at("BM_CancelHungBridgeCall"), 200);
    tovu::bench::report_figure("/health beside 64 slow clients, ms", reporter.at("BM_HealthBesideSlowClients"), 1000);
    benchmark::Shutdown();
    return 0;
}
