#include <algorithm>
#include <QTest>
#include <QTreeWidget>

#include <SQLiteCpp/Database.h>

#include "app/app_fixture.hpp"
#include "app/device_map.hpp"
#include "app/sync_panel.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::test {
namespace {

class DeviceMapTest : public WorkspaceAppTest {
protected:
    app::DeviceMapDialog* open() { return open_dialog<app::DeviceMapDialog>("device_map_button"); }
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
    std::string box(app::DeviceMapDialog* dialog, const char* name) {
        return dialog->findChild<QPlainTextEdit*>(name)->toPlainText().toStdString();
    }
    void add_path(const std::string& device, const std::string& project, const std::string& path,
                  const std::string& updated) {
        auto db = app->store->connect();
        SQLite::Statement insert(*db, "INSERT INTO project_device_paths VALUES (?, ?, ?, ?)");
        insert.bind(1, device);
        insert.bind(2, project);
        insert.bind(3, path);
        insert.bind(4, updated);
        insert.exec();
    }
    Json status(app::DeviceMapDialog* dialog) { return Json::parse(box(dialog, "status_box")); }
    // Presses "Sync now" and waits for the sync, which runs on a worker.
    void sync_now(app::DeviceMapDialog* dialog) {
        dialog->findChild<QPushButton*>("sync_now_button")->click();
        EXPECT_TRUE(QTest::qWaitFor([dialog] { return !dialog->syncing(); }, 10000));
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
    ASSERT_GT(pending, 0);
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
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows(dialog), expected);

    auto* table = dialog->findChild<QTreeWidget*>("device_table");
    auto select = [&](const std::string& device) {
        table->clearSelection();
        for (int i = 0; i < table->topLevelItemCount(); ++i) {
            if (table->topLevelItem(i)->text(0).toStdString() == device) table->topLevelItem(i)->setSelected(true);
        }
    };
    select("aa-device");
    EXPECT_EQ(box(dialog, "details_box"), "Device: aa-device\n\nProjects:\n- p2: /a/new\n- p1: /a/old\n");
    select("zz-device");
    EXPECT_EQ(box(dialog, "details_box"), "Device: zz-device\n\nProjects:\n- p1: /z/one\n");
}

TEST_F(DeviceMapTest, SyncNowWithTheServiceDownSaysNothing) {
    auto* dialog = open();
    std::int64_t pending = status(dialog)["pending"];
    ASSERT_GT(pending, 0);  // the global vault's registration at start-up

    env.orvix.stop();
    sync_now(dialog);
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_EQ(status(dialog)["pending"], pending);
}

TEST_F(DeviceMapTest, SyncNowSendsTheQueue) {
    auto* dialog = open();
    std::int64_t pending = status(dialog)["pending"];
    sync_now(dialog);
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_EQ(env.orvix.requests_to("/api/sync/push").size(), static_cast<std::size_t>(pending));
    EXPECT_EQ(env.orvix.requests_to("/api/sync/pull").size(), 1u);
    EXPECT_EQ(status(dialog)["pending"], 0);
    EXPECT_EQ(rows(dialog)[0][1], "synced");
}

TEST_F(DeviceMapTest, SyncNowAgainstASilentServiceKeepsTheWindowLiveAndStops) {
    using namespace std::chrono_literals;
    auto* dialog = open();
    std::int64_t pending = status(dialog)["pending"];
    env.orvix.set_default("/api/sync/push", {.body = "{}", .delay = 5000ms});
    auto* button = dialog->findChild<QPushButton*>("sync_now_button");
    button->click();
    EXPECT_TRUE(dialog->syncing());
    EXPECT_EQ(button->text().toStdString(), "Stop");
    QTest::qWait(200);
    button->click();
    EXPECT_TRUE(QTest::qWaitFor([dialog] { return !dialog->syncing(); }, 3000));
    QCoreApplication::processEvents();
    EXPECT_EQ(button->text().toStdString(), "Sync now");
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_EQ(status(dialog)["pending"], pending);
}

TEST_F(DeviceMapTest, ConflictsShowBothSidesAndAButtonSettlesOne) {
    {
        auto db = app->store->connect();
        db->exec("INSERT INTO vaults (id, name, created_device_id) VALUES ('v-remote', 'theirs', 'other-device')");
        db->exec("INSERT INTO vault_pages (id, vault_id, rel_path, content, version) VALUES ('pg', 'v-remote', 'a.md', 'mine', 2)");
        db->exec("INSERT INTO sync_conflicts (id, user_id, entity_type, entity_id, local_version, remote_version, "
                 "local_payload_json, remote_payload_json, status, created_at, remote_event_id) VALUES ('c1', 'local', "
                 "'vault_page', 'pg', 2, 2, '{\"vault_id\": \"v-remote\", \"rel_path\": \"a.md\", \"content\": \"mine\"}', "
                 "'{\"vault_id\": \"v-remote\", \"rel_path\": \"a.md\", \"content\": \"theirs\"}', 'open', "
                 "'2026-01-01T00:00:00', 'ev-remote')");
    }
    auto* dialog = open();
    const std::string summary = dialog->findChild<QLabel*>("sync_summary")->text().toStdString();
    EXPECT_NE(summary.find("pending"), std::string::npos) << summary;
    EXPECT_NE(summary.find(", 1 open conflict"), std::string::npos) << summary;
    auto* conflicts = dialog->findChild<QTreeWidget*>("conflict_table");
    ASSERT_EQ(conflicts->topLevelItemCount(), 1);
    auto* item = conflicts->topLevelItem(0);
    EXPECT_EQ(item->text(0).toStdString(), "vault_page pg");
    EXPECT_EQ(item->text(3).toStdString(), "mine");
    EXPECT_EQ(item->text(4).toStdString(), "theirs");

    dialog->findChild<QPushButton*>("keep_remote_button")->click();
    EXPECT_EQ(prompts.asked.size(), 1u);  // nothing selected yet
    item->setSelected(true);
    dialog->findChild<QPushButton*>("keep_remote_button")->click();
    EXPECT_EQ(conflicts->topLevelItemCount(), 0);
    EXPECT_EQ(dialog->findChild<QLabel*>("sync_summary")->text().toStdString().find("conflict"), std::string::npos);
    auto db = app->store->connect();
    EXPECT_EQ(db->execAndGet("SELECT content || ' ' || version FROM vault_pages WHERE id = 'pg'").getString(), "theirs 3");
    EXPECT_EQ(db->execAndGet("SELECT resolution FROM sync_conflicts WHERE id = 'c1'").getString(), "remote");
}

TEST_F(DeviceMapTest, RefreshSyncStatusShowsTheFirst800Characters) {
    click("refresh_sync_button");
    EXPECT_TRUE(QTest::qWaitFor([this] { return !app->sync_panel().refreshing(); }, 5000));
    std::string shown = text_of("sync_label");
    std::string full = to_file_json(app->sdk.sync->get_sync_status());
    EXPECT_EQ(shown, full.substr(0, std::min<std::size_t>(800, full.size())));
    EXPECT_TRUE(shown.starts_with("{\n  \"status\": \"ok\""));
}

}  // namespace
}  // namespace tovu::test
