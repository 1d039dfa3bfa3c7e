// The window's lists read their rows a page at a time: a window over many conversations reads
// only the page it shows, scrolling reads the rest, and a remembered conversation or project far
// down its list is found and selected at start from its own page.
#include <QListView>
#include <QScrollBar>
#include <QTest>

#include "app/paged_list_model.hpp"
#include "app/window_state.hpp"
#include "app_fixture.hpp"

namespace tovu::test {
namespace {

using app::PagedListModel;

std::string id_of(QListView* list, int row) {
    return list->model()->index(row, 0).data(PagedListModel::IdRole).toString().toStdString();
}

TEST_F(WorkspaceAppTest, ListsReadOnlyThePagesShownAndFindARememberedRowFarDown) {
    const int total = PagedListModel::kPageRows * 2 + 7;
    std::vector<std::string> ids;
    for (int i = 0; i < total; ++i) ids.push_back(app->sdk.conversations->new_conversation("c" + std::to_string(i)));
    std::vector<std::string> folders;
    for (int i = 0; i < PagedListModel::kPageRows + 3; ++i) {
        folders.push_back(app->sdk.projects->register_project((env.config.root() / ("p" + std::to_string(i))).string())["path"].get<std::string>());
    }
    // The oldest conversation and the first project registered are their lists' last rows.
    app::WindowState state;
    state.conversation = ids.front();
    state.project = folders.front();
    state.save(env.config.config());

    app = std::make_unique<app::WorkspaceApp>(get_sdk(), prompts);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    auto* list = widget<QListView>("conv_list");
    auto* model = dynamic_cast<PagedListModel*>(list->model());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(app->current_conversation(), ids.front());
    EXPECT_EQ(app->current_project(), folders.front());
    ASSERT_EQ(model->rowCount(), total);
    EXPECT_EQ(list->currentIndex().row(), total - 1);
    EXPECT_EQ(list->currentIndex().data(PagedListModel::IdRole).toString().toStdString(), ids.front());
    // The shown page is the last one alone, not the pages before it.
    EXPECT_LT(model->pages_read(), 3);
    // Every row once, newest first, across the pages.
    for (int row = 0; row < total; ++row) ASSERT_EQ(id_of(list, row), ids[static_cast<std::size_t>(total - 1 - row)]);
    EXPECT_EQ(model->pages_read(), 3);
    auto* projects = widget<QListView>("projects_list");
    ASSERT_EQ(projects->model()->rowCount(), static_cast<int>(folders.size()));
    EXPECT_EQ(id_of(projects, 0), folders.back());
    EXPECT_EQ(id_of(projects, static_cast<int>(folders.size()) - 1), folders.front());

    // Without a remembered conversation the window reads the first page, and scrolling reads on.
    fs::remove(app::WindowState::file_in(env.config.config()));
    app = std::make_unique<app::WorkspaceApp>(get_sdk(), prompts);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    list = widget<QListView>("conv_list");
    model = dynamic_cast<PagedListModel*>(list->model());
    // The first page, and at most the last one, which the view may size its scroll range from.
    const int before = model->pages_read();
    EXPECT_LE(before, 2);
    list->scrollTo(model->index(PagedListModel::kPageRows + 3, 0), QAbstractItemView::PositionAtTop);
    QTest::qWait(50);
    EXPECT_EQ(model->pages_read(), before + 1);
    EXPECT_EQ(app->current_conversation(), "");
}

// A row the list no longer has since it was counted (another program removed it) shows empty
// and selects nothing, rather than reading past the end.
TEST(PagedListModelTest, RowsGoneSinceTheCountShowEmpty) {
    PagedListModel model;
    model.reset({.count = [] { return 3; },
                 .read_page = [](int, int, int) { return Json::array({Json{{"id", "a"}}}); },
                 .row_of = [](const std::string& id, int) { return id == "a" ? 0 : 5; },
                 .row_from = [](const Json& row) { return PagedListModel::Row{.id = row["id"].get<std::string>(), .shown = "a", .tooltip = {}}; }});
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.id_at(0), "a");
    EXPECT_EQ(model.id_at(2), "");
    EXPECT_FALSE(model.index(2, 0).data(Qt::ToolTipRole).isValid());
    EXPECT_EQ(model.row_of("a"), 0);
    EXPECT_EQ(model.row_of("b"), -1);  // beyond the counted rows
    EXPECT_EQ(model.pages_read(), 1);
}

}  // namespace
}  // namespace tovu::test
