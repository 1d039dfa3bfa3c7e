// The graph view of a vault of 10,000 notes: the force layout's time on two threads, and the time
// to paint one frame while panning, with every note in view (frames are painted into an image, as
// the offscreen platform has no display refresh). TOVU_GRAPH_SCREENSHOT=FILE.png saves a frame.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "app/graph_layout.hpp"
#include "app/graph_view.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/vault/link_graph.hpp"

namespace {

using namespace tovu;

constexpr int kNotes = 10000;

// Notes in 40 folders, each linking to five others, mostly within its folder, and now and then to
// a note that does not exist.
void write_vault(const fs::path& root) {
    std::mt19937 random(7);
    for (int n = 0; n < kNotes; ++n) {
        const int folder = n % 40;
        fs::create_directories(root / ("topic" + std::to_string(folder)));
        std::string text = "# Note " + std::to_string(n) + "\n";
        for (int k = 0; k < 5; ++k) {
            const int other = random() % 4 == 0 ? static_cast<int>(random() % kNotes)
                                                : folder + 40 * static_cast<int>(random() % (kNotes / 40));
            text += "See [[note" + std::to_string(other) + "]]. ";
        }
        if (n % 25 == 0) text += "[[idea " + std::to_string(n / 25 % 50) + "]]";
        write_file_bytes(root / ("topic" + std::to_string(folder)) / ("note" + std::to_string(n) + ".md"), text);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qt(argc, argv);
    test::TempDir dir;
    write_vault(dir.path());
    LinkGraph graph = LinkGraph::of_vault(dir.path());

    // The best of three layouts, as the benchmarks' other figures take the time of undisturbed runs.
    double layout = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const auto points = app::force_layout(graph.nodes().size(), graph.links(), {.threads = 2});
        layout = std::min(layout, seconds_since(start));
        if (points.size() != graph.nodes().size()) return 1;
    }

    app::GraphView view;
    view.resize(1280, 800);
    view.set_graph(graph);
    QElapsedTimer waited;
    waited.start();
    while (!view.laid_out() && waited.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!view.laid_out()) {
        std::fprintf(stderr, "the layout did not finish\n");
        return 1;
    }
    QImage frame(view.size(), QImage::Format_RGB32);
    if (const char* shot = std::getenv("TOVU_GRAPH_SCREENSHOT")) {
        view.render(&frame);
        frame.save(shot);
    }
    constexpr int kFrames = 60;
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < kFrames; ++f) {
        view.pan_by(QPointF(f % 20 < 10 ? 4 : -4, 2 * (f % 2 ? 1 : -1)));
        view.render(&frame);
    }
    const double frame_ms = seconds_since(start) * 1000 / kFrames;

    std::printf("graph of %zu nodes and %zu links (for information)\n", graph.nodes().size(), graph.links().size());
    tovu::bench::report_figure("graph view layout of 10,000 notes on two threads (s)", layout, 2);
    tovu::bench::report_figure("graph view frame while panning 10,000 notes, all in view (ms; 33 is 30 frames a second)",
                               frame_ms, 33.3);
    return 0;
}
