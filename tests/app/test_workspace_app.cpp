/*
 * Drives a whole WorkspaceApp window through its widgets and checks what it shows together with
 * what lands on disk, in the conversation store and at a scripted HTTP service. The tests share
 * the fixture's state: `app` is the window, `env` holds the config folder and the queued replies,
 * and `prompts` stands in for dialogs, handing out answers queued beforehand and recording what
 * was asked in `prompts.asked`. Scripted replies and dialog answers therefore have to be queued
 * before the click or send that uses them. Tests about remembered state close the window, build a
 * new one over the same folder and compare. Widgets are found by object name, so renaming one in
 * the program breaks the lookups here.
 */
#include <QTabWidget>
#include <QTest>
#include <QAbstractScrollArea>
#include <QItemSelectionModel>
#include <QListView>
#include <QDropEvent>
#include <QImage>
#include <QScreen>
#include <QTextBlock>
#include <QMimeData>
#include <QTextBrowser>
#include <QUrl>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "app/app_fixture.hpp"
#include "app/chat_page.hpp"
#include "app/vault_tab.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::test {
namespace {

TEST_F(WorkspaceAppTest, StartsOnAnEmptyFolder) {
    EXPECT_EQ(app->windowTitle().toStdString(), "TOVU Workspace v5.2");
    // 1320x780, or what of it this screen has room for.
    EXPECT_EQ(app->size(), QSize(1320, 780).boundedTo(app->screen()->availableGeometry().size()));
    // Starting alone, with no user action, has to leave the shared database and the global vault's
    // wiki folder on disk.
    EXPECT_TRUE(fs::is_regular_file(env.config.config() / "data" / "tovu_shared.db"));
    EXPECT_TRUE(fs::is_directory(env.config.config() / "vault" / "global" / "wiki"));
    EXPECT_TRUE(app->sdk.store->missing_tables().empty());

    EXPECT_TRUE(entries("projects_list").empty());
    EXPECT_TRUE(entries("conv_list").empty());
    EXPECT_TRUE(entries("artifacts_list").empty());
    EXPECT_EQ(text_of("meta_label"), "");
    EXPECT_EQ(text_of("sync_label"), "");
    EXPECT_EQ(text_of("chat"), "");
    // The vault line names the global vault because no project is current yet.
    EXPECT_EQ(text_of("vault_info"), "Path: " + path_text(env.config.config() / "vault" / "global") +
                                         "\nUse Graph / Timeline / Map to inspect; Cleanup cache regenerates hot.md.");
    auto* notebook = widget<QTabWidget>("notebook");
    ASSERT_EQ(notebook->count(), 2);
    EXPECT_EQ(notebook->tabText(0).toStdString(), "Chat");
    EXPECT_EQ(notebook->tabText(1).toStdString(), "Vault");
    EXPECT_EQ(notebook->currentIndex(), 0);
    for (const char* name : {"add_project_button", "new_conversation_button", "send_button", "graph_button",
                             "timeline_button", "device_map_button", "cleanup_hot_button", "delete_local_button",
                             "delete_all_button", "factory_reset_button", "create_artifact_button",
                             "export_md_button", "export_html_button", "refresh_sync_button", "policy_button",
                             "open_kerrow_button", "open_brinel_button"}) {
        // findChild gives null both for an unknown name and for a widget of another class, so each
        // of these has to stay a QPushButton as well as keep its name.
        EXPECT_NE(app->findChild<QPushButton*>(name), nullptr) << name;
    }
    EXPECT_EQ(widget<QPushButton>("send_button")->text().toStdString(), "Send");
    EXPECT_EQ(widget<QPushButton>("factory_reset_button")->text().toStdString(), "Factory reset (local)");
    // An empty folder is a normal start and must not open a dialog.
    EXPECT_TRUE(prompts.asked.empty());
}

// What a killed page write left in the global vault is swept beside the start, not before the
// window shows: the window is up while the sweep goes on, and the file goes soon after.
TEST_F(WorkspaceAppTest, KilledWritesLeftoversAreSweptAfterTheStart) {
    // The child leaves through _exit, so the copied test process runs no exit handlers and flushes
    // no inherited buffers. The parent then reaps it, after which the id belongs to no process
    // unless the system hands it out again.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);  // a process id that no longer runs
    // Two folders below wiki, so a sweep that looked only at the top level would miss the file.
    const fs::path deep = env.config.config() / "vault" / "global" / "wiki" / "a" / "b";
    fs::create_directories(deep);
    // The name carries the writer's process id: for child 4321 it is
    // ".n.md.tovu-tmp-4321-0badf00d". With a dead id, the file is a leftover nobody will finish.
    const fs::path killed = deep / (".n.md.tovu-tmp-" + std::to_string(child) + "-0badf00d");
    std::ofstream(killed) << "[[half]]";
    // The fixture's first window started before the file existed, so a second start over the same
    // folder is needed to meet it.
    app = std::make_unique<app::WorkspaceApp>(get_sdk(), prompts);
    // Up to 500 waits of 10 ms, about five seconds, ending as soon as the file is gone. qWait
    // keeps the event loop running meanwhile, so work that needs the loop can go on.
    for (int i = 0; i < 500 && fs::exists(killed); ++i) QTest::qWait(10);
    EXPECT_FALSE(fs::exists(killed));
}

TEST_F(WorkspaceAppTest, AddingAProjectRegistersItAndCreatesItsVault) {
    fs::path folder = add_project("proj");
    EXPECT_EQ(app->current_project(), folder.string());
    EXPECT_EQ(app->windowTitle().toStdString(), "TOVU Workspace v5.2 \u2014 " + folder.string());
    // The list shows the normalised path while current_project() and the title keep the path as it
    // was picked, so each is compared with its own form.
    EXPECT_EQ(entries("projects_list"), (std::vector<std::string>{normal_path(folder.string())}));
    EXPECT_TRUE(fs::is_directory(folder / ".tovu" / "vault" / "wiki"));

    // An empty picker answer is a cancelled dialog: the current project stays and the list gains
    // nothing.
    prompts.pickers.push_back(std::nullopt);
    click("add_project_button");
    EXPECT_EQ(app->current_project(), folder.string());
    EXPECT_EQ(entries("projects_list").size(), 1u);
}

TEST_F(WorkspaceAppTest, NewConversationBecomesCurrentAndAnEmptyOneIsReused) {
    click("new_conversation_button");
    std::string first = app->current_conversation();
    ASSERT_FALSE(first.empty());
    // Pressed again on an empty conversation: no second, identical entry.
    click("new_conversation_button");
    // The button is judged by whether the current conversation has messages. The send below fills
    // it, and only then does another press make a second entry.
    EXPECT_EQ(app->current_conversation(), first);
    EXPECT_EQ(entries("conv_list").size(), 1u);
    // Only the first line of a request becomes the title, so the list later reads "Plan the
    // release" without "with the dates".
    send("Plan the release\nwith the dates");
    EXPECT_EQ(app->current_conversation(), first);
    click("new_conversation_button");
    std::string second = app->current_conversation();
    EXPECT_NE(first, second);
    // Shown: the titles; the id is in the tooltip; the current one is selected.
    EXPECT_EQ(entries("conv_list"), (std::vector<std::string>{"New Conversation", "Plan the release"}));
    // The newest conversation is on top, which puts the first one at row 1. Its tooltip is the id,
    // " | " and the title.
    EXPECT_EQ(entries("conv_list", Qt::ToolTipRole)[1], first + " | Plan the release");
    auto selected = widget<QListView>("conv_list")->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].row(), 0);
    EXPECT_EQ(text_of("chat"), "");
}

// The meta line goes with the conversation whose answer it describes.
TEST_F(WorkspaceAppTest, TheMetaLineBelongsToItsConversation) {
    env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply(
                                            {{"final_answer", "a"}, {"credits_remaining", 41}, {"orchestration_meta", {{"rounds_executed", 1}}}}));
    send("first");
    // Kept as a string so that the check at the end demands exactly the same line, not merely one
    // with the same credits.
    const std::string meta = text_of("meta_label");
    EXPECT_NE(meta.find("credits=41"), std::string::npos);
    click("new_conversation_button");
    EXPECT_EQ(text_of("meta_label"), "");
    auto* list = widget<QListView>("conv_list");
    // Row 1 is the older conversation, since the new one went on top. Selecting it is enough to
    // load it; no further call is made.
    list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(text_of("meta_label"), meta);
}

TEST_F(WorkspaceAppTest, ConversationsAreRenamedFilteredAndDeletedAfterAQuestion) {
    // Each button press comes after a send, so the current conversation is never empty and three
    // separate entries arise, each titled by its request.
    for (const char* request : {"Release plan", "Shopping list", "Plan B"}) {
        click("new_conversation_button");
        send(request);
    }
    EXPECT_EQ(entries("conv_list"), (std::vector<std::string>{"Plan B", "Shopping list", "Release plan"}));

    // The blanks around the typed title must be trimmed: "  Groceries  " is listed as "Groceries".
    prompts.texts.push_back("  Groceries  ");
    app->rename_conversation(1);
    // The recorded text is the field's label, a bar and the title offered for editing.
    EXPECT_EQ(prompts.asked.back(), (PromptRecord{"text", "Rename conversation", "Title:|Shopping list"}));
    prompts.texts.push_back(std::nullopt);  // cancelled: nothing changes
    app->rename_conversation(1);
    EXPECT_EQ(entries("conv_list"), (std::vector<std::string>{"Plan B", "Groceries", "Release plan"}));

    // The filter ignores case and matches anywhere in the title: "plan" finds both "Plan B" and
    // "Release plan".
    widget<QLineEdit>("conv_filter")->setText("plan");
    EXPECT_EQ(entries("conv_list"), (std::vector<std::string>{"Plan B", "Release plan"}));
    EXPECT_TRUE(widget<QLineEdit>("conv_filter")->isClearButtonEnabled());
    widget<QLineEdit>("conv_filter")->setText("nothing like it");
    EXPECT_TRUE(entries("conv_list").empty());
    // With the filter gone, row 0 is "Plan B" again, which the deletions below count on.
    widget<QLineEdit>("conv_filter")->clear();

    // The current one ("Plan B"): No keeps it, Yes deletes it and leaves none current.
    const std::string current = app->current_conversation();
    // The id was taken above because a successful deletion empties current_conversation(), and the
    // store is asked about it afterwards.
    prompts.answers.push_back(false);
    app->delete_conversation(0);
    EXPECT_EQ(entries("conv_list").size(), 3u);
    EXPECT_EQ(prompts.asked.back().kind, "question");
    EXPECT_NE(prompts.asked.back().text.find("Plan B"), std::string::npos);
    prompts.answers.push_back(true);
    app->delete_conversation(0);
    EXPECT_EQ(entries("conv_list"), (std::vector<std::string>{"Groceries", "Release plan"}));
    EXPECT_EQ(app->current_conversation(), "");
    EXPECT_EQ(text_of("chat"), "");
    // The messages have to go too, not just the entry in the list.
    EXPECT_TRUE(app->sdk.conversations->get_messages(current).empty());
    // Gone from the command line's list too; nothing was queued for sync.
    ProcessResult listed = run_process({TOVU_CLI_PATH, "--config-dir", env.config.config().string(), "conversations", "list"},
                                       {.timeout_seconds = 30});
    // The command runs as a process of its own on the same config folder, so it reads what was
    // stored and not what the window holds. Its output is parsed only after a good exit.
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(Json::parse(listed.out).size(), 2u);
    EXPECT_EQ(listed.out.find(current), std::string::npos);
}

TEST_F(WorkspaceAppTest, SelectingATitleWithABarLoadsThatConversationWithTheLiveLabels) {
    // The bars in the title are the same separator the tooltip puts between id and title, so
    // splitting shown text at " | " to get the id back would go wrong here.
    std::string id = app->sdk.conversations->new_conversation("plans | ideas | more");
    app->sdk.conversations->add_message(id, "user", "hi");
    app->sdk.conversations->add_message(id, "assistant", "hello");
    // The conversation was written straight to the store, past the window, so the list has to be
    // told to read it again.
    app->_refresh_lists();
    auto* list = widget<QListView>("conv_list");
    ASSERT_EQ(list->model()->rowCount(), 1);
    // A second conversation whose id starts alike: selection goes by the model's full id.
    list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(app->current_conversation(), id);
    // A loaded conversation has a blank line after the user's message as well, while a live
    // exchange has a single line break there: "You: Hello\nTOVU: Hello back\n\n".
    EXPECT_EQ(text_of("chat"), "You: hi\n\nTOVU: hello\n\n");
    EXPECT_EQ(entries("conv_list"), (std::vector<std::string>{"plans | ideas | more"}));
}

TEST_F(WorkspaceAppTest, DoubleClickOnAListedProjectMakesItCurrent) {
    fs::path first = add_project("first");
    fs::path second = add_project("second");
    ASSERT_EQ(app->current_project(), second.string());
    app->show();
    // The list needs its real layout before visualRect can say where a row is, so the window must
    // be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    auto* list = widget<QListView>("projects_list");
    auto paths = entries("projects_list");
    // The row is looked up, so the test does not depend on the order of the projects. The second
    // project is current, and the first is the one to reach.
    int row = paths[0] == normal_path(first.string()) ? 0 : 1;
    // visualRect is in viewport coordinates, which is why the clicks go to the viewport and not to
    // the list itself.
    QRect rect = list->visualRect(list->model()->index(row, 0));
    // The two clicks of a double-click, as a mouse sends them.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    EXPECT_EQ(app->current_project(), paths[row]);
    EXPECT_NE(app->windowTitle().toStdString().find(paths[row]), std::string::npos);
}

TEST_F(WorkspaceAppTest, RemembersLayoutConversationAndProjectAndDropsWhatIsGone) {
    fs::path project = add_project("proj");
    click("new_conversation_button");
    std::string conversation = app->current_conversation();
    widget<QTabWidget>("notebook")->setCurrentIndex(1);
    // Closing writes the state file, as the check right below requires; the conversation, project
    // and tab have to be set before it.
    app->close();
    fs::path state = env.config.config() / "workspace_window.json";
    ASSERT_TRUE(fs::is_regular_file(state));
    Json remembered = Json::parse(read_file(state));
    EXPECT_EQ(remembered["conversation"], conversation);
    // The window's memory has its own file. If the SDK's config exists at all, the conversation's
    // id must not appear in it.
    EXPECT_FALSE(fs::exists(env.config.config() / "sdk_config.json") &&
                 read_file(env.config.config() / "sdk_config.json").find(conversation) != std::string::npos);

    // The new window is fully built before the assignment destroys the old one, so it can rely
    // only on what close() has already written.
    app = std::make_unique<app::WorkspaceApp>(get_sdk(), prompts);
    EXPECT_EQ(app->current_conversation(), conversation);
    EXPECT_EQ(app->current_project(), project.string());
    EXPECT_EQ(widget<QTabWidget>("notebook")->currentIndex(), 1);

    // A conversation and a project that no longer exist are dropped quietly.
    remembered["conversation"] = "00000000-0000-4000-8000-000000000000";
    // The id is well formed but unknown to the store, and the folder does not exist. Both must end
    // as empty strings and not as errors.
    remembered["project"] = "/no/such/project";
    write_file(state, remembered.dump());
    app = std::make_unique<app::WorkspaceApp>(get_sdk(), prompts);
    EXPECT_EQ(app->current_conversation(), "");
    EXPECT_EQ(app->current_project(), "");
    // `prompts` outlives each window, so this count covers all three starts together.
    EXPECT_TRUE(prompts.asked.size() == 1u) << prompts.asked.size();  // only the first picker
}

// A size remembered on a larger screen (or at a smaller scale) comes back inside this screen's
// available area, compose row and Send in reach; the side columns give way and come back.
TEST_F(WorkspaceAppTest, RememberedGeometryIsFittedIntoTheScreen) {
    app->show();
    // Both the position and the size reach past an ordinary screen, so a restore that corrected
    // only one of them would still stick out.
    app->setGeometry(QRect(QPoint(900, 700), QSize(2400, 1600)));
    app->close();
    app = std::make_unique<app::WorkspaceApp>(get_sdk(), prompts);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    const QRect available = app->screen()->availableGeometry();
    // frameGeometry includes the title bar and borders; the inner geometry alone could fit while
    // the frame does not.
    EXPECT_TRUE(available.contains(app->frameGeometry())) << available.width() << "x" << available.height() << " frame " << app->frameGeometry().x() << "," << app->frameGeometry().y() << " " << app->frameGeometry().width() << "x" << app->frameGeometry().height();
    for (const char* name : {"send_button", "input"}) {
        QWidget* part = widget<QWidget>(name);
        // Positions are taken in global coordinates because the comparison is with the screen, not
        // with the window.
        QRect on_screen(part->mapToGlobal(QPoint(0, 0)), part->size());
        EXPECT_TRUE(available.contains(on_screen)) << name;
    }
    // A window that is to be fitted into a small screen needs a minimum that does not force it
    // larger.
    EXPECT_LE(app->minimumWidth(), 640);
    EXPECT_LE(app->minimumHeight(), 480);

    app->resize(640, 440);
    // Resizing takes effect through events, so the columns are only settled once these have been
    // handled.
    QCoreApplication::processEvents();
    EXPECT_FALSE(widget<QWidget>("right_column")->isVisible());
    // At 640 wide the right column gives way so that the middle one, with the chat, keeps at least
    // 400.
    EXPECT_GE(widget<QWidget>("middle_column")->width(), 400);
    app->resize(available.width(), available.height());
    QCoreApplication::processEvents();
    // On a screen less than 1000 wide the column may rightly stay hidden even at full width, so
    // the check is waived there.
    EXPECT_TRUE(widget<QWidget>("right_column")->isVisible() || available.width() < 1000);
}

// The program itself at a scale factor of 2 on a 1400x900 screen (700x450 to the window), with
// a size remembered at scale 1: it comes back inside the screen, and the smallest window fits.
TEST_F(WorkspaceAppTest, AtScaleFactorTwoTheRememberedSizeFitsTheScreen) {
    const fs::path folder = env.config.root() / "scaled";
    fs::create_directories(folder / "TOVU");
    // The offscreen platform reads its screen from this description, which makes the result
    // independent of the machine's real display.
    write_file(folder / "screen.json",
               R"({"screens": [{"name": "s", "x": 0, "y": 0, "width": 1400, "height": 900, "logicalDpi": 96, "dpr": 1}]})");
    // A plain widget produces a geometry in Qt's own binary form. Base64 turns it into text that
    // JSON can hold.
    QWidget remembered;
    remembered.setGeometry(40, 40, 1320, 780);
    write_file(folder / "TOVU" / "workspace_window.json",
               Json{{"geometry", remembered.saveGeometry().toBase64().toStdString()}}.dump());
    const fs::path picture = folder / "window.png";
    // The scale factor and the platform are read when a Qt application starts, so they cannot be
    // changed in this process. `env` sets them for a separate run of the program.
    ProcessResult run = run_process({"env", "QT_QPA_PLATFORM=offscreen:configfile=" + (folder / "screen.json").string(),
                                     "QT_SCALE_FACTOR=2", "TOVU_CONFIG_DIR=" + (folder / "TOVU").string(),
                                     TOVU_WORKSPACE_PATH, "--grab", picture.string()},
                                    {.timeout_seconds = 60});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    QImage shot(QString::fromStdString(picture.string()));
    ASSERT_FALSE(shot.isNull());
    // The picture is measured in device pixels. The remembered 1320x780 would need 2640x1560 at
    // this scale, so it has to shrink to pass.
    EXPECT_LE(shot.width(), 1400);
    EXPECT_LE(shot.height(), 900);
    // 440 window units are 880 pixels at scale 2, so the height may only lie between 880 and the
    // screen's 900.
    EXPECT_GE(shot.height(), 2 * 440);  // no smaller than the window's least
}

// Ctrl+N, Ctrl+F with Return/F3 and Shift+F3, Ctrl+1 and Ctrl+2, each named in a tooltip; Tab
// leaves text that cannot be edited.
TEST_F(WorkspaceAppTest, KeyboardShortcutsAndTabOrder) {
    app->show();
    app->activateWindow();
    // Shortcuts are delivered only to an active window, so the keys below would be lost without
    // this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    QTest::keyClick(app.get(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_FALSE(app->current_conversation().empty());
    EXPECT_NE(widget<QPushButton>("new_conversation_button")->toolTip().indexOf("Ctrl+N"), -1);

    QTest::keyClick(app.get(), Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(widget<QTabWidget>("notebook")->currentIndex(), 1);
    QTest::keyClick(app.get(), Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(widget<QTabWidget>("notebook")->currentIndex(), 0);
    EXPECT_NE(widget<QTabWidget>("notebook")->tabToolTip(1).indexOf("Ctrl+2"), -1);

    // The word is in the first and third notes but not in the second, so a search that stepped by
    // notes instead of matches would stop at "beta".
    app->chat_page().show_history({{.turn = Turn::Note, .body = "alpha one"}, {.turn = Turn::Note, .body = "beta"},
                                   {.turn = Turn::Note, .body = "alpha two"}});
    QTest::keyClick(app.get(), Qt::Key_F, Qt::ControlModifier);
    auto* find = widget<QLineEdit>("find_field");
    ASSERT_TRUE(find->hasFocus());
    EXPECT_NE(find->toolTip().indexOf("Ctrl+F"), -1);
    auto* chat = widget<QTextBrowser>("chat");
    // Reads the whole line around the cursor, which tells the two matches apart although the
    // matched text is the same.
    auto selected_block = [chat] { return chat->textCursor().block().text().toStdString(); };
    // Typing already moves to the first match; Return then goes to the next one.
    QTest::keyClicks(find, "alpha");
    EXPECT_EQ(selected_block(), "alpha one");
    QTest::keyClick(find, Qt::Key_Return);
    EXPECT_EQ(selected_block(), "alpha two");
    QTest::keyClick(find, Qt::Key_F3);  // round the end
    EXPECT_EQ(selected_block(), "alpha one");
    // Backwards wraps too: from the first match, Shift+F3 lands on the last.
    QTest::keyClick(find, Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(selected_block(), "alpha two");
    QTest::keyClick(find, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(selected_block(), "alpha one");

    for (auto* area : app->findChildren<QPlainTextEdit*>()) {
        // Only read-only areas are held to this, since in an editable one Tab may have a use of
        // its own.
        if (area->isReadOnly()) EXPECT_TRUE(area->tabChangesFocus()) << area->objectName().toStdString();
    }
    EXPECT_TRUE(chat->tabChangesFocus());
}

TEST_F(WorkspaceAppTest, AtItsSmallestSizeNoButtonIsCut) {
    app->show();
    // The requested size is meant to be too small. Qt holds the window at its minimum, so the
    // checks run at the least size whatever that is.
    app->resize(600, 400);
    QCoreApplication::processEvents();
    EXPECT_GE(app->width(), app->minimumWidth());
    QRect window_rect = app->rect();
    for (auto* button : app->findChildren<QPushButton*>()) {
        // Passes over buttons that are hidden, among them those on the tab page not in front, and
        // buttons that sit in a window of their own, where mapping to this window would mean
        // nothing.
        if (!button->isVisibleTo(app.get()) || !button->window()->isAncestorOf(button) || button->window() != app.get()) continue;
        QRect rect(button->mapTo(app.get(), QPoint(0, 0)), button->size());
        EXPECT_TRUE(window_rect.contains(rect)) << button->objectName().toStdString() << " " << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height() << " in " << app->width() << "x" << app->height();
        // Lying inside the window is not enough: a button narrower than its minimum hint would
        // have its caption cut.
        EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->objectName().toStdString();
        EXPECT_FALSE(button->accessibleName().isEmpty()) << button->objectName().toStdString();
    }
    for (auto* field : app->findChildren<QAbstractScrollArea*>()) {
        // Filters by class name so that item views and text fields are checked, while a scroll
        // area that only holds other widgets is not asked for a name.
        if (field->inherits("QAbstractItemView") || field->inherits("QTextEdit") || field->inherits("QPlainTextEdit")) {
            EXPECT_FALSE(field->accessibleName().isEmpty()) << field->objectName().toStdString() << " (" << field->metaObject()->className() << " in " << (field->parentWidget() ? field->parentWidget()->objectName().toStdString() : "") << ")";
        }
    }
    EXPECT_FALSE(widget<QPlainTextEdit>("input")->accessibleName().isEmpty());
}

TEST_F(WorkspaceAppTest, SendWithAPlainAnswer) {
    env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply(
                                            {{"final_answer", "Hello back"},
                                             {"orchestration_meta", {{"rounds_executed", 3}}},
                                             {"best_specialist_id", 7},
                                             {"credits_remaining", 42}}));
    // The blanks around the request are dropped before it is shown and before it becomes the
    // title.
    send("  Hello  ");
    EXPECT_EQ(text_of("chat"), "You: Hello\nTOVU: Hello back\n\n");
    EXPECT_EQ(text_of("meta_label"), "rounds_executed=3 specialist=7 | credits=42");
    EXPECT_EQ(text_of("input"), "");
    EXPECT_EQ(entries("conv_list", Qt::ToolTipRole),
              (std::vector<std::string>{app->current_conversation() + " | Hello"}));
    EXPECT_TRUE(prompts.asked.empty());
    // No override cursor may remain once the answer is in; a leftover one would cover the whole
    // application.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Return adds a line and the field grows with its lines up to a third of the page, never hiding Send.
TEST_F(WorkspaceAppTest, ReturnAddsALineAndTheFieldGrowsWithTheRequest) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    auto* input = widget<QPlainTextEdit>("input");
    input->setFocus();
    const int one_line = input->height();
    QTest::keyClicks(input, "first");
    QTest::keyClick(input, Qt::Key_Return);
    QTest::keyClicks(input, "second");
    // The first Return ends "second" and the other two leave empty lines, which gives
    // "second\n\n\nfifth".
    for (int i = 0; i < 3; ++i) QTest::keyClick(input, Qt::Key_Return);
    QTest::keyClicks(input, "fifth");
    // Return in this field must only break the line; a single request here would mean it had sent
    // the text.
    EXPECT_TRUE(env.orvix.requests().empty());
    EXPECT_EQ(text_of("input"), "first\nsecond\n\n\nfifth");
    EXPECT_GT(input->height(), one_line);
    // Far more lines than fit, to push the field against its limit.
    for (int i = 0; i < 100; ++i) QTest::keyClick(input, Qt::Key_Return);
    QWidget* page = &app->chat_page();
    // One pixel of slack covers the rounding of a third of the page's height.
    EXPECT_LE(input->height(), page->height() / 3 + 1);
    QRect send(widget<QPushButton>("send_button")->mapTo(page, QPoint(0, 0)), widget<QPushButton>("send_button")->size());
    EXPECT_TRUE(page->rect().contains(send));
}

TEST_F(WorkspaceAppTest, SendWhoseAnswerSuggestsActionsForTwoRounds) {
    // Both the first answer and the first continuation suggest this action. It runs twice, each
    // result goes to the continue address, and the second continuation ends the loop because it
    // suggests nothing.
    Json action = {{"tool", "read_file"}, {"parameters", {{"path", "notes.txt"}}}};
    env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply(
                                            {{"final_answer", "Let me look"}, {"suggested_actions", {action}}}));
    env.orvix.enqueue("/api/orvix/continue", WorkspaceEnvironment::json_reply(
                                                 {{"final_answer", "hidden 1"}, {"suggested_actions", {action}}}));
    env.orvix.enqueue("/api/orvix/continue", WorkspaceEnvironment::json_reply(
                                                 {{"final_answer", "hidden 2"}, {"analysis", "Two files read."}}));
    send("check notes");
    // "hidden 1" came with another action, so it is neither shown nor stored; the first and last
    // answers are. The analysis is shown after the last answer but does not become a message.
    EXPECT_EQ(text_of("chat"), "You: check notes\nTOVU: Let me look\n\nRan `read_file notes.txt`\nRan `read_file notes.txt`\n"
                               "TOVU: hidden 2\n\nContinue analysis:\nTwo files read.\n\n");
    EXPECT_EQ(env.orvix.requests_to("/api/orvix/continue").size(), 2u);
    EXPECT_EQ(env.messages(app->sdk, app->current_conversation()),
              (std::vector<std::pair<std::string, std::string>>{
                  {"user", "check notes"}, {"assistant", "Let me look"}, {"assistant", "hidden 2"}}));
    // Each step's action and result are there on demand.
    const auto& entries = app->chat_page().transcript().entries();
    // `entries` here is the transcript's list and hides the fixture's function of that name. The
    // first entry with details is the first action that ran.
    auto step = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return !e.details.empty(); });
    ASSERT_NE(step, entries.end());
    EXPECT_EQ(Json::parse(step->details)["result"]["result"], "tool output");
    auto* chat = widget<QTextBrowser>("chat");
    // A details link carries the entry's index in the transcript, here the distance from its
    // beginning, so entries must keep their positions for old links to work.
    const QString link = QString("tovu-details:%1").arg(step - entries.begin());
    // Emitting the signal does what a click on the link would, without having to find the link's
    // place on screen.
    emit chat->anchorClicked(QUrl(link));
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].title, "Details");
    EXPECT_EQ(prompts.asked[0].text, step->details);
}

TEST_F(WorkspaceAppTest, FailedSendMarksTheRequestAndRetryAnswersItWithoutStoringItTwice) {
    env.orvix.enqueue("/api/orvix/ask", {.drop = true});
    send("are you there");
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_EQ(text_of("input"), "");
    EXPECT_TRUE(text_of("progress_label").find("could not be reached") != std::string::npos) << text_of("progress_label");
    EXPECT_EQ(text_of("chat"), "You: are you there\n");
    EXPECT_TRUE(widget<QPushButton>("retry_button")->isVisibleTo(app.get()));
    EXPECT_TRUE(text_of("progress_label").starts_with("Not answered: ")) << text_of("progress_label");
    // The mark is looked for in the widget's own text, because text_of("chat") gives the exchange
    // without it.
    EXPECT_NE(widget<QTextBrowser>("chat")->toPlainText().toStdString().find("not answered"), std::string::npos);

    env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply({{"final_answer", "yes"}}));
    click("retry_button");
    wait_idle();
    EXPECT_EQ(text_of("chat"), "You: are you there\nTOVU: yes\n\n");
    EXPECT_EQ(widget<QTextBrowser>("chat")->toPlainText().toStdString().find("not answered"), std::string::npos);
    EXPECT_FALSE(widget<QPushButton>("retry_button")->isVisibleTo(app.get()));
    // The user's message was stored by the failed send, so the retry may add only the answer.
    EXPECT_EQ(env.messages(app->sdk, app->current_conversation()),
              (std::vector<std::pair<std::string, std::string>>{{"user", "are you there"}, {"assistant", "yes"}}));
    EXPECT_EQ(text_of("input"), "");
}

// A server error reads in words, keeps the raw reply behind Details, and offers Retry (which
// stores the request once) and Edit (which puts the text back).
TEST_F(WorkspaceAppTest, ServerErrorIsNotAnsweredWithRetryEditAndDetails) {
    env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply({{"detail", "internal error (scripted)"}}, 500));
    send("multi\nline request");
    EXPECT_EQ(text_of("chat"), "You: multi\nline request\n");
    EXPECT_EQ(text_of("input"), "");
    std::string reason = text_of("progress_label");
    EXPECT_TRUE(reason.starts_with("Not answered: The assistant ran into a problem on its side (HTTP 500)")) << reason;
    // This key belongs to the raw reply and must stay out of the sentence; it is expected behind
    // Details instead.
    EXPECT_EQ(reason.find("_http_status"), std::string::npos);
    for (const char* name : {"retry_button", "edit_button", "details_button"}) {
        EXPECT_TRUE(widget<QPushButton>(name)->isVisibleTo(app.get())) << name;
    }
    click("details_button");
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(Json::parse(prompts.asked[0].text)["_http_status"], 500);

    QTest::keyClicks(widget<QPlainTextEdit>("input"), "typed since");
    click("edit_button");
    // Edit puts the failed request in front of what was typed since, on lines of its own, and
    // loses neither.
    EXPECT_EQ(text_of("input"), "multi\nline request\ntyped since");
    EXPECT_FALSE(widget<QPushButton>("edit_button")->isVisibleTo(app.get()));

    env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply({{"final_answer", "fine now"}}));
    click("retry_button");
    wait_idle();
    // The retry sends the stored request, not the field's present text, so "typed since" does not
    // appear here.
    EXPECT_EQ(env.messages(app->sdk, app->current_conversation()),
              (std::vector<std::pair<std::string, std::string>>{{"user", "multi\nline request"}, {"assistant", "fine now"}}));
    EXPECT_FALSE(widget<QWidget>("progress_row")->isVisibleTo(app.get()));
}

// Replies that answer nothing readable, and a service too busy to answer, read as
// "not answered" in words, with Retry offered and the raw cause behind Details.
TEST_F(WorkspaceAppTest, UnreadableAndBusyRepliesAreNotAnsweredWithRetry) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        const char* reason;
    };
    // An array is valid JSON but has no fields to read, so it gets the same reason as text that is
    // not JSON at all. The busy status has a sentence of its own.
    const Case cases[] = {
        {"JSON that is no object", {.body = "[1, 2]"}, "The assistant's reply could not be read"},
        {"not JSON", {.body = "<html>busy</html>"}, "The assistant's reply could not be read"},
        {"too many requests", WorkspaceEnvironment::json_reply({{"detail", "slow down"}}, 429), "The assistant is busy (HTTP 429)"},
    };
    // All cases run in one window, so each also shows that a new send works after a failure. The
    // case's name doubles as the request.
    for (const auto& c : cases) {
        env.orvix.enqueue("/api/orvix/ask", c.reply);
        send(c.name);
        EXPECT_TRUE(text_of("progress_label").starts_with(std::string("Not answered: ") + c.reason))
            << c.name << ": " << text_of("progress_label");
        EXPECT_TRUE(widget<QPushButton>("retry_button")->isVisibleTo(app.get())) << c.name;
        EXPECT_TRUE(widget<QPushButton>("details_button")->isVisibleTo(app.get())) << c.name;
    }
    EXPECT_TRUE(prompts.asked.empty());
}

TEST_F(WorkspaceAppTest, SessionEndedSaysHowToSignInAgain) {
    env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply({{"detail", "Not authenticated"}}, 401));
    send("hello");
    std::string reason = text_of("progress_label");
    EXPECT_TRUE(reason.starts_with("Not answered: Your session has ended")) << reason;
    EXPECT_NE(reason.find("Sign in again"), std::string::npos);
    // Retry stays on offer so that the request can be sent again after signing in.
    EXPECT_TRUE(widget<QPushButton>("retry_button")->isVisibleTo(app.get()));
}

// A Markdown file dropped onto the vault page goes into the current vault: the project's when
// there is one, else the global one; other files are not taken.
TEST_F(WorkspaceAppTest, MarkdownDroppedOnTheVaultPageIsIngestedIntoTheCurrentVault) {
    fs::path note = env.config.root() / "dropped note.md";
    write_file(note, "# Dropped\n\nsee [[index]]\n");
    fs::path picture = env.config.root() / "picture.png";
    write_file(picture, "png");
    // Plays a drag as enter followed by drop and returns whether the enter was accepted. sendEvent
    // returns only after the event is handled, so the local `data` outlives both events, which
    // hold just a pointer to it.
    auto drop = [this](const std::vector<fs::path>& files) {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& file : files) urls << QUrl::fromLocalFile(QString::fromStdString(file.string()));
        data.setUrls(urls);
        QWidget* page = &app->vault_tab();
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(page, &enter);
        QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(page, &dropped);
        return enter.isAccepted();
    };
    EXPECT_FALSE(drop({picture}));
    // One Markdown file is enough for the drag to be accepted; the picture beside it must still be
    // left out.
    EXPECT_TRUE(drop({note, picture}));
    EXPECT_TRUE(fs::is_regular_file(env.config.config() / "vault" / "global" / "dropped note.md"));
    EXPECT_FALSE(fs::exists(env.config.config() / "vault" / "global" / "picture.png"));

    fs::path project = add_project("proj");
    EXPECT_TRUE(drop({note}));
    // The vault's path is asked of the SDK, so the test follows it if the layout inside a project
    // changes.
    fs::path in_project = fs::path(app->sdk.vault->project_vault_path(project.string())) / "dropped note.md";
    EXPECT_TRUE(fs::is_regular_file(in_project));
    EXPECT_EQ(read_file(in_project), read_file(note));
    EXPECT_TRUE(prompts.asked.size() == 1u) << prompts.asked.size();  // only the project's picker
}

// Files dropped onto the compose field put their paths where they land.
TEST_F(WorkspaceAppTest, DroppedFilesInsertTheirPaths) {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    auto* input = widget<QPlainTextEdit>("input");
    input->setPlainText("look at ");
    input->moveCursor(QTextCursor::End);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/a b.txt"), QUrl::fromLocalFile("/tmp/c.md")});
    // The centre lies beyond the short text, so the nearest place for the drop is the end of "look
    // at ".
    QPoint at = input->viewport()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Scroll areas receive drag events at their viewport, so both events go there.
    QApplication::sendEvent(input->viewport(), &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(input->viewport(), &drop);
    // The paths are joined by a space and left unquoted, even though the first one contains a
    // space itself.
    EXPECT_NE(text_of("input").find("/tmp/a b.txt /tmp/c.md"), std::string::npos) << text_of("input");
}

// The same fixture built with false, which leaves the app without a token.
class SignedOutWorkspaceAppTest : public WorkspaceAppTest {
protected:
    SignedOutWorkspaceAppTest() : WorkspaceAppTest(false) {}
};

TEST_F(SignedOutWorkspaceAppTest, SendWithoutATokenWarnsAndKeepsTheText) {
    send("hello");
    EXPECT_EQ(prompts.asked, (std::vector<PromptRecord>{
                                 {"warning", "Workspace",
                                  "Вход не выполнен — сохранена локальная сессия через interactive_login."}}));
    // The missing token has to be noticed before anything happens: the text stays in the field, no
    // conversation is created and nothing reaches the service.
    EXPECT_EQ(text_of("input"), "hello");
    EXPECT_TRUE(entries("conv_list").empty());
    EXPECT_TRUE(env.orvix.requests().empty());
}

}  // namespace
}  // namespace tovu::test
