/*
 * Checks the window's artifacts and its module buttons from the click to the outcome: files on
 * disk, boxes shown, requests received by the scripted servers. An artifact is a snapshot of the
 * chat saved under a running number, so the tests set the chat, press the button and compare the
 * file and the list. One test follows such an artifact through a sync push and a pull into the
 * store of a second device. The module tests queue a bridge reply before pressing a button, since
 * the launch runs on a worker and is only waited for afterwards.
 */
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTest>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/app_fixture.hpp"
#include "app/artifacts.hpp"
#include "app/artifacts_panel.hpp"
#include "app/chat_page.hpp"
#include "app/device_map.hpp"
#include "app/module_buttons.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/sync/sync_client.hpp"

namespace tovu::test {
namespace {

// Gives each test a working folder of its own, because artifacts are written below the current
// folder until a project is added.
class ArtifactsTest : public WorkspaceAppTest {
protected:
    void SetUp() override {
        WorkspaceAppTest::SetUp();
        // The current folder belongs to the whole process, so the old one is kept and put back in
        // TearDown; otherwise later tests would start in this test's folder.
        old_cwd_ = fs::current_path();
        fs::create_directories(cwd_);
        fs::current_path(cwd_);
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        WorkspaceAppTest::TearDown();
    }
    // Clears first, so that the next artifact holds this text and nothing from an earlier step.
    void set_chat(const std::string& text) {
        app->chat_page().clear_chat();
        app->chat_page().append_chat(text);
    }

    // `env` is a member of the base class and therefore already built when this initialiser runs.
    fs::path cwd_ = env.config.root() / "cwd";
    fs::path old_cwd_;
};

// A chat of nothing but blanks counts as empty. The refused attempt must leave no folder behind
// and use up no number, which is why the next artifact is still artifact-1.
TEST_F(ArtifactsTest, EmptyChatWarnsAndUsesNoNumber) {
    set_chat(" \n\t ");
    click("create_artifact_button");
    EXPECT_EQ(prompts.asked, (std::vector<PromptRecord>{{"warning", "Workspace", "Chat is empty."}}));
    EXPECT_TRUE(app->artifacts_panel().artifacts().empty());
    EXPECT_FALSE(fs::exists(cwd_ / ".tovu"));

    set_chat("now something");
    click("create_artifact_button");
    EXPECT_EQ(entries("artifacts_list"), (std::vector<std::string>{"artifact-1"}));
}

TEST_F(ArtifactsTest, ArtifactsGoToTheWorkingFolderThenToTheCurrentProject) {
    set_chat("  first <chat> & 'quotes'\nline two  ");
    click("create_artifact_button");
    // Blanks around the text are trimmed, while the line break inside it and the markup characters
    // reach the file unchanged.
    EXPECT_EQ(read_file(cwd_ / ".tovu" / "artifacts" / "artifact-1.md"), "first <chat> & 'quotes'\nline two");

    fs::path project = add_project("proj");
    set_chat("second \"one\"");
    click("create_artifact_button");
    // The number runs on when the target folder changes: the project has no artifacts yet, but its
    // first file is artifact-2.
    EXPECT_EQ(read_file(project / ".tovu" / "artifacts" / "artifact-2.md"), "second \"one\"");
    EXPECT_FALSE(fs::exists(cwd_ / ".tovu" / "artifacts" / "artifact-2.md"));
    EXPECT_EQ(entries("artifacts_list"), (std::vector<std::string>{"artifact-1", "artifact-2"}));
    // The one record comes from add_project, so creating an artifact shows no box.
    EXPECT_TRUE(prompts.asked.size() == 1u && prompts.asked[0].kind == "directory");

    // Both exports, byte for byte.
    fs::path md = env.config.root() / "out.md";
    fs::path html = env.config.root() / "out.html";
    // Both save pickers draw on this queue, so the order must match the two clicks below.
    prompts.pickers = {md.string(), html.string()};
    click("export_md_button");
    click("export_html_button");
    EXPECT_EQ(prompts.save_suffixes, (std::vector<std::string>{".md", ".html"}));
    EXPECT_EQ(read_file(md),
              "# artifact-1\n\nfirst <chat> & 'quotes'\nline two\n\n# artifact-2\n\nsecond \"one\"");
    // The HTML export escapes quotes as well as angle brackets and ampersands, whereas the
    // Markdown export above keeps the text as it is.
    EXPECT_EQ(read_file(html),
              "<html><head><meta charset=\"utf-8\"></head><body><h2>artifact-1</h2><pre>first &lt;chat&gt; &amp; &#x27;quotes&#x27;\nline two</pre>"
              "<h2>artifact-2</h2><pre>second &quot;one&quot;</pre></body></html>");
    EXPECT_EQ(prompts.asked.back(), (PromptRecord{"information", "Workspace", "Exported to " + html.string()}));
}

// Numbers already taken on disk are passed over: with artifact-1.md and artifact-2.md present, the
// first new artifact becomes artifact-3. The list shows only what this window made, not the files
// it found.
TEST_F(ArtifactsTest, AnEarlierRunsFilesAreNeverReplaced) {
    fs::path dir = cwd_ / ".tovu" / "artifacts";
    write_file(dir / "artifact-1.md", "from an earlier run");
    write_file(dir / "artifact-2.md", "also earlier");
    set_chat("new content");
    click("create_artifact_button");
    EXPECT_EQ(read_file(dir / "artifact-1.md"), "from an earlier run");
    EXPECT_EQ(read_file(dir / "artifact-2.md"), "also earlier");
    EXPECT_EQ(read_file(dir / "artifact-3.md"), "new content");
    EXPECT_EQ(entries("artifacts_list"), (std::vector<std::string>{"artifact-3"}));
}

TEST_F(ArtifactsTest, ExportWithoutArtifactsOrWithACancelledPickerWritesNothing) {
    click("export_md_button");
    // The record list holds the warning alone, so no picker opened when there was nothing to
    // export.
    EXPECT_EQ(prompts.asked, (std::vector<PromptRecord>{{"warning", "Workspace", "No artifacts to export."}}));

    set_chat("content");
    click("create_artifact_button");
    prompts.asked.clear();
    prompts.pickers = {std::nullopt};
    click("export_html_button");
    // After a cancelled picker there is no "Exported to" box, only the record of the picker
    // itself.
    EXPECT_EQ(prompts.asked, (std::vector<PromptRecord>{{"save", "", ""}}));
}

// An artifact made in the window is a record: the window's Sync now carries it, body and all, and
// another device that pulls it holds it too.
TEST_F(ArtifactsTest, AnArtifactMadeInTheWindowReachesAnotherDeviceWithItsBody) {
    set_chat("what we decided:\n- ship on Friday");
    click("create_artifact_button");
    auto* map = open_dialog<app::DeviceMapDialog>("device_map_button");
    ASSERT_NE(map, nullptr);
    map->findChild<QPushButton*>("sync_now_button")->click();
    // The sync runs while the event loop turns, so the pushed requests are read only after it has
    // ended.
    ASSERT_TRUE(QTest::qWaitFor([map] { return !map->syncing(); }, 10000));

    // The service hands out what was pushed, numbered.
    Json events = Json::array();
    // The events may be spread over several push requests. Each gets the next number from 1 up,
    // counted before it is added: with two events collected, the next one gets id 3.
    for (const auto& request : env.orvix.requests_to("/api/sync/push")) {
        const Json pushed = Json::parse(request.body);
        for (Json event : pushed["events"]) {
            event["id"] = events.size() + 1;
            events.push_back(std::move(event));
        }
    }
    LoopbackServer service;
    service.set_default("/api/sync/pull", {.body = Json{{"events", events}}.dump()});
    TempDir other;
    // The second device has its own folder and its own sign-in state, so whatever its store holds
    // afterwards came through the pull.
    SyncClient device_b(other.path(), std::make_shared<TOVUAuth>(other.path()), service.url());
    Json result = device_b.sync_now();
    EXPECT_EQ(result["pull"]["status"], "ok") << result << events;

    auto db = device_b.store()->connect();
    SQLite::Statement row(*db, "SELECT title, kind, body, version, deleted FROM artifacts");
    ASSERT_TRUE(row.executeStep()) << result << events;
    EXPECT_EQ(row.getColumn(0).getString(), "artifact-1");
    EXPECT_EQ(row.getColumn(1).getString(), "chat_snapshot");
    EXPECT_EQ(row.getColumn(2).getString(), "what we decided:\n- ship on Friday");
    EXPECT_EQ(row.getColumn(3).getInt64(), 1);
    EXPECT_EQ(row.getColumn(4).getInt64(), 0);
    // Exactly one row: the artifact must not arrive twice.
    EXPECT_FALSE(row.executeStep());
}

// The ampersand has to be replaced before the other characters. Text that already reads "&lt;"
// becomes "&amp;lt;", while a real "<" becomes "&lt;"; done last, the ampersand step would also
// alter the entities just written and give "&amp;lt;" for both.
TEST(ArtifactExport, EscapesAmpersandFirst) {
    EXPECT_EQ(app::html_escape("&lt; <a href=\"x\">'"), "&amp;lt; &lt;a href=&quot;x&quot;&gt;&#x27;");
    EXPECT_EQ(app::artifacts_markdown(Json::array()), "");
    EXPECT_EQ(app::artifacts_html(Json::array()), "<html><head><meta charset=\"utf-8\"></head><body></body></html>");
}

// ---- module buttons -------------------------------------------------------------------------

class ModuleButtonsTest : public WorkspaceAppTest {
protected:
    // Presses a module button and waits for the launch, which runs on a worker.
    void launch(const char* button) {
        click(button);
        EXPECT_TRUE(QTest::qWaitFor([this] { return !app->module_buttons().launching(); }, 10000));
        // Delivers calls still queued by the worker, so that the box or status text is there when
        // the caller looks.
        QCoreApplication::processEvents();
    }
    std::string status() const { return app->statusBar()->currentMessage().toStdString(); }
};

TEST_F(ModuleButtonsTest, SuccessfulLaunchSaysSoInTheStatusLineAndSendsTheProject) {
    env.bridge.enqueue("/module/launch", WorkspaceEnvironment::json_reply({{"success", true}}));
    launch("open_kerrow_button");
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_EQ(status(), "Kerrow launched.");
    auto launches = env.bridge.requests_to("/module/launch");
    ASSERT_EQ(launches.size(), 1u);
    Json body = Json::parse(launches[0].body);
    EXPECT_EQ(body["module_id"], "tovu_kerrow");
    // Without a project the payload is an empty object rather than null or absent.
    EXPECT_EQ(body["payload"], Json::object());

    fs::path project = add_project("proj");
    env.bridge.enqueue("/module/launch", WorkspaceEnvironment::json_reply({{"success", true}}));
    launch("open_brinel_button");
    // The request log still holds the first launch, so the newest entry is the one to look at.
    body = Json::parse(env.bridge.requests_to("/module/launch").back().body);
    EXPECT_EQ(body["module_id"], "tovu_brinel");
    EXPECT_EQ(body["payload"], (Json{{"project_path", project.string()}}));
}

// Covers three sources of the error text: a refusal without a reason gets the general message, a
// refusal with one shows the bridge's own words, and an unreachable bridge shows something else
// again.
TEST_F(ModuleButtonsTest, FailedLaunchesShowTheirErrorBox) {
    env.bridge.enqueue("/module/launch", WorkspaceEnvironment::json_reply({{"success", false}}));
    launch("open_kerrow_button");
    env.bridge.enqueue("/module/launch",
                       WorkspaceEnvironment::json_reply({{"success", false}, {"error", "Kerrow is not installed"}}));
    launch("open_kerrow_button");
    ASSERT_EQ(prompts.asked.size(), 2u);
    EXPECT_EQ(prompts.asked[0], (PromptRecord{"error", "Workspace", "Failed to launch module"}));
    EXPECT_EQ(prompts.asked[1], (PromptRecord{"error", "Workspace", "Kerrow is not installed"}));

    prompts.asked.clear();
    env.bridge.stop();
    launch("open_brinel_button");
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].kind, "error");
    // The exact wording of a connection failure is left open; it only has to be there and differ
    // from the general message.
    EXPECT_NE(prompts.asked[0].text, "Failed to launch module");
    EXPECT_FALSE(prompts.asked[0].text.empty());
}

TEST_F(ModuleButtonsTest, ASilentBridgeLeavesTheWindowLiveAndTheLaunchCanBeStopped) {
    using namespace std::chrono_literals;
    // The reply is held back for 5 seconds, longer than the 3 seconds allowed for stopping below,
    // so the test passes only if the stop does not wait for the bridge.
    env.bridge.enqueue("/module/launch", {.body = R"({"success": true})", .delay = 5000ms});
    click("open_kerrow_button");
    EXPECT_TRUE(app->module_buttons().launching());
    EXPECT_EQ(widget<QPushButton>("open_kerrow_button")->text().toStdString(), "Stop launch");
    // While one launch runs, the other module's button is disabled, and the pressed button itself
    // turns into the stop button.
    EXPECT_FALSE(widget<QPushButton>("open_brinel_button")->isEnabled());
    EXPECT_EQ(status(), "Launching Kerrow...");
    QElapsedTimer stopped;
    stopped.start();
    // The same button again: this second click stops the launch instead of starting another.
    click("open_kerrow_button");
    EXPECT_TRUE(QTest::qWaitFor([this] { return !app->module_buttons().launching(); }, 4000));
    EXPECT_LT(stopped.elapsed(), 3000);
    QCoreApplication::processEvents();
    EXPECT_EQ(status(), "Launch of Kerrow stopped.");
    // A launch stopped by the user is no failure, so it is told in the status line and not in an
    // error box.
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_EQ(widget<QPushButton>("open_kerrow_button")->text().toStdString(), "Open in Kerrow");
    EXPECT_TRUE(widget<QPushButton>("open_brinel_button")->isEnabled());
}

}  // namespace
}  // namespace tovu::test
