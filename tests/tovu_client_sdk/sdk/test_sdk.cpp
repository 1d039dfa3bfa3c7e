/*
 * Exercises the client facade against a temporary configuration folder: what its construction
 * creates on disk, which settings win, how the process-wide instance is built, and how its
 * managers share one store. Most tests write or omit sdk_config.json first and construct the
 * facade afterwards, because construction is when the settings are read or created. The last test
 * goes furthest, feeding sync events from a loopback server through a SyncEngine into the facade's
 * store, then settling the resulting conflicts and checking the note on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/loopback_server.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/store/migrate.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu {
namespace {

class SdkTest : public ::testing::Test {
protected:
    // The instance and the store are process-wide, so without these resets the next test would
    // still see objects tied to this test's temporary folder.
    void TearDown() override {
        testing::reset_sdk();
        testing::reset_shared_store();
    }
    test::TempConfig cfg_;
    // Clears a bridge address set in the developer's shell, which would otherwise end up in the
    // settings file that a first start creates. Tests that need a value set their own on top.
    test::ScopedEnv bridge_{"TOVU_LOCAL_BRIDGE_URL", std::nullopt};
};

TEST_F(SdkTest, FirstStartCreatesTheFolderDatabaseStateAndSettings) {
    TOVUClientSDK sdk;
    fs::path config = cfg_.config();
    EXPECT_EQ(sdk.config_dir, config);
    EXPECT_TRUE(fs::is_directory(config / "data"));
    EXPECT_TRUE(fs::is_regular_file(config / "data" / "tovu_shared.db"));
    EXPECT_TRUE(fs::is_directory(config / "backup"));
    // Compares the whole text, so member order, the two-space indent and the absent final newline
    // are all part of what is checked.
    EXPECT_EQ(test::read_file(config / "sdk_config.json"),
              "{\n  \"server_url\": \"" + default_server_url() + "\",\n  \"local_bridge_url\": \"http://127.0.0.1:8350\"\n}");
    EXPECT_TRUE(sdk.store->missing_tables().empty());
    EXPECT_EQ(sdk.store->config_dir(), config);
    EXPECT_EQ(get_shared_store(), sdk.store);
}

TEST_F(SdkTest, BridgeAddressFromTheEnvironmentCountsOnlyWhenTheFileIsCreated) {
    {
        test::ScopedEnv env("TOVU_LOCAL_BRIDGE_URL", "http://127.0.0.1:9999");
        TOVUClientSDK sdk;
        EXPECT_EQ(sdk.get_local_bridge_url(), "http://127.0.0.1:9999");
    }
    // Only the store is reset; sdk_config.json stays in the folder with port 9999 in it, so the
    // second facade reads that file and the 1111 in the environment has no effect.
    testing::reset_shared_store();
    test::ScopedEnv env("TOVU_LOCAL_BRIDGE_URL", "http://127.0.0.1:1111");
    TOVUClientSDK again;
    EXPECT_EQ(again.get_local_bridge_url(), "http://127.0.0.1:9999");
}

// A variable set to empty differs from an unset one: it is written to the new file as "" and does
// not give way to the default address.
TEST_F(SdkTest, EmptyEnvironmentValueIsStoredAndReturnedAsIs) {
    test::ScopedEnv env("TOVU_LOCAL_BRIDGE_URL", "");
    TOVUClientSDK sdk;
    EXPECT_EQ(sdk.get_local_bridge_url(), "");
    EXPECT_EQ(sdk.config()["local_bridge_url"], "");
}

TEST_F(SdkTest, MissingMembersFallBackToTheDefaultsAndOtherMembersAreKept) {
    // One key is absent and one is present but empty: local_bridge_url falls back to the default,
    // while server_url stays "".
    test::write_file(cfg_.config() / "sdk_config.json", R"({"extra": [1], "server_url": ""})");
    test::ScopedEnv env("TOVU_LOCAL_BRIDGE_URL", "http://ignored");
    TOVUClientSDK sdk;
    EXPECT_EQ(sdk.get_local_bridge_url(), kDefaultLocalBridgeUrl);
    EXPECT_EQ(sdk.get_server_url(), "");
    EXPECT_EQ(sdk.config()["extra"], Json::parse("[1]"));
    // The same bytes come back, so filling in a default happens in memory and does not rewrite the
    // user's file.
    EXPECT_EQ(test::read_file(cfg_.config() / "sdk_config.json"), R"({"extra": [1], "server_url": ""})");
}

// Only the literal true is the user's choice; a remote address without it reaches no manager.
TEST_F(SdkTest, RemoteBridgeNeedsTheExplicitSetting) {
    const std::string remote = "http://bridge.example.org:8350";
    const std::pair<const char*, bool> settings[] = {{"true", true}, {"\"true\"", false}, {"1", false}, {"false", false}};
    for (const auto& [value, allowed] : settings) {
        SCOPED_TRACE(value);
        // The value is pasted in as raw JSON, so the second case yields the string "true" and the
        // third the number 1; neither is the boolean true.
        test::write_file(cfg_.config() / "sdk_config.json",
                         std::string(R"({"local_bridge_url": ")") + remote + R"(", "allow_remote_bridge": )" + value + "}");
        TOVUClientSDK sdk;
        EXPECT_EQ(sdk.allows_remote_bridge(), allowed);
        if (!allowed) {
            // The refusal comes back in the result's error member, not as an exception.
            EXPECT_EQ(sdk.modules->launch_module("tovu_kerrow", Json::object())["error"], remote_bridge_refusal(remote));
            Json run = sdk.tools->run_tool("read_file", Json{{"path", "README.md"}});
            EXPECT_EQ(run["error"], remote_bridge_refusal(remote)) << run.dump();
        }
        testing::reset_shared_store();
    }
}

TEST_F(SdkTest, GetSdkBuildsOnceAndRetriesAfterAFailedConstruction) {
    // A failed construction must not be remembered: once the file is valid, the next call has to
    // build normally.
    test::write_file(cfg_.config() / "sdk_config.json", "{not json");
    EXPECT_THROW(get_sdk(), Error);
    test::write_file(cfg_.config() / "sdk_config.json", "{}");
    TOVUClientSDK& first = get_sdk();
    EXPECT_EQ(&first, &get_sdk());
}

TEST_F(SdkTest, WithoutAppdataTheFolderStaysPutWhereverTheProgramStarts) {
    test::TempDir cwd, data_home;
    fs::path old = fs::current_path();
    fs::current_path(cwd.path());
    {
        // Hides APPDATA, so the folder has to come from XDG_DATA_HOME and not from the current
        // directory.
        test::ScopedEnv env("APPDATA", std::nullopt), xdg("XDG_DATA_HOME", data_home.path().string());
        TOVUClientSDK sdk;
        EXPECT_EQ(sdk.config_dir, data_home.path() / "TOVU");
        EXPECT_FALSE(fs::exists(cwd.path() / "TOVU"));
    }
    fs::current_path(old);
}

TEST_F(SdkTest, ProjectsAndConversationsThroughTheManagers) {
    TOVUClientSDK sdk;
    fs::path folder = cfg_.root() / "demo";
    // The trailing slash is dropped on registration, so the stored path has a single spelling.
    EXPECT_EQ(sdk.projects->register_project(folder.string() + "/"), (Json{{"path", folder.string()}}));
    Json list = sdk.projects->list_projects();
    ASSERT_EQ(list.size(), 1u);
    // The id is taken from the answer itself, as it is not known beforehand; the comparison still
    // fixes path and name and allows no further members.
    EXPECT_EQ(list[0], (Json{{"id", list[0]["id"]}, {"path", folder.string()}, {"name", "demo"}}));

    std::string id = sdk.conversations->new_conversation();
    EXPECT_EQ(sdk.conversations->add_message(id, "user", "hello")["status"], "ok");
    EXPECT_EQ(sdk.conversations->get_messages(id)[0]["content"], "hello");
    EXPECT_EQ(sdk.conversations->list_conversations()[0]["title"], "New Conversation");
}

}  // namespace
}  // namespace tovu

namespace tovu {
namespace {

TEST_F(SdkTest, SettlingAConflictOnANoteOfThisDevicesVaultWritesTheNoteAndNeverOutsideIt) {
    // The same device id is given to the engine below, so the vault's own edit counts as this
    // device's side and dev-B's as remote.
    test::write_file(cfg_.config() / "local_bridge_token.json", R"({"device_id": "dev-A"})");
    TOVUClientSDK sdk;
    const fs::path root = path_from_text(sdk.vault->init_global()["root"].get<std::string>());
    sdk.vault->update_hot(root, "mine");
    const fs::path hot = root / "wiki" / "hot.md";
    const std::string mine = test::read_file(hot);
    // Both ids are fetched in one string and split at the first bar.
    Json page = sdk.store->connect()->execAndGet("SELECT id || '|' || vault_id FROM vault_pages WHERE rel_path = 'wiki/hot.md'")
                    .getString();
    const std::string text = page.get<std::string>();
    const std::string page_id = text.substr(0, text.find('|'));
    const std::string vault_id = text.substr(text.find('|') + 1);

    auto remote = [&](const std::string& event_id, const std::string& id, const std::string& rel, const std::string& body) {
        return Json{{"events", Json::array({{{"event_id", event_id}, {"entity_type", "vault_page"}, {"entity_id", id},
                                              {"entity_version", 1}, {"source_device_id", "dev-B"},
                                              {"payload", {{"vault_id", vault_id}, {"rel_path", rel}, {"content", body}}}}})}};
    };
    test::LoopbackServer service;
    // The greatest event ids win at one version, so both remote texts replace what is here.
    service.enqueue("/api/sync/pull", {.body = remote("ffffffff-0000", page_id, "wiki/hot.md", "theirs").dump()});
    // Two differing texts for the unknown page "evil" at version 1: the first creates the row, the
    // second makes the conflict.
    service.enqueue("/api/sync/pull", {.body = remote("aaaa", "evil", "../../outside.md", "first").dump()});
    service.enqueue("/api/sync/pull", {.body = remote("ffffffff-0001", "evil", "../../outside.md", "second").dump()});
    SyncEngine engine({.store = sdk.store, .server_url = service.url(), .user_id = "local", .device_id = "dev-A"});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.pull_and_apply()["new"], 1);

    Json open = sdk.sync->conflicts();
    ASSERT_EQ(open.size(), 2u);
    // The order of the open conflicts is not assumed; the page id tells them apart.
    const Json& on_hot = open[0]["entity_id"] == page_id ? open[0] : open[1];
    const Json& on_evil = open[0]["entity_id"] == page_id ? open[1] : open[0];
    ASSERT_EQ(on_hot["count"], 2);
    EXPECT_EQ(on_hot["sides"][0]["text"], "theirs");
    EXPECT_EQ(on_hot["sides"][1]["text"], mine);
    EXPECT_EQ(on_hot["sides"][1]["local"], true);

    // The remote text reached the note with its row (the text it replaced is the conflict's side);
    // settling for it keeps the note as it is.
    EXPECT_EQ(test::read_file(hot), "theirs");
    // Settling makes a new version above the conflicting ones, 1 + 1 = 2, and queues it with the
    // winning remote event as its parent.
    Json settled = sdk.sync->resolve(on_hot["conflict_id"], "remote");
    EXPECT_EQ(settled["version"], 2);
    EXPECT_EQ(test::read_file(hot), "theirs");
    Json queued = sdk.store->list_pending_sync_events("local", 1000).back();
    EXPECT_EQ(queued["entity_id"], page_id);
    EXPECT_EQ(queued["entity_version"], 2);
    EXPECT_EQ(queued["parent_event_id"], "ffffffff-0000");

    // A page row whose path leads out of the vault never becomes a file.
    EXPECT_THROW(sdk.sync->resolve(on_evil["conflict_id"], "local"), FileError);
    // Two steps up from the vault root is where "../../outside.md" would land.
    EXPECT_FALSE(fs::exists(root.parent_path().parent_path() / "outside.md"));
    // The failed settlement leaves its conflict open; only the one on the hot page is gone.
    EXPECT_EQ(sdk.sync->conflicts().size(), 1u);
}

}  // namespace
}  // namespace tovu
