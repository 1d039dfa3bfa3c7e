// The conversations list reads its rows a page at a time: scrolling reads more, and a remembered
// conversation far down the list is still found and selected at start.
#include <QListView>
#include <QScrollBar>
#include <QTest>

#include "app/conversation_list_model.hpp"
#include "app/window_state.hpp"
#include "app_fixture.hpp"

namespace tovu::test {
namespace {

using app::ConversationListModel;

TEST_F(WorkspaceAppTest, ConversationListReadsPagesAsScrolledAndFindsARememberedOneBeyondThem) {
    const int total = ConversationListModel::kPageRows * 2 + 7;
    std::vector<std::string> ids;
    for (int i = 0; i < total; ++i) ids.push_back(app->sdk.conversations->new_conversation("c" + std::to_string(i)));
    // The oldest is the list's last row.
    app::WindowState state;
    state.conversation = ids.front();
    state.save(env.config.config());

    app = std::make_unique<app::WorkspaceApp>(get_sdk(), prompts);
    auto* list = widget<QListView>("conv_list");
    EXPECT_EQ(app->current_conversation(), ids.front());
    ASSERT_EQ(list->model()->rowCount(), total);
    EXPECT_EQ(list->currentIndex().row(), total - 1);
    EXPECT_EQ(list->currentIndex().data(ConversationListModel::IdRole).toString().toStdString(), ids.front());
    // Every row once, newest first, across the pages.
    for (int row = 0; row < total; ++row) {
        ASSERT_EQ(list->model()->index(row, 0).data(ConversationListModel::IdRole).toString().toStdString(),
                  ids[static_cast<std::size_t>(total - 1 - row)]);
    }

    // Without a remembered conversation only the first page is read, and scrolling reads on.
    fs::remove(app::WindowState::file_in(env.config.config()));
    app = std::make_unique<app::WorkspaceApp>(get_sdk(), prompts);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    list = widget<QListView>("conv_list");
    const int first = list->model()->rowCount();
    EXPECT_LT(first, total);
    EXPECT_GE(first, ConversationListModel::kPageRows);
    for (int i = 0; i < 10 && list->model()->rowCount() < total; ++i) {
        list->scrollToBottom();
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        QTest::qWait(20);
    }
    EXPECT_EQ(list->model()->rowCount(), total);
    EXPECT_EQ(app->current_conversation(), "");
}

}  // namespace
}  // namespace tovu::test
