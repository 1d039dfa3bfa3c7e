/*
 * Drives the vault page of a real window through its buttons: showing the vault as a table or a
 * list by day, saving what is shown, stopping a read, deleting a project's vault and resetting to
 * factory state. Answers and file paths are queued in `prompts` before the click that uses them,
 * and what the window asked or reported is read back from prompts.asked. Reads and the reset run
 * on a worker, so a test waits for the tab to report the end before it looks at the result. The
 * files on disk are checked along with the window.
 */
#include <QMessageBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "app/app_fixture.hpp"
#include <QStackedWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include "app/note_browser.hpp"
#include "app/vault_tab.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::test {
namespace {

// The tests compare these questions word for word with what the window asks, so a change of
// wording there has to be made here too.
const char* const kDeleteLocalQuestion = "Delete project vault on THIS device? Backup will be created.";
const char* const kDeleteAllQuestion = "Delete project vault across ALL devices? Backup will be created.";
const char* const kResetQuestion = "Factory reset TOVU on THIS device? This removes local shared db + global vault.";

class VaultTabTest : public WorkspaceAppTest {
protected:
    app::VaultTab* tab() const { return app->findChild<app::VaultTab*>(); }
    // Presses a button whose work reads the vault on a worker, and waits for the read's end.
    void click_and_wait(const char* name) {
        // Pressing Stop goes through here as well: the wait then lasts until the stopped read has
        // really ended, not just until the button was pressed.
        click(name);
        EXPECT_TRUE(QTest::qWaitFor([this] { return !tab()->reading(); }, 60000)) << name << " did not end";
    }
};

// The buttons that must be disabled while a read runs and enabled again after it.
const char* const kReadButtons[] = {"graph_button", "timeline_button", "cleanup_hot_button", "save_json_button"};

// Cuts the backup's path out of a message, for example what follows the 14 characters of "Done.
// Backup: ". A failed EXPECT does not leave the function, so the min() keeps substr from throwing
// when the text is shorter than the prefix.
fs::path backup_in(const std::string& box_text, const std::string& prefix) {
    EXPECT_TRUE(box_text.starts_with(prefix)) << box_text;
    return fs::path(box_text.substr(std::min(prefix.size(), box_text.size())));
}

// The rows of the graph table, each "note out backlinks unresolved", in the order shown.
std::vector<std::string> table_rows(QTableWidget* table) {
    std::vector<std::string> rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        std::string row;
        // Cells are joined by single spaces, with none before the first, which gives rows like
        // "wiki/alpha.md 3 2 1".
        for (int c = 0; c < table->columnCount(); ++c) row += (c ? " " : "") + table->item(r, c)->text().toStdString();
        rows.push_back(row);
    }
    return rows;
}

// The Knowledge Graph is a table of the notes with their links, sortable by any column; the
// timeline a list by day. Each still saves the document the vault's operation writes.
TEST_F(VaultTabTest, TheGraphIsATableAndTheTimelineAListByDayBothSavedAsJson) {
    const fs::path vault = env.config.config() / "vault" / "global";
    // The links are chosen for their counts. Alpha links to three names, one of them without a
    // note, and is linked from beta and gamma: 3 out, 2 backlinks, 1 unresolved. Gamma names alpha
    // twice, once with a heading, and that must count as one link.
    write_file(vault / "wiki" / "alpha.md", "See [[beta]] and [[gamma]] and [[nowhere]].\n");
    write_file(vault / "wiki" / "beta.md", "[[alpha]]\n");
    write_file(vault / "wiki" / "gamma.md", "[[alpha]] [[alpha#again]]\n");
    click_and_wait("graph_button");
    auto* table = widget<QTableWidget>("graph_table");
    EXPECT_EQ(widget<QStackedWidget>("vault_shown")->currentWidget(), table);
    const auto rows = table_rows(table);
    EXPECT_EQ(rows[0], "wiki/alpha.md 3 2 1");  // most backlinks first
    // Searched for rather than expected at a fixed row, because only the place of the first row is
    // settled by the number of backlinks.
    EXPECT_NE(std::find(rows.begin(), rows.end(), "wiki/gamma.md 1 1 0"), rows.end());
    table->sortByColumn(1, Qt::DescendingOrder);
    EXPECT_EQ(table_rows(table)[0], "wiki/alpha.md 3 2 1");
    table->sortByColumn(0, Qt::AscendingOrder);
    std::vector<std::string> names;
    for (int r = 0; r < table->rowCount(); ++r) names.push_back(table->item(r, 0)->text().toStdString());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    const fs::path saved = env.config.root() / "graph.json";
    // The picker's answer has to be queued before the click, since the save asks for its path
    // during it.
    prompts.pickers.push_back(path_text(saved));
    click_and_wait("save_json_button");
    EXPECT_EQ(prompts.save_suffixes, std::vector<std::string>{".json"});
    // The saved file must equal, byte for byte, what the vault's own operation gives for the same
    // folder.
    EXPECT_EQ(read_file(saved), to_file_json(app->sdk.vault->wiki_graph(vault)));
    EXPECT_EQ(prompts.asked.back(), (PromptRecord{"information", "Vault", "Saved: " + path_text(saved)}));

    click_and_wait("timeline_button");
    auto* days = widget<QTreeWidget>("timeline_list");
    EXPECT_EQ(widget<QStackedWidget>("vault_shown")->currentWidget(), days);
    const Json timeline = app->sdk.vault->timeline_events(vault);
    ASSERT_GE(days->topLevelItemCount(), 1);
    // The first ten characters of an ISO time are its date, which is the text of the day's row.
    // The events come in the order of the list, so the first event belongs to the first day.
    EXPECT_EQ(days->topLevelItem(0)->text(0).toStdString(), timeline[0]["mtime_iso"].get<std::string>().substr(0, 10));
    EXPECT_EQ(days->topLevelItem(0)->child(0)->text(0).toStdString(), timeline[0]["path"]);
    int listed = 0;
    for (int d = 0; d < days->topLevelItemCount(); ++d) listed += days->topLevelItem(d)->childCount();
    // The children of all the days add up to the number of events, so none is dropped or listed
    // twice in place of another day's.
    EXPECT_EQ(listed, static_cast<int>(timeline.size()));
    prompts.pickers.push_back(path_text(saved));
    // The same button now saves the timeline, because that is what is shown, and it writes over
    // the graph saved to this path before.
    click_and_wait("save_json_button");
    EXPECT_TRUE(Json::parse(read_file(saved)).is_array());

    // A row opens its note in the browser.
    emit days->itemActivated(days->topLevelItem(0)->child(0), 0);
    EXPECT_EQ(widget<QStackedWidget>("vault_shown")->currentWidget(), static_cast<QWidget*>(tab()->browser()));
    EXPECT_TRUE(QTest::qWaitFor([this] { return !tab()->browser()->open_path().empty(); }, 60000));
    EXPECT_EQ(tab()->browser()->open_path(), timeline[0]["path"]);
    // Two saves with two records each, the file picker and the "Saved" message. Opening the note
    // added none.
    EXPECT_TRUE(prompts.asked.size() == 4);
}

// A read of a large vault runs beside the window: the buttons that would clash with it wait,
// saying why; Stop ends it and leaves what was shown, a stopped save leaves the file as it was, and
// a failed one is reported; a window closed mid-read ends cleanly.
TEST_F(VaultTabTest, AReadRunsBesideTheWindowAndStopLeavesWhatWasThere) {
    // So many notes keep the read going long enough to be stopped while it runs.
    write_linked_notes(env.config.config() / "vault" / "global" / "wiki", 2000);
    click_and_wait("timeline_button");
    // The number of days and the size text are kept to compare with after the stop.
    const int days = widget<QTreeWidget>("timeline_list")->topLevelItemCount();
    const std::string timeline_size = text_of("vault_dump_size");
    ASSERT_GT(days, 0);

    // A plain click, without the wait, so that the state during the read can be looked at.
    click("graph_button");
    // The event loop has not run since the click, so the window was never held by the read.
    ASSERT_TRUE(tab()->reading());
    EXPECT_TRUE(text_of("vault_dump_size").starts_with("Reading the vault")) << text_of("vault_dump_size");
    for (const char* name : kReadButtons) {
        EXPECT_FALSE(widget<QPushButton>(name)->isEnabled()) << name;
        EXPECT_EQ(widget<QPushButton>(name)->toolTip().toStdString(),
                  "Not available while the vault is read: press Stop first.");
    }
    EXPECT_FALSE(widget<QPushButton>("vault_stop_button")->isHidden());
    click_and_wait("vault_stop_button");
    // The stopped graph read must not have switched the page: the timeline is still shown, with
    // the same days and the same size text.
    EXPECT_EQ(widget<QStackedWidget>("vault_shown")->currentWidget(), widget<QTreeWidget>("timeline_list"));
    EXPECT_EQ(widget<QTreeWidget>("timeline_list")->topLevelItemCount(), days);
    EXPECT_EQ(text_of("vault_dump_size"), timeline_size);
    for (const char* name : kReadButtons) {
        EXPECT_TRUE(widget<QPushButton>(name)->isEnabled()) << name;
        EXPECT_TRUE(widget<QPushButton>(name)->toolTip().isEmpty()) << name;
    }
    EXPECT_TRUE(widget<QPushButton>("vault_stop_button")->isHidden());

    const fs::path folder = env.config.root() / "saves";
    // The folder holds this one file, so the count of entries after the stop shows whether a
    // partly written file was left beside it.
    write_file(folder / "kept.json", "earlier");
    prompts.pickers.push_back(path_text(folder / "kept.json"));
    click("save_json_button");
    ASSERT_TRUE(tab()->reading());
    click_and_wait("vault_stop_button");
    EXPECT_EQ(read_file(folder / "kept.json"), "earlier");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // no temporary left
    EXPECT_EQ(prompts.asked.back().kind, "save");  // nothing reported saved

    // A save that cannot be written says so once the worker has failed, and the page goes on.
    prompts.pickers.push_back(path_text(folder / "kept.json" / "inside.json"));
    // kept.json is a file and not a folder, so nothing can be created under it and the write has
    // to fail.
    click_and_wait("save_json_button");
    ASSERT_EQ(prompts.asked.back().kind, "error");
    EXPECT_NE(prompts.asked.back().text.find("inside.json"), std::string::npos) << prompts.asked.back().text;
    EXPECT_TRUE(widget<QPushButton>("graph_button")->isEnabled());

    // The window closed in the middle of a read: its end stops and waits for the worker.
    click("graph_button");
    ASSERT_TRUE(tab()->reading());
    // Destroys the window while its worker is still reading.
    app.reset();
    QCoreApplication::processEvents();  // whatever the worker posted finds no page
}

TEST_F(VaultTabTest, HotCacheResetAsksNothing) {
    fs::path hot = env.config.config() / "vault" / "global" / "wiki" / "hot.md";
    write_file(hot, "stale summary");
    // A plain click is enough here: the message and the new file are checked as soon as it
    // returns.
    click("cleanup_hot_button");
    EXPECT_EQ(prompts.asked, (std::vector<PromptRecord>{{"information", "Vault", "Hot cache reset."}}));
    EXPECT_EQ(read_file(hot).find("stale summary"), std::string::npos);
}

// One way to delete a project's vault: the button, the question it asks, and the scope that the
// backup's manifest.json must record for it.
struct DeleteCase {
    const char* button;
    const char* question;
    const char* scope;
};
const DeleteCase kDeletes[] = {
    {"delete_local_button", kDeleteLocalQuestion, "project_local_delete"},
    {"delete_all_button", kDeleteAllQuestion, "project_all_devices_delete"},
};

TEST_F(VaultTabTest, DeletionsWithoutAProjectWarnBeforeAnyQuestion) {
    for (const auto& c : kDeletes) {
        // Cleared in each round, so that the comparison sees the records of this button alone.
        prompts.asked.clear();
        click(c.button);
        EXPECT_EQ(prompts.asked, (std::vector<PromptRecord>{{"warning", "Vault", "Select a project first."}}))
            << c.button;
    }
}

TEST_F(VaultTabTest, DeletionsAskAndBackUpOnYesOnly) {
    for (const auto& c : kDeletes) {
        // Each button gets a project of its own, because the round before has deleted its
        // project's vault. Adding a project also makes it the current one, which is what the
        // buttons act on.
        fs::path project = add_project(std::string("proj-") + c.button);
        fs::path vault = project / ".tovu" / "vault";
        ASSERT_TRUE(fs::is_directory(vault));

        prompts.asked.clear();
        prompts.answers = {false};
        click(c.button);
        EXPECT_EQ(prompts.asked, (std::vector<PromptRecord>{{"question", "Confirm", c.question}}));
        // The folder is passed as detail text beside the question, so the question itself stays
        // the same for all projects.
        EXPECT_EQ(prompts.question_details.back(), "Project folder: " + project.string());
        EXPECT_TRUE(fs::is_directory(vault)) << c.button;

        prompts.asked.clear();
        prompts.answers = {true};
        click(c.button);
        // The question comes first and the result second. This has to stop the test when it fails,
        // since asked[1] is read next.
        ASSERT_EQ(prompts.asked.size(), 2u) << c.button;
        EXPECT_EQ(prompts.asked[1].kind, "information");
        EXPECT_EQ(prompts.asked[1].title, "Vault");
        fs::path backup = backup_in(prompts.asked[1].text, "Done. Backup: ");
        EXPECT_FALSE(fs::exists(vault)) << c.button;
        Json manifest = Json::parse(read_file(backup / "manifest.json"));
        EXPECT_EQ(manifest["scope"], c.scope);
        // The vault has gone from the project but its copy is in the backup, and the project
        // itself stays selected.
        EXPECT_TRUE(fs::is_directory(backup / "vault_project"));
        EXPECT_EQ(app->current_project(), project.string());
    }
}

TEST_F(VaultTabTest, FactoryResetAnsweredNoKeepsEverything) {
    prompts.answers = {false};
    click("factory_reset_button");
    EXPECT_EQ(prompts.asked, (std::vector<PromptRecord>{{"question", "Confirm", kResetQuestion}}));
    EXPECT_TRUE(fs::exists(env.config.config() / "data" / "tovu_shared.db"));
}

TEST(QtPromptsTest, ReturnOrEscOnADestructiveQuestionAnswersNo) {
    auto prompts = app::make_qt_prompts();
    for (auto key : {Qt::Key_Return, Qt::Key_Escape}) {
        std::string informative;
        // ask_yes_no does not return until the box is closed, so the key press is set up
        // beforehand; the timer fires inside the box's own event loop.
        QTimer::singleShot(50, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            informative = box->informativeText().toStdString();
            QTest::keyClick(box, key);
        });
        // Return presses the default button, so a false answer shows that No is the default. Esc
        // must give the same.
        EXPECT_FALSE(prompts->ask_yes_no(nullptr, "Confirm", kDeleteLocalQuestion, "Project folder: /p")) << key;
        EXPECT_EQ(informative, "Project folder: /p");
    }
}

// Stop while the backup is taken: nothing is removed and no backup is left; the window works on.
TEST_F(VaultTabTest, FactoryResetStoppedDuringItsBackupRemovesNothing) {
    fs::path wiki = env.config.config() / "vault" / "global" / "wiki";
    // 3000 files of 2000 characters, about 6 MB, make the backup last long enough for Stop to
    // reach it.
    for (int i = 0; i < 3000; ++i) write_file(wiki / "many" / ("n" + std::to_string(i) + ".md"), std::string(2000, 'x'));
    send("kept");
    const std::string conversation = app->current_conversation();
    std::vector<std::string> backups_before;
    for (const auto& entry : fs::directory_iterator(env.config.config() / "backup")) backups_before.push_back(entry.path().string());
    prompts.asked.clear();
    prompts.answers = {true};
    // The button is visible to the window only when its page of the notebook is the current one.
    widget<QTabWidget>("notebook")->setCurrentIndex(1);
    click("factory_reset_button");
    ASSERT_TRUE(widget<QPushButton>("vault_stop_button")->isVisibleTo(app.get()));
    click("vault_stop_button");
    ASSERT_TRUE(QTest::qWaitFor([this] { return !app->vault_tab().resetting(); }, 20000));
    // Lets events still queued arrive, so that a late completion message would show up in the
    // count below.
    QCoreApplication::processEvents();
    EXPECT_EQ(prompts.asked.size(), 1u);  // the question only: no "Reset complete"
    EXPECT_TRUE(fs::exists(wiki / "many" / "n2999.md"));
    EXPECT_EQ(app->current_conversation(), conversation);
    // The message sent and its answer, both still in the store.
    EXPECT_EQ(app->sdk.conversations->get_messages(conversation).size(), 2u);
    std::vector<std::string> backups_after;
    for (const auto& entry : fs::directory_iterator(env.config.config() / "backup")) backups_after.push_back(entry.path().string());
    EXPECT_EQ(backups_after, backups_before);
    EXPECT_TRUE(widget<QWidget>("new_conversation_button")->isEnabled());
}

TEST_F(VaultTabTest, FactoryResetBacksUpStartsAfreshAndTheWindowKeepsWorking) {
    fs::path project = add_project("proj");
    send("before the reset");
    std::string old_conversation = app->current_conversation();
    fs::path db = env.config.config() / "data" / "tovu_shared.db";

    prompts.asked.clear();
    prompts.answers = {true};
    click("factory_reset_button");
    // On its worker: the window stays live, with what would touch the database disabled meanwhile.
    EXPECT_TRUE(app->vault_tab().resetting());
    EXPECT_FALSE(widget<QWidget>("new_conversation_button")->isEnabled());
    EXPECT_FALSE(widget<QWidget>("chat_page")->isEnabled());
    // The second record is the completion message, so the window has finished with the reset once
    // it is there.
    ASSERT_TRUE(QTest::qWaitFor([this] { return prompts.asked.size() == 2u; }, 20000));
    EXPECT_TRUE(widget<QWidget>("new_conversation_button")->isEnabled());
    EXPECT_TRUE(widget<QWidget>("chat_page")->isEnabled());
    // The details of the question name the database file and the project folder.
    EXPECT_NE(prompts.question_details.back().find(path_text(db)), std::string::npos) << prompts.question_details.back();
    EXPECT_NE(prompts.question_details.back().find(project.string()), std::string::npos);
    // Nothing of the old database stays on screen or current.
    EXPECT_EQ(text_of("chat"), "");
    EXPECT_EQ(text_of("meta_label"), "");
    EXPECT_EQ(app->current_project(), "");
    EXPECT_EQ(app->windowTitle().toStdString(), "TOVU Workspace v5.2");
    fs::path backup = backup_in(prompts.asked[1].text, "Reset complete. Backup: ");
    EXPECT_TRUE(fs::is_regular_file(backup / "tovu_shared.db"));
    EXPECT_TRUE(fs::is_directory(backup / "vault_global"));
    // The store and the global vault are set up again at once.
    EXPECT_TRUE(fs::is_regular_file(db));
    EXPECT_TRUE(app->sdk.store->missing_tables().empty());
    EXPECT_TRUE(fs::is_directory(env.config.config() / "vault" / "global" / "wiki"));
    EXPECT_TRUE(app->sdk.conversations->list_conversations().empty());

    prompts.asked.clear();
    // The reply must be queued before the message is sent, or the new conversation would get no
    // answer "after".
    env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply({{"final_answer", "after"}}));
    send("after the reset");
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_TRUE(text_of("chat").ends_with("You: after the reset\nTOVU: after\n\n"));
    // The message goes to a new conversation, not to the one from before the reset, and it is the
    // only one in the fresh store.
    EXPECT_NE(app->current_conversation(), old_conversation);
    EXPECT_EQ(app->sdk.conversations->list_conversations().size(), 1u);
    EXPECT_EQ(app->sdk.conversations->get_messages(app->current_conversation()).size(), 2u);
}

}  // namespace
}  // namespace tovu::test
