// The graph view offscreen: a fixture vault laid out, a note clicked where it is drawn, its links
// and backlinks listed; the filter and the layout itself.
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#include <cmath>

#include "app/app_fixture.hpp"
#include "app/graph_layout.hpp"
#include "app/graph_view.hpp"
#include "app/graph_window.hpp"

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

}  // namespace
}  // namespace tovu::test
