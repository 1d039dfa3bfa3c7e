/*
 * Drives the device map dialog and the window's conflict badge through their widgets, found by
 * object name, and checks the outcome both in those widgets and in the store's tables. Tests put
 * their rows into the store with plain SQL before opening the dialog or refreshing the badge, then
 * press buttons as a user would. Answers to questions and folder pickers are queued in `prompts`
 * ahead of the click that uses them, and `prompts.asked` records what was shown. A sync runs
 * beside the event loop, so its tests wait on `syncing()` before reading anything back.
 */
#include <algorithm>
#include <cstdlib>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

#include <SQLiteCpp/Database.h>

#include "app/app_fixture.hpp"
#include "app/device_map.hpp"
#include "app/sync_panel.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::test {
namespace {

class DeviceMapTest : public WorkspaceAppTest {
protected:
    app::DeviceMapDialog* open() { return open_dialog<app::DeviceMapDialog>("device_map_button"); }
    // Gives the cell texts in the order shown, so comparing the result checks the sorting as well
    // as the contents.
    std::vector<std::vector<std::string>> rows(app::DeviceMapDialog* dialog) {
        std::vector<std::vector<std::string>> out;
        auto* table = dialog->findChild<QTreeWidget*>("device_table");
        for (int i = 0; i < table->topLevelItemCount(); ++i) {
            std::vector<std::string> row;
            for (int c = 0; c < table->columnCount(); ++c) row.push_back(table->topLevelItem(i)->text(c).toStdString());
            out.push_back(row);
        }
        return out;
    }
    // The name must be that of a QPlainTextEdit inside the dialog: findChild gives null for any
    // other, and the result is used unchecked.
    std::string box(app::DeviceMapDialog* dialog, const char* name) {
        return dialog->findChild<QPlainTextEdit*>(name)->toPlainText().toStdString();
    }
    void add_path(const std::string& device, const std::string& project, const std::string& path,
                  const std::string& updated) {
        auto db = app->store->connect();
        // No columns are named, so the four values must keep the table's own column order: device,
        // project, path, time of update.
        SQLite::Statement insert(*db, "INSERT INTO project_device_paths VALUES (?, ?, ?, ?)");
        insert.bind(1, device);
        insert.bind(2, project);
        insert.bind(3, path);
        insert.bind(4, updated);
        insert.exec();
    }
    // Parses the box's present text on each call, so a value wanted from before a sync has to be
    // taken before it starts.
    Json status(app::DeviceMapDialog* dialog) { return Json::parse(box(dialog, "status_box")); }
    // Presses "Sync now" and waits for the sync, which runs on a worker.
    void sync_now(app::DeviceMapDialog* dialog) {
        dialog->findChild<QPushButton*>("sync_now_button")->click();
        // qWaitFor keeps the event loop turning while it polls, so the dialog can learn that the
        // worker has ended; a sync longer than 10 seconds fails the test.
        EXPECT_TRUE(QTest::qWaitFor([dialog] { return !dialog->syncing(); }, 10000));
        // Runs what is still queued when syncing() turns false, so the boxes and tables are read
        // after those events.
        QCoreApplication::processEvents();
    }
};

TEST_F(DeviceMapTest, EmptyTableShowsOnlyThisDevice) {
    auto* dialog = open();
    ASSERT_NE(dialog, nullptr);
    std::string local = app->store->get_or_create_device_id();
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Device Sync Map");
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(dialog->findChild<QLabel*>("local_device_label")->text().toStdString(), "Local device_id: " + local);
    // The global vault's registration waits in the queue: the local device is not "synced" yet.
    std::int64_t pending = status(dialog)["pending"];
    // With an empty queue the status text expected below would not be the pending one, so the test
    // stops here in that case.
    ASSERT_GT(pending, 0);
    // The local device has a row even with no project paths, hence the count of "0". With two
    // queued entries its status would read "pending (2)".
    EXPECT_EQ(rows(dialog), (std::vector<std::vector<std::string>>{
                                {local, "pending (" + std::to_string(pending) + ")", "0", "local"}}));
    auto* header = dialog->findChild<QTreeWidget*>("device_table")->headerItem();
    EXPECT_EQ(header->text(1).toStdString(), "sync_status");
    EXPECT_EQ(header->text(2).toStdString(), "projects");
    EXPECT_EQ(status(dialog)["status"], "ok");
}

TEST_F(DeviceMapTest, FilledTableIsOrderedByDeviceIdAndSelectionShowsDetails) {
    std::string local = app->store->get_or_create_device_id();
    add_path("zz-device", "p1", "/z/one", "2024-01-01T00:00:00");
    add_path("aa-device", "p1", "/a/old", "2024-01-01T00:00:00");
    add_path("aa-device", "p2", "/a/new", "2024-06-01T00:00:00");
    add_path(local, "p3", "/local/p3", "2024-01-01T00:00:00");
    add_path("Ω-device", "p4", "/omega", "2024-01-01T00:00:00");
    auto* dialog = open();
    std::string pending = "pending (" + std::to_string(status(dialog)["pending"].get<std::int64_t>()) + ")";
    // This device's own id is random: its place in the order is wherever it sorts.
    std::vector<std::vector<std::string>> expected = {
        {"aa-device", "unknown", "2", "local"},
        {local, pending, "1", "local"},
        {"zz-device", "unknown", "1", "local"},
        {"Ω-device", "unknown", "1", "local"},
    };
    // Vectors compare by their first element first, so this orders the rows by device id. Strings
    // compare as unsigned bytes: "Ω" starts with 0xCE in UTF-8, above any ASCII letter, and so
    // comes after "zz-device".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows(dialog), expected);

    auto* table = dialog->findChild<QTreeWidget*>("device_table");
    // Clears the old selection first, so that the details belong to one device. An id that is not
    // in the table leaves nothing selected.
    auto select = [&](const std::string& device) {
        table->clearSelection();
        for (int i = 0; i < table->topLevelItemCount(); ++i) {
            if (table->topLevelItem(i)->text(0).toStdString() == device) table->topLevelItem(i)->setSelected(true);
        }
    };
    select("aa-device");
    // p2, updated in June, is listed before p1 from January, although p1 was added first.
    EXPECT_EQ(box(dialog, "details_box"), "Device: aa-device\n\nProjects:\n- p2: /a/new\n- p1: /a/old\n");
    select("zz-device");
    EXPECT_EQ(box(dialog, "details_box"), "Device: zz-device\n\nProjects:\n- p1: /z/one\n");
}

TEST_F(DeviceMapTest, SyncNowWithTheServiceDownSaysNothing) {
    auto* dialog = open();
    std::int64_t pending = status(dialog)["pending"];
    ASSERT_GT(pending, 0);  // the global vault's registration at start-up

    // The service stops after the dialog has opened and the queue was counted, so the failure
    // falls on the sync itself.
    env.orvix.stop();
    sync_now(dialog);
    EXPECT_TRUE(prompts.asked.empty());
    // A failed push must leave its entries in the queue; the same count as before shows that none
    // was dropped.
    EXPECT_EQ(status(dialog)["pending"], pending);
}

TEST_F(DeviceMapTest, SyncNowSendsTheQueue) {
    auto* dialog = open();
    std::int64_t pending = status(dialog)["pending"];
    sync_now(dialog);
    EXPECT_TRUE(prompts.asked.empty());
    // Each queued entry goes out in a request of its own: three pending entries would mean three
    // pushes, followed here by a single pull. The count was taken before the sync because it is 0
    // afterwards.
    EXPECT_EQ(env.orvix.requests_to("/api/sync/push").size(), static_cast<std::size_t>(pending));
    EXPECT_EQ(env.orvix.requests_to("/api/sync/pull").size(), 1u);
    EXPECT_EQ(status(dialog)["pending"], 0);
    // No project paths were added, so the local device's row is the first one, and column 1 is its
    // sync_status.
    EXPECT_EQ(rows(dialog)[0][1], "synced");
}

TEST_F(DeviceMapTest, SyncNowAgainstASilentServiceKeepsTheWindowLiveAndStops) {
    using namespace std::chrono_literals;
    auto* dialog = open();
    std::int64_t pending = status(dialog)["pending"];
    // The reply is held back for 5 seconds, longer than the 200 ms pause and the 3-second limit
    // below together. Passing therefore means that Stop ended the wait, not that the answer came
    // in.
    env.orvix.set_default("/api/sync/push", {.body = "{}", .delay = 5000ms});
    auto* button = dialog->findChild<QPushButton*>("sync_now_button");
    // Clicked directly and not through sync_now(), which would wait for the end and leave no
    // moment to press Stop.
    button->click();
    EXPECT_TRUE(dialog->syncing());
    EXPECT_EQ(button->text().toStdString(), "Stop");
    QTest::qWait(200);
    button->click();
    EXPECT_TRUE(QTest::qWaitFor([dialog] { return !dialog->syncing(); }, 3000));
    QCoreApplication::processEvents();
    EXPECT_EQ(button->text().toStdString(), "Sync now");
    EXPECT_TRUE(prompts.asked.empty());
    // The push that was cut short does not count as sent: its entry is still queued.
    EXPECT_EQ(status(dialog)["pending"], pending);
}

// A conflict on a note of a vault made elsewhere: this device holds `mine`, another `theirs`.
void add_conflict(SharedStore& store, const std::string& id, const std::string& page, const std::string& mine,
                  const std::string& theirs) {
    auto db = store.connect();
    // Conflicts added one after another share this vault, so a second insert of the same id must
    // pass quietly.
    db->exec("INSERT OR IGNORE INTO vaults (id, name, created_device_id) VALUES ('v-remote', 'theirs', 'other-device')");
    SQLite::Statement row(*db, "INSERT INTO vault_pages (id, vault_id, rel_path, content, version) VALUES (?, 'v-remote', ?, ?, 2)");
    row.bind(1, page);
    row.bind(2, page + ".md");
    row.bind(3, mine);
    row.exec();
    // Both payloads name the same vault and path and differ in content alone; the local one
    // matches the vault_pages row written above.
    const Json local = {{"vault_id", "v-remote"}, {"rel_path", page + ".md"}, {"content", mine}};
    const Json remote = {{"vault_id", "v-remote"}, {"rel_path", page + ".md"}, {"content", theirs}};
    SQLite::Statement conflict(*db,
                               "INSERT INTO sync_conflicts (id, user_id, entity_type, entity_id, local_version, "
                               "remote_version, local_payload_json, remote_payload_json, status, created_at) VALUES "
                               "(?, 'local', 'vault_page', ?, 2, 2, ?, ?, 'open', '2026-01-01T00:00:00')");
    conflict.bind(1, id);
    conflict.bind(2, page);
    conflict.bind(3, local.dump());
    conflict.bind(4, remote.dump());
    conflict.exec();
}

TEST_F(DeviceMapTest, TheSyncSectionCountsRecordsWithConflictsAndOpensTheDeviceMap) {
    auto* badge = widget<QPushButton>("conflict_badge");
    // Rows written straight into the table do not announce themselves, so the badge is refreshed
    // by hand here and again after the inserts.
    app->sync_panel().refresh_conflicts();
    EXPECT_TRUE(badge->isHidden());
    add_conflict(*app->store, "c1", "a", "mine\n", "theirs\n");
    add_conflict(*app->store, "c2", "b", "one\n", "two\n");
    // A second conflict row on a record counts once.
    app->store->connect()->exec("INSERT INTO sync_conflicts (id, entity_type, entity_id, remote_payload_json, status, "
                                "created_at) VALUES ('c3', 'vault_page', 'b', '{}', 'open', '2026-01-02')");
    app->sync_panel().refresh_conflicts();
    EXPECT_FALSE(badge->isHidden());
    // Three open rows, c1 on note a and c2 and c3 on note b, make two records.
    EXPECT_EQ(badge->text().toStdString(), "2 conflicts");

    badge->click();
    auto dialogs = app->findChildren<app::DeviceMapDialog*>();
    ASSERT_EQ(dialogs.size(), 1);
    auto* list = dialogs.back()->findChild<QTreeWidget*>("conflict_table");
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(0).toStdString(), "vault_page a");
    EXPECT_EQ(list->topLevelItem(1)->text(0).toStdString(), "vault_page b");
}

// Every choice: the diff beside the list shows both sides, one question comes before anything is
// written, No leaves everything as it was, Yes settles the record for every device.
TEST_F(DeviceMapTest, EachChoiceShowsBothSidesAsksOnceAndSettles) {
    struct Choice {
        const char* button;
        const char* kept;  // the note's text afterwards
    };
    const Choice choices[] = {{"keep_local_button", "mine\nshared\n"},
                              {"keep_remote_button", "theirs\nshared\n"},
                              {"keep_both_button", "mine\nshared\n"},
                              {"edit_merge_button", "mine and theirs\nshared\n"}};
    int n = 0;
    for (const auto& c : choices) {
        SCOPED_TRACE(c.button);
        // Each round has its own note and conflict id, note1 with c1 up to note4 with c4, so what
        // an earlier round settled cannot satisfy a later check.
        const std::string page = "note" + std::to_string(++n);
        const std::string id = "c" + std::to_string(n);
        add_conflict(*app->store, id, page, "mine\nshared\n", "theirs\nshared\n");
        auto* dialog = open();
        auto* list = dialog->findChild<QTreeWidget*>("conflict_table");
        // A single item also shows that the conflicts settled in earlier rounds are no longer
        // listed.
        ASSERT_EQ(list->topLevelItemCount(), 1);
        list->topLevelItem(0)->setSelected(true);
        auto* diff = dialog->findChild<QTextEdit*>("conflict_diff");
        const std::string shown = diff->toPlainText().toStdString();
        // Lines of this device are marked "- ", those of the other "+ ", and common ones are
        // indented by two spaces.
        EXPECT_NE(shown.find("- mine"), std::string::npos) << shown;
        EXPECT_NE(shown.find("+ theirs"), std::string::npos) << shown;
        EXPECT_NE(shown.find("  shared"), std::string::npos) << shown;
        // The description holds each text whole and unmarked: "mine\nshared\n" could not be found
        // in the diff, where the other side's line and the marks come between.
        const std::string spoken = diff->accessibleDescription().toStdString();
        EXPECT_NE(spoken.find("mine\nshared\n"), std::string::npos) << spoken;
        EXPECT_NE(spoken.find("theirs\nshared\n"), std::string::npos) << spoken;

        // group_concat yields one row even when no note matches, so execAndGet has a column to
        // read. Two matching notes would come back joined by '|' and fail the comparison, so
        // equality also proves there is just one.
        auto content = [&](const std::string& where) {
            return app->store->connect()->execAndGet("SELECT group_concat(content, '|') FROM vault_pages WHERE " + where).getString();
        };
        // Hides the fixture's status() within this loop: this one reads the conflict's row in the
        // database, not the dialog's box.
        auto status = [&] {
            return app->store->connect()->execAndGet("SELECT status FROM sync_conflicts WHERE id = '" + id + "'").getString();
        };
        auto press = [&](bool answer) {
            // Queued before the click, since the question may be asked while click() is still
            // running. An ASSERT that fails in this lambda leaves the lambda alone, and the test
            // goes on.
            prompts.answers.push_back(answer);
            const std::size_t before = prompts.asked.size();
            dialog->findChild<QPushButton*>(c.button)->click();
            // The name is a plain C string, so it is made a std::string to compare the text and
            // not the pointers.
            if (std::string(c.button) == "edit_merge_button") {
                auto* editor = dialog->findChild<QDialog*>("merge_editor");
                ASSERT_NE(editor, nullptr);
                auto* text = editor->findChild<QPlainTextEdit*>("merge_text");
                // Without their common version every line differs: both texts between markers.
                EXPECT_NE(text->toPlainText().toStdString().find("<<<<<<< "), std::string::npos);
                text->setPlainText("mine and theirs\nshared\n");
                editor->findChild<QPushButton*>("merge_save_button")->click();
                // After a No the editor is cancelled here, so it does not stay open into the
                // second press. The count below shows that cancelling asks nothing more.
                if (!answer) editor->findChild<QPushButton*>("merge_cancel_button")->click();
                QCoreApplication::processEvents();
            }
            ASSERT_EQ(prompts.asked.size(), before + 1);
            EXPECT_EQ(prompts.asked.back().kind, "question");
            EXPECT_EQ(prompts.asked.back().title, "Settle conflict");
        };
        press(false);
        EXPECT_EQ(status(), "open");
        // For the merge this also shows that the text typed into the editor was not written.
        EXPECT_EQ(content("id = '" + page + "'"), "mine\nshared\n");

        // Selected afresh, so the second press does not depend on the selection having outlived
        // the No.
        list->topLevelItem(0)->setSelected(true);
        press(true);
        EXPECT_EQ(status(), "resolved");
        EXPECT_EQ(content("id = '" + page + "'"), c.kept);
        EXPECT_EQ(list->topLevelItemCount(), 0);
        if (std::string(c.button) == "keep_both_button") {
            // The other device's text goes into a second note beside the first, for note3 one
            // named "note3 (conflict ...).md", while note3 itself keeps this device's text.
            EXPECT_EQ(content("rel_path LIKE '" + page + " (conflict %).md'"), "theirs\nshared\n");
        }
        dialog->close();
        QCoreApplication::processEvents();
    }
}

// A project that only another device has is listed as not on this device; "Link folder..." asks
// for its folder (a cancel links nothing), links it there with its vault, and says so.
TEST_F(DeviceMapTest, ProjectOfAnotherDeviceIsLinkedToThePickedFolder) {
    // The project is known from dev-other but has no row in `projects`, which is what linking
    // adds.
    app->store->connect()->exec(
        "INSERT INTO known_projects (id, name, device_id, seen_at) VALUES ('p-far', 'far', 'dev-other', 'then')");
    auto* dialog = open();
    auto* projects = dialog->findChild<QTreeWidget*>("project_table");
    auto* link = dialog->findChild<QPushButton*>("link_folder_button");
    ASSERT_EQ(projects->topLevelItemCount(), 1);
    EXPECT_EQ(projects->topLevelItem(0)->text(0).toStdString(), "far");
    EXPECT_EQ(projects->topLevelItem(0)->text(1).toStdString(), "not on this device");
    EXPECT_FALSE(link->isEnabled());
    projects->topLevelItem(0)->setSelected(true);
    ASSERT_TRUE(link->isEnabled());

    // An empty result means that no row exists yet, so it stands for "not linked".
    auto linked_path = [&] {
        auto db = app->store->connect();
        SQLite::Statement q(*db, "SELECT root_path FROM projects WHERE id = 'p-far'");
        return q.executeStep() ? q.getColumn(0).getString() : std::string();
    };
    // An empty optional is a picker closed without a choice.
    prompts.pickers.push_back(std::nullopt);
    link->click();
    EXPECT_EQ(linked_path(), "");

    const fs::path folder = env.config.root() / "far here";
    fs::create_directories(folder);
    projects->topLevelItem(0)->setSelected(true);
    prompts.pickers.push_back(path_text(folder));
    link->click();
    EXPECT_EQ(linked_path(), path_text(folder));
    EXPECT_TRUE(fs::is_directory(folder / ".tovu" / "vault" / "wiki"));
    ASSERT_FALSE(prompts.asked.empty());
    EXPECT_EQ(prompts.asked.back().kind, "information");
    EXPECT_NE(prompts.asked.back().text.find("far now lives in " + path_text(folder)), std::string::npos)
        << prompts.asked.back().text;
    // Linking changes the project's row in place: there is still one, now showing the folder where
    // it said "not on this device".
    ASSERT_EQ(projects->topLevelItemCount(), 1);
    EXPECT_EQ(projects->topLevelItem(0)->text(1).toStdString(), path_text(folder));
    projects->topLevelItem(0)->setSelected(true);
    // Once the project has a folder here, selecting it no longer enables the button.
    EXPECT_FALSE(link->isEnabled());
}

// With TOVU_SCREENSHOT_DIR set (under Xvfb, QT_QPA_PLATFORM=xcb), pictures of the window's
// badge and of the device map showing a conflict, for a person to look at.
TEST_F(DeviceMapTest, PicturesOfAConflictForAPersonToLookAt) {
    const char* dir = std::getenv("TOVU_SCREENSHOT_DIR");
    if (!dir || !*dir) GTEST_SKIP() << "TOVU_SCREENSHOT_DIR is not set";
    add_conflict(*app->store, "c1", "plans/Week plan",
                 "# Week plan\n\nMonday: write the report\nTuesday: review with Ana\nWednesday: ship\n",
                 "# Week plan\n\nMonday: write the report\nTuesday: call the printer\nWednesday: ship\nThursday: rest\n");
    app->show();
    app->resize(1360, 860);
    app->sync_panel().refresh_conflicts();
    // Lets the event loop run so that the window is laid out and painted before it is grabbed; the
    // shorter waits below do the same for the dialog and the editor.
    QTest::qWait(600);
    EXPECT_TRUE(app->grab().save(QString(dir) + "/window_conflict_badge.png"));
    widget<QPushButton>("conflict_badge")->click();
    auto* dialog = app->findChildren<app::DeviceMapDialog*>().back();
    dialog->findChild<QTreeWidget*>("conflict_table")->topLevelItem(0)->setSelected(true);
    QTest::qWait(300);
    EXPECT_TRUE(dialog->grab().save(QString(dir) + "/device_map_conflict.png"));
    dialog->findChild<QPushButton*>("edit_merge_button")->click();
    auto* editor = dialog->findChild<QDialog*>("merge_editor");
    ASSERT_NE(editor, nullptr);
    QTest::qWait(300);
    EXPECT_TRUE(editor->grab().save(QString(dir) + "/merge_editor.png"));
    // Closes the editor without saving, so the conflict is left unsettled.
    editor->reject();
}

TEST_F(DeviceMapTest, RefreshSyncStatusShowsTheFirst800Characters) {
    click("refresh_sync_button");
    EXPECT_TRUE(QTest::qWaitFor([this] { return !app->sync_panel().refreshing(); }, 5000));
    std::string shown = text_of("sync_label");
    std::string full = to_file_json(app->sdk.sync->get_sync_status());
    // The label holds the start of the indented JSON: a status of 1000 chars is cut to its first
    // 800, a shorter one is shown whole. The status is fetched again here, so it must not have
    // changed since the refresh.
    EXPECT_EQ(shown, full.substr(0, std::min<std::size_t>(800, full.size())));
    EXPECT_TRUE(shown.starts_with("{\n  \"status\": \"ok\""));
}

}  // namespace
}  // namespace tovu::test
