// The window's search (Ctrl+K): typing finds notes and messages beside the live window, and a
// match opens the note in the browser or the conversation at the match.
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include "app/app_fixture.hpp"
#include "app/chat_page.hpp"
#include "app/note_browser.hpp"
#include "app/search_box.hpp"
#include "app/vault_tab.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::test {
namespace {

// type() uses box() without checking it, so a test opens the search with the shortcut and asserts
// that the box is there before it types.
class SearchBoxTest : public WorkspaceAppTest {
protected:
    app::SearchBox* box() const { return app->search_box(); }
    // Types the text as a user would and waits for the search that follows the pause.
    void type(const std::string& text) {
        auto* field = widget<QLineEdit>("search_field");
        field->clear();
        QTest::keyClicks(field, QString::fromStdString(text));
        // The pause after the last key, cut short.
        box()->search_now();
        // Checked before the wait: if no search had started, the wait would pass at once and the
        // test would read the hits of the search before.
        ASSERT_TRUE(box()->searching());
        ASSERT_TRUE(QTest::qWaitFor([this] { return !box()->searching(); }, 30000));
    }
};

TEST_F(SearchBoxTest, TypingFindsNotesAndMessagesAndAMatchOpensWhereItIs) {
    // The word "okapi" is put in three places, one note and two messages, while "giraffe" is in
    // the last message only. The counts of hits below rest on this.
    app->sdk.vault->write_page(app->sdk.vault->global_vault_path(), "wiki/zoo.md", "# Zoo\n\nThe okapi lives here.\n");
    const std::string chat = app->sdk.store->new_conversation("Animals");
    app->sdk.store->add_message(chat, "user", "Tell me about the okapi and its stripes");
    app->sdk.store->add_message(chat, "assistant", "An okapi is a relative of the giraffe.");
    // The conversation was written straight to the store and not through the window, so the lists
    // are refreshed by hand.
    app->_refresh_lists();

    app->show();
    app->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    QTest::keyClick(app.get(), Qt::Key_K, Qt::ControlModifier);
    ASSERT_NE(box(), nullptr);
    EXPECT_TRUE(box()->isVisible());
    type("OKAP");  // the last word may be the start of one
    // One note and two messages. The typed capitals must match the lower-case text, and "OKAP"
    // must match as the start of "okapi".
    ASSERT_EQ(box()->hits().size(), 3u);
    std::vector<std::string> kinds;
    for (const auto& hit : box()->hits()) kinds.push_back(hit.kind);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "note"), 1);
    const auto rows = entries("search_results");
    // The order of the hits is not assumed: the note's position among the kinds is also its row in
    // the list.
    const auto note_row = std::find(kinds.begin(), kinds.end(), "note") - kinds.begin();
    // The row reads without the marks; it shows the matched word bold.
    EXPECT_EQ(rows[static_cast<std::size_t>(note_row)], "Note: wiki/zoo.md\n    # Zoo  The okapi lives here. ");
    auto* list = widget<QListWidget>("search_results");
    QTextDocument shown;
    // The item carries a second, HTML form of its text under this role. Read back as plain text,
    // it has one space after "# Zoo" where the plain row has two, because HTML folds runs of
    // spaces; those two come from the two line breaks in the note.
    shown.setHtml(list->item(static_cast<int>(note_row))->data(app::SearchBox::kRichRole).toString());
    EXPECT_EQ(shown.toPlainText().toStdString(), "Note: wiki/zoo.md\n    # Zoo The okapi lives here. ");
    std::vector<std::string> bold;
    for (QTextBlock block = shown.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().fontWeight() >= QFont::Bold) bold.push_back(it.fragment().text().toStdString());
        }
    }
    // The whole word is bold, not just the four letters typed, and nothing else in the row is.
    EXPECT_EQ(bold, std::vector<std::string>{"okapi"});
    // Each row is two lines high, and paints.
    EXPECT_GT(list->visualItemRect(list->item(0)).height(), list->fontMetrics().height() * 3 / 2);
    // Grabbing the list makes it draw its rows, so the painting code runs here too.
    EXPECT_FALSE(list->grab().isNull());

    box()->open_hit(static_cast<int>(note_row));
    EXPECT_EQ(app->findChild<QTabWidget*>()->currentWidget(), static_cast<QWidget*>(&app->vault_tab()));
    // The tab changes at once, but the note may open only after the vault has been read, hence the
    // wait.
    ASSERT_TRUE(QTest::qWaitFor([this] { return app->vault_tab().browser()->open_path() == "wiki/zoo.md"; }, 60000));

    type("giraffe");
    ASSERT_EQ(box()->hits().size(), 1u);
    box()->open_hit(0);
    EXPECT_EQ(app->findChild<QTabWidget*>()->currentWidget(), static_cast<QWidget*>(&app->chat_page()));
    EXPECT_EQ(app->current_conversation(), chat);
    // The matched word is handed on to the conversation's own find field.
    EXPECT_EQ(text_of("find_field"), "giraffe");

    type("nothingmatchesthis");
    EXPECT_TRUE(box()->hits().empty());
    EXPECT_EQ(text_of("search_status"), "Nothing found.");
    EXPECT_TRUE(prompts.asked.empty());
}

TEST(SearchBoxWord, PassagesShowTheirMarksAsBoldOrNotAtAll) {
    struct Case {
        const char* snippet;
        const char* rich;
        const char* plain;
    };
    // A pair of ** becomes bold in the rich form and vanishes in the plain one, while a ** without
    // its partner stays as text in both. Only the rich form escapes < and &, and a line break
    // turns into a space in both.
    const Case cases[] = {
        {"a **b** c **d**", "a <b>b</b> c <b>d</b>", "a b c d"},
        {"x < **y** & z", "x &lt; <b>y</b> &amp; z", "x < y & z"},
        {"half **open", "half **open", "half **open"},
        {"line\nbreak", "line break", "line break"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::SearchBox::passage(c.snippet, true).toStdString(), c.rich) << c.snippet;
        EXPECT_EQ(app::SearchBox::passage(c.snippet, false).toStdString(), c.plain) << c.snippet;
    }
}

TEST(SearchBoxWord, TheFirstMarkedWordOfAPassage) {
    // With two marked words the first is returned. No marks and an unclosed mark both give an
    // empty string.
    EXPECT_EQ(app::SearchBox::marked_word("a **Word** and **more**"), "Word");
    EXPECT_EQ(app::SearchBox::marked_word("no marks"), "");
    EXPECT_EQ(app::SearchBox::marked_word("half **open"), "");
}

}  // namespace
}  // namespace tovu::test
