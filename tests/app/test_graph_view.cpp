// The graph view offscreen: a fixture vault laid out, a note clicked where it is drawn, its links
// and backlinks listed; the filter and the layout itself; the vault read beside the window, and
// the ends of that read: stopped, the window closed under it, a failure.
#include <gmock/gmock.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include "app/app_fixture.hpp"
#include "app/graph_layout.hpp"
#include "app/graph_view.hpp"
#include "app/graph_window.hpp"
#include "app/note_browser.hpp"
#include "app/vault_tab.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::test {
namespace {

using GraphViewTest = WorkspaceAppTest;

std::vector<std::string> items(QListWidget* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
    return out;
}

TEST_F(GraphViewTest, ClickingANoteListsItsLinksAndBacklinks) {
    const fs::path wiki = env.config.config() / "vault" / "global" / "wiki";
    write_file(wiki / "hub.md", "[[Alpha]] [[beta|B]] [[missing]]");
    write_file(wiki / "alpha.md", "[[hub]]");
    write_file(wiki / "beta.md", "");
    auto* window = open_dialog<app::GraphWindow>("graph_view_button");
    ASSERT_NE(window, nullptr);
    app::GraphView* view = window->view();
    view->resize(800, 600);
    QTRY_VERIFY_WITH_TIMEOUT(view->laid_out(), 20000);

    const auto& nodes = view->graph().nodes();
    const auto hub = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.name == "wiki/hub.md"; });
    ASSERT_NE(hub, nodes.end());
    const auto index = static_cast<std::uint32_t>(hub - nodes.begin());
    const QPointF at = view->screen_position(index);
    ASSERT_TRUE(view->rect().contains(at.toPoint())) << at.x() << ", " << at.y();
    EXPECT_EQ(view->node_at(at), static_cast<int>(index));

    QTest::mouseClick(view, Qt::LeftButton, {}, at.toPoint());
    EXPECT_EQ(items(window->findChild<QListWidget*>("graph_links")),
              (std::vector<std::string>{"→ wiki/alpha.md", "→ wiki/beta.md", "→ missing", "← wiki/alpha.md"}));

    // Typing in the filter repaints without disturbing the selection's list.
    window->findChild<QLineEdit*>("graph_filter")->setText("ALPHA");
    QImage frame(view->size(), QImage::Format_RGB32);
    view->render(&frame);
    EXPECT_EQ(items(window->findChild<QListWidget*>("graph_links")).size(), 4u);
    window->close();
}

// What a reader of the picture needs: the chosen note's name and its neighbours' at any zoom, the
// filter bringing its matches into view, a switch for attachments and unresolved targets, and a
// double-click that opens the note in the browser.
TEST_F(GraphViewTest, NamesFilterSwitchAndDoubleClickServeTheReader) {
    const fs::path vault = env.config.config() / "vault" / "global";
    write_linked_notes(vault / "many", 600);
    write_file(vault / "wiki" / "hub.md", "[[Alpha]] ![[photo.png]] [[missing]]");
    write_file(vault / "wiki" / "alpha.md", "[[hub]]");
    write_file(vault / "wiki" / "photo.png", "\x89PNG");
    auto* window = open_dialog<app::GraphWindow>("graph_view_button");
    ASSERT_NE(window, nullptr);
    app::GraphView* view = window->view();
    view->resize(800, 600);
    QTRY_VERIFY_WITH_TIMEOUT(view->laid_out(), 30000);
    const auto& nodes = view->graph().nodes();
    const auto node = [&](const std::string& name) {
        const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.name == name; });
        EXPECT_NE(it, nodes.end()) << name;
        return static_cast<std::uint32_t>(it - nodes.begin());
    };
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto n : view->labelled()) out.push_back(nodes[n].name);
        return out;
    };
    EXPECT_THAT(names(), ::testing::IsEmpty());  // the whole vault in view: no names

    window->findChild<QLineEdit*>("graph_filter")->setText("wiki/hub");
    const QPointF at = view->screen_position(node("wiki/hub.md"));
    ASSERT_TRUE(view->rect().contains(at.toPoint())) << at.x() << ", " << at.y();
    EXPECT_EQ(view->node_at(at), static_cast<int>(node("wiki/hub.md")));
    QTest::mouseClick(view, Qt::LeftButton, {}, at.toPoint());
    EXPECT_THAT(names(), ::testing::IsSupersetOf({"wiki/hub.md", "wiki/alpha.md", "wiki/photo.png", "missing"}));

    window->findChild<QCheckBox*>("graph_show_others")->setChecked(false);
    EXPECT_FALSE(view->shows(node("wiki/photo.png")));
    EXPECT_FALSE(view->shows(node("missing")));
    EXPECT_THAT(names(), ::testing::Not(::testing::Contains("wiki/photo.png")));
    QImage frame(view->size(), QImage::Format_RGB32);
    view->render(&frame);

    QTest::mouseDClick(view, Qt::LeftButton, {}, view->screen_position(node("wiki/hub.md")).toPoint());
    auto* tab = app->findChild<app::VaultTab*>();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->browser()->open_path() == "wiki/hub.md"; }, 60000));
    window->close();
}

// The window is there before the vault is read, the event loop keeps turning while it is read and
// laid out, and the whole graph appears in the end.
TEST_F(GraphViewTest, TheWindowOpensAtOnceAndStaysLiveWhileTheVaultIsRead) {
    constexpr int kNotes = 5000;
    write_linked_notes(env.config.config() / "vault" / "global" / "wiki", kNotes);
    auto* window = open_dialog<app::GraphWindow>("graph_view_button");
    ASSERT_NE(window, nullptr);
    app::GraphView* view = window->view();
    // No event has run since the click: the read runs beside the window.
    EXPECT_TRUE(window->reading());
    EXPECT_TRUE(view->graph().nodes().empty());
    EXPECT_TRUE(view->status().startsWith("Reading the vault")) << view->status().toStdString();
    window->findChild<QLineEdit*>("graph_filter")->setText("NOTE42");

    // The longest pause between two turns of the event loop, as a 10 ms timer sees it.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    ticks.start(10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->laid_out(); }, 120000));
    EXPECT_LT(longest, 1000);
    const auto& nodes = view->graph().nodes();
    EXPECT_EQ(std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.name.starts_with("wiki/topic"); }),
              kNotes);
    EXPECT_TRUE(view->status().isEmpty());
    // The filter typed during the read holds for the graph read.
    int highlighted = 0, wrong = 0;
    for (std::uint32_t n = 0; n < nodes.size(); ++n) {
        highlighted += view->highlighted(n);
        wrong += view->highlighted(n) != (nodes[n].name.find("note42") != std::string::npos);
    }
    EXPECT_GT(highlighted, 0);
    EXPECT_EQ(wrong, 0);
    window->close();
}

// Stop and closing the window each end a read at once, between two notes; a failed read shows
// its error in the window.
TEST_F(GraphViewTest, StopOrCloseEndsTheReadAndAFailureIsShown) {
    constexpr std::size_t kNotes = 400;
    write_linked_notes(env.config.config() / "vault" / "global" / "wiki", kNotes);
    struct Probe {
        std::atomic<std::size_t> notes{0};
        std::atomic<bool> cancelled{false};
    };
    auto probe = std::make_shared<Probe>();
    // The real read, a note every 5 ms: two seconds in all.
    const app::GraphWindow::Reader slow = [probe, vault = app->sdk.vault](const VaultRead& watch) {
        try {
            return vault->link_graph(vault->global_vault_path(),
                                     {.cancel = watch.cancel, .progress = [&](std::size_t n) {
                                          watch.progress(n);
                                          probe->notes = n;
                                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                      }});
        } catch (const CancelledError&) {
            probe->cancelled = true;
            throw;
        }
    };
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "stopped");
        probe->notes = 0;
        probe->cancelled = false;
        QPointer<app::GraphWindow> window = new app::GraphWindow(app.get(), slow);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return probe->notes >= 20; }, 20000));
        QElapsedTimer ended;
        ended.start();
        if (close) {
            window->close();
            flush_deletes();  // the window's end waits for its worker
            EXPECT_TRUE(window.isNull());
        } else {
            window->findChild<QPushButton*>("graph_stop")->click();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !window->reading(); }, 20000));
            EXPECT_EQ(window->view()->status().toStdString(), "Stopped: the vault was not read to its end.");
            EXPECT_TRUE(window->findChild<QPushButton*>("graph_stop")->isHidden());
            EXPECT_TRUE(window->view()->graph().nodes().empty());
        }
        EXPECT_LT(ended.elapsed(), 1000);
        EXPECT_TRUE(probe->cancelled);
        EXPECT_LT(probe->notes, kNotes);
        if (window) window->close();
    }

    auto* failing = new app::GraphWindow(app.get(), [](const VaultRead&) -> LinkGraph {
        throw FileError("cannot read wiki/x.md: Input/output error");
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !failing->reading(); }, 20000));
    EXPECT_EQ(failing->view()->status().toStdString(), "Cannot read the vault: cannot read wiki/x.md: Input/output error");
    EXPECT_FALSE(failing->view()->laid_out());
    delete failing;
}

// Linked nodes end nearer each other than unlinked ones, nothing lands on another, and no
// position is lost to an overflow.
TEST(GraphLayout, LinkedNodesSettleCloseAndApart) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    for (std::uint32_t i = 0; i + 1 < 50; ++i) links.emplace_back(i, i + 1);  // a chain
    const auto points = app::force_layout(100, links, {.iterations = 200});
    const auto distance = [&](std::size_t a, std::size_t b) {
        return static_cast<double>(std::hypot(points[a].x - points[b].x, points[a].y - points[b].y));
    };
    double linked = 0, unlinked = 0, nearest = 1e9;
    for (std::size_t i = 0; i + 1 < 50; ++i) linked += distance(i, i + 1) / 49;
    for (std::size_t i = 50; i < 99; ++i) unlinked += distance(i, 0) / 49;
    for (std::size_t a = 0; a < points.size(); ++a) {
        ASSERT_TRUE(std::isfinite(points[a].x) && std::isfinite(points[a].y));
        for (std::size_t b = a + 1; b < points.size(); ++b) nearest = std::min(nearest, distance(a, b));
    }
    EXPECT_LT(linked * 2, unlinked);
    EXPECT_GT(nearest, 0.5);
}

// Unlinked notes and small islands of notes end just outside the main part, not pushed out so far
// that a view of everything shows the main part as a speck; nothing lands on another.
TEST(GraphLayout, IslandsSettleBesideTheMainPart) {
    constexpr std::uint32_t kMain = 1500, kSingles = 80, kPairs = 10;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    std::mt19937 random(3);
    for (std::uint32_t i = 1; i < kMain; ++i) {
        links.emplace_back(i, static_cast<std::uint32_t>(random() % i));
        links.emplace_back(i, static_cast<std::uint32_t>(random() % i));
    }
    for (std::uint32_t p = 0; p < kPairs; ++p) links.emplace_back(kMain + kSingles + 2 * p, kMain + kSingles + 2 * p + 1);
    const std::size_t count = kMain + kSingles + 2 * kPairs;
    const auto points = app::force_layout(count, links);

    double cx = 0, cy = 0;
    for (std::uint32_t i = 0; i < kMain; ++i) cx += points[i].x / kMain, cy += points[i].y / kMain;
    const auto from_centre = [&](std::size_t i) { return std::hypot(points[i].x - cx, points[i].y - cy); };
    double reach = 0;
    for (std::uint32_t i = 0; i < kMain; ++i) reach = std::max(reach, from_centre(i));
    double farthest = 0, nearest = 1e9;
    for (std::size_t i = kMain; i < count; ++i) farthest = std::max(farthest, from_centre(i));
    for (std::size_t a = 0; a < count; ++a) {
        for (std::size_t b = a + 1; b < count; ++b) {
            nearest = std::min(nearest, static_cast<double>(std::hypot(points[a].x - points[b].x, points[a].y - points[b].y)));
        }
    }
    EXPECT_LT(farthest, reach * 1.5) << "the main part reaches " << reach;
    EXPECT_GT(nearest, 0.5);
}

}  // namespace
}  // namespace tovu::test
