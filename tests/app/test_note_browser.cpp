// The note browser on the real window offscreen: a note opens rendered with working links, an
// unresolved link looks different and says so, backlinks show the line around them, and an edit
// saved goes through the page write.
#include <QComboBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTreeWidget>

#include "app/app_fixture.hpp"
#include "app/note_browser.hpp"
#include "app/vault_tab.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::test {
namespace {

// These tests work on the global vault of the fixture's own configuration folder. A test puts its
// notes in place first and calls open_notes() after that, so that the read of the vault finds
// them.
class NoteBrowserTest : public WorkspaceAppTest {
protected:
    fs::path vault() const { return env.config.config() / "vault" / "global"; }
    app::NoteBrowser* browser() const { return app->findChild<app::VaultTab*>()->browser(); }
    void open_notes() {
        click("notes_button");
        // The vault is read beside the window, so the end of reading alone would not show that a
        // read took place. Waiting for a graph with nodes as well proves that one finished, which
        // also means the vault must hold at least one note.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !browser()->reading() && !browser()->graph().nodes().empty(); }, 60000));
    }
    // Each link of the rendered note: its text, then its tooltip.
    std::vector<std::pair<std::string, std::string>> links() const {
        std::vector<std::pair<std::string, std::string>> out;
        const QTextDocument* doc = widget<QTextBrowser>("note_view")->document();
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
            // A fragment is a run of text with one character format, so a link in a single style
            // gives one entry, in reading order.
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                if (format.isAnchor()) out.emplace_back(it.fragment().text().toStdString(), format.toolTip().toStdString());
            }
        }
        return out;
    }
};

TEST_F(NoteBrowserTest, ANoteOpensRenderedItsLinksWorkAndItsBacklinksShowTheirLine) {
    // Three forms of link in one note: a name with its own text after the bar, a Markdown link by
    // path, and a name that no note has. The fourth, inside the code fence, must stay plain text.
    write_file(vault() / "Compendium" / "13A" / "Overview.md",
               "# Overview\n\nRead [[Alpha|the first]], then [rules](Compendium/13A/Rules.md) and [[Nowhere]].\n\n"
               "```cpp\nint x = 1; // [[InCode]]\n```\n");
    write_file(vault() / "Compendium" / "13A" / "Rules.md", "# Rules\n");
    // Overview is linked by its bare name although it lies two folders down. The second paragraph
    // is there to be left out of the backlink.
    write_file(vault() / "Alpha.md", "Back to the [[Overview]] from here.\n\nAnother line.\n");
    open_notes();

    auto* list = widget<QTreeWidget>("note_list");
    const auto top_texts = [&] {
        std::vector<std::string> out;
        for (int i = 0; i < list->topLevelItemCount(); ++i) out.push_back(list->topLevelItem(i)->text(0).toStdString());
        return out;
    };
    EXPECT_NE(std::find(top_texts().begin(), top_texts().end(), "Compendium/"), top_texts().end());
    widget<QComboBox>("note_order")->setCurrentIndex(1);  // flat, by name
    const auto flat = top_texts();
    // A path that is not listed gets the position flat.size(). The three comparisons form a chain,
    // Alpha < Overview < Rules < size, so together they prove both the order and that all three
    // are listed.
    const auto at = [&](const char* path) { return std::find(flat.begin(), flat.end(), path) - flat.begin(); };
    EXPECT_LT(at("Alpha.md"), at("Compendium/13A/Overview.md"));
    EXPECT_LT(at("Compendium/13A/Overview.md"), at("Compendium/13A/Rules.md"));
    EXPECT_LT(at("Compendium/13A/Rules.md"), static_cast<long>(flat.size()));

    browser()->open_note(vault(), "Compendium/13A/Overview.md");
    EXPECT_EQ(browser()->open_path(), "Compendium/13A/Overview.md");
    EXPECT_NE(widget<QTextBrowser>("note_view")->toPlainText().toStdString().find("int x = 1; // [[InCode]]"),
              std::string::npos);
    const auto shown = links();
    // Three, not four: [[InCode]] was found in the text above but must not count as a link.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{"the first", "Alpha.md"}));
    EXPECT_EQ(shown[1], (std::pair<std::string, std::string>{"rules", "Compendium/13A/Rules.md"}));
    EXPECT_EQ(shown[2], (std::pair<std::string, std::string>{"Nowhere", "No such note: Nowhere"}));

    // A target with the "note:" prefix is looked up by name, while a bare path is opened as it is.
    // A name that finds nothing leaves the open note in place and puts the reason in the status
    // line.
    browser()->follow("note:Nowhere");
    EXPECT_EQ(browser()->open_path(), "Compendium/13A/Overview.md");
    EXPECT_EQ(text_of("note_status"), "No such note: Nowhere");
    browser()->follow("Compendium/13A/Rules.md");
    EXPECT_EQ(browser()->open_path(), "Compendium/13A/Rules.md");
    browser()->follow("note:" + QUrl::toPercentEncoding("Alpha"));
    EXPECT_EQ(browser()->open_path(), "Alpha.md");

    browser()->open_note(vault(), "Compendium/13A/Overview.md");
    // An entry is the path, a line break, four spaces and the line that holds the link.
    EXPECT_EQ(entries("note_linked_from"), std::vector<std::string>{"Alpha.md\n    Back to the [[Overview]] from here."});
}

TEST_F(NoteBrowserTest, EditAndSaveRecordANewVersionThatTravels) {
    // This first write goes through the same page write and gives version 1, so the save below
    // must give version 2.
    app->sdk.vault->write_page(vault(), "wiki/plan.md", "# Plan\n\nfirst\n");
    open_notes();
    browser()->open_note(vault(), "wiki/plan.md");
    click("note_edit_button");
    ASSERT_TRUE(browser()->editing());
    widget<QPlainTextEdit>("note_editor")->setPlainText("# Plan\n\nsecond, see [[wiki/index]]\n");
    click("note_save_button");
    EXPECT_FALSE(browser()->editing());
    EXPECT_EQ(read_file(vault() / "wiki" / "plan.md"), "# Plan\n\nsecond, see [[wiki/index]]\n");
    const Json row = app->sdk.store->connect()->execAndGet(
                         "SELECT version FROM vault_pages WHERE rel_path = 'wiki/plan.md'").getInt();
    EXPECT_EQ(row, 2);
    // The first write's payload says "first", so the filter on "second" counts the save alone: one
    // save, one event.
    EXPECT_EQ(app->sdk.store->connect()->execAndGet(
                  "SELECT COUNT(*) FROM sync_events WHERE entity_type = 'vault_page' AND payload_json LIKE '%second%'").getInt(),
              1);
    EXPECT_NE(widget<QTextBrowser>("note_view")->toPlainText().toStdString().find("second"), std::string::npos);
    EXPECT_TRUE(prompts.asked.empty());
}

TEST_F(NoteBrowserTest, TabMovesOnFromTheReadOnlyNote) {
    write_file(vault() / "Alpha.md", "# Alpha\n\nSome text.\n");
    app->show();
    app->activateWindow();
    // A widget can hold keyboard focus only in the active window, so the checks on hasFocus()
    // depend on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    open_notes();
    browser()->open_note(vault(), "Alpha.md");
    auto* view = widget<QTextBrowser>("note_view");
    view->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->hasFocus(); }, 5000));
    QTest::keyClick(view, Qt::Key_Tab);
    EXPECT_FALSE(view->hasFocus());
    // The key must move the focus and leave no tab character in the note.
    EXPECT_EQ(view->toPlainText().toStdString().find('\t'), std::string::npos);
}

}  // namespace
}  // namespace tovu::test
