// A long stored conversation opens with its last turns rendered; scrolling up renders the earlier
// ones in place, until the chat reads exactly as if every turn had been rendered at once.
#include <algorithm>
#include <memory>

#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>

#include "app/chat_page.hpp"
#include "app_fixture.hpp"

namespace tovu::test {
namespace {

using app::ChatPage;
using app::TranscriptEntry;

std::vector<TranscriptEntry> long_conversation(int turns) {
    std::vector<TranscriptEntry> entries;
    for (int i = 0; i < turns; ++i) {
        const bool answer = i % 2 == 1;
        entries.push_back({.turn = answer ? Turn::Assistant : Turn::User,
                           .prefix = answer ? "assistant: " : "user: ",
                           .body = answer ? "Answer " + std::to_string(i) + " with `code` and a list:\n\n- one\n- two"
                                          : "Question " + std::to_string(i),
                           .suffix = "\n\n"});
    }
    return entries;
}

TEST_F(WorkspaceAppTest, LongConversationRendersItsLastTurnsFirstAndTheRestOnScrollingUp) {
    const int turns = static_cast<int>(ChatPage::kTurnsRenderedAtOnce) * 3 + 5;
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    ChatPage& page = app->chat_page();
    auto* chat = widget<QTextBrowser>("chat");

    // What every turn rendered one after another gives.
    for (auto& entry : long_conversation(turns)) page.append_turn(entry);
    const QString whole = chat->document()->toPlainText();
    const std::string text = page.chat_text();

    page.show_history(long_conversation(turns));
    EXPECT_EQ(page.chat_text(), text);
    EXPECT_FALSE(chat->document()->toPlainText().contains("Question 0\n"));
    EXPECT_TRUE(chat->document()->toPlainText().contains("Question " + QString::number(turns - 1)));

    QScrollBar* bar = chat->verticalScrollBar();
    for (int i = 0; i < 10 && chat->document()->toPlainText() != whole; ++i) {
        const int before = bar->value();
        bar->setValue(bar->minimum());
        QApplication::processEvents();
        // The view stays on what it showed, now further down the longer document.
        if (chat->document()->toPlainText() != whole) {
            EXPECT_GT(bar->value(), before - 1);
        }
    }
    EXPECT_EQ(chat->document()->toPlainText(), whole);
    // The turns start where they did: a request's block keeps its background.
    int backgrounds = 0;
    for (QTextBlock block = chat->document()->begin(); block.isValid(); block = block.next()) {
        if (block.blockFormat().hasProperty(QTextFormat::BackgroundBrush)) ++backgrounds;
    }
    EXPECT_EQ(backgrounds, (turns + 1) / 2);

    // A short one is rendered whole at once.
    page.show_history(long_conversation(3));
    EXPECT_TRUE(chat->document()->toPlainText().contains("Question 0"));
}

// A conversation read back a page at a time as the reader scrolls up reads as the whole one does:
// the same chat once every page is in, the same text for artifacts, and the links of turns read
// late (a Copy of an early answer) still name their own turn.
TEST_F(WorkspaceAppTest, ConversationReadBackInPagesReadsAsTheWholeOne) {
    const int turns = static_cast<int>(ChatPage::kTurnsRenderedAtOnce) * 3 + 5;
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    ChatPage& page = app->chat_page();
    auto* chat = widget<QTextBrowser>("chat");
    page.show_history(long_conversation(turns));
    QScrollBar* bar = chat->verticalScrollBar();
    for (int i = 0; i < 20; ++i) {
        bar->setValue(bar->minimum());
        QApplication::processEvents();
    }
    const QString whole = chat->document()->toPlainText();
    const std::string text = page.chat_text();

    for (int page_size : {1, 7}) {
        SCOPED_TRACE(page_size);
        auto all = long_conversation(turns);
        auto earlier = std::make_shared<std::vector<TranscriptEntry>>(all.begin(), all.end() - 10);
        int reads = 0;
        page.show_history(std::vector<TranscriptEntry>(all.end() - 10, all.end()), [earlier, page_size, &reads] {
            ++reads;
            const auto from = earlier->end() - std::min<std::ptrdiff_t>(page_size, std::ssize(*earlier));
            std::vector<TranscriptEntry> read(from, earlier->end());
            earlier->erase(from, earlier->end());
            return read;
        });
        EXPECT_LT(reads * page_size, turns - 10) << "the whole conversation was read at once";
        for (int i = 0; i < 400 && chat->document()->toPlainText() != whole; ++i) {
            bar->setValue(bar->minimum());
            QApplication::processEvents();
        }
        EXPECT_EQ(chat->document()->toPlainText(), whole);
        EXPECT_EQ(page.chat_text(), text);
        QStringList copies;
        for (QTextBlock block = chat->document()->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QString href = it.fragment().charFormat().anchorHref();
                if (href.startsWith("tovu-copy-answer:")) copies << href;
            }
        }
        ASSERT_FALSE(copies.isEmpty());
        emit chat->anchorClicked(QUrl(copies.front()));
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), all[1].body);
    }
}

// Marking the last request unanswered, and taking the mark away for a retry, change that line
// alone: the reader stays where they were and the chat reads as it did.
TEST_F(WorkspaceAppTest, MarkingTheLastRequestKeepsTheReadersPlace) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    ChatPage& page = app->chat_page();
    auto* chat = widget<QTextBrowser>("chat");
    auto turns = long_conversation(static_cast<int>(ChatPage::kTurnsRenderedAtOnce) * 2);
    turns.push_back({.turn = Turn::User, .prefix = "user: ", .body = "Last question", .suffix = "\n\n"});
    page.show_history(std::move(turns));
    QScrollBar* bar = chat->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    const int end = bar->value();
    const QString before = chat->document()->toHtml();

    page.show_unanswered("no answer");
    EXPECT_EQ(bar->value(), end);
    EXPECT_TRUE(chat->document()->toPlainText().endsWith("user: Last question  \u2014 not answered"));
    EXPECT_EQ(chat->document()->toPlainText().count("not answered"), 1);
    page.clear_unanswered();
    EXPECT_EQ(bar->value(), end);
    EXPECT_EQ(chat->document()->toHtml(), before);
}

// A conversation restored before the window is shown cannot know yet whether its last turns fill
// the view; once shown, earlier ones are rendered until they do, so that there is a scroll bar to
// reach the rest with.
TEST_F(WorkspaceAppTest, ConversationRestoredBeforeShowingFillsTheViewOnceShown) {
    ChatPage& page = app->chat_page();
    auto* chat = widget<QTextBrowser>("chat");
    std::vector<TranscriptEntry> notes;
    const int turns = static_cast<int>(ChatPage::kTurnsRenderedAtOnce) * 10;
    for (int i = 0; i < turns; ++i) notes.push_back({.turn = Turn::Note, .body = "note " + std::to_string(i)});
    page.show_history(std::move(notes));
    // Tall enough that several batches of one-line turns are needed.
    app->resize(1000, 1500);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    QScrollBar* bar = chat->verticalScrollBar();
    EXPECT_GT(bar->maximum(), bar->minimum());
    EXPECT_TRUE(chat->document()->toPlainText().endsWith("note " + QString::number(turns - 1)));
    EXPECT_FALSE(chat->document()->toPlainText().contains("note 0\n"));
}

}  // namespace
}  // namespace tovu::test
