#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/store/migrate.hpp"

namespace tovu {
namespace {

class SdkTest : public ::testing::Test {
protected:
    void TearDown() override {
        testing::reset_sdk();
        testing::reset_shared_store();
    }
    test::TempConfig cfg_;
    test::ScopedEnv bridge_{"TOVU_LOCAL_BRIDGE_URL", std::nullopt};
};

TEST_F(SdkTest, FirstStartCreatesTheFolderDatabaseStateAndSettings) {
    TOVUClientSDK sdk;
    fs::path config = cfg_.config();
    EXPECT_EQ(sdk.config_dir, config);
    EXPECT_TRUE(fs::is_directory(config / "data"));
    EXPECT_TRUE(fs::is_regular_file(config / "data" / "tovu_shared.db"));
    EXPECT_TRUE(fs::is_directory(config / "backup"));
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
    testing::reset_shared_store();
    test::ScopedEnv env("TOVU_LOCAL_BRIDGE_URL", "http://127.0.0.1:1111");
    TOVUClientSDK again;
    EXPECT_EQ(again.get_local_bridge_url(), "http://127.0.0.1:9999");
}

TEST_F(SdkTest, EmptyEnvironmentValueIsStoredAndReturnedAsIs) {
    test::ScopedEnv env("TOVU_LOCAL_BRIDGE_URL", "");
    TOVUClientSDK sdk;
    EXPECT_EQ(sdk.get_local_bridge_url(), "");
    EXPECT_EQ(sdk.config["local_bridge_url"], "");
}

TEST_F(SdkTest, MissingMembersFallBackToTheDefaultsAndOtherMembersAreKept) {
    test::write_file(cfg_.config() / "sdk_config.json", R"({"extra": [1], "server_url": ""})");
    test::ScopedEnv env("TOVU_LOCAL_BRIDGE_URL", "http://ignored");
    TOVUClientSDK sdk;
    EXPECT_EQ(sdk.get_local_bridge_url(), kDefaultLocalBridgeUrl);
    EXPECT_EQ(sdk.get_server_url(), "");
    EXPECT_EQ(sdk.config["extra"], Json::parse("[1]"));
    EXPECT_EQ(test::read_file(cfg_.config() / "sdk_config.json"), R"({"extra": [1], "server_url": ""})");
}

TEST_F(SdkTest, GetSdkBuildsOnceAndRetriesAfterAFailedConstruction) {
    test::write_file(cfg_.config() / "sdk_config.json", "{not json");
    EXPECT_THROW(get_sdk(), Error);
    test::write_file(cfg_.config() / "sdk_config.json", "{}");
    TOVUClientSDK& first = get_sdk();
    EXPECT_EQ(&first, &get_sdk());
}

TEST_F(SdkTest, WithoutAppdataTheFolderIsInTheCurrentDirectory) {
    test::TempDir cwd;
    fs::path old = fs::current_path();
    fs::current_path(cwd.path());
    {
        test::ScopedEnv env("APPDATA", std::nullopt);
        TOVUClientSDK sdk;
        EXPECT_EQ(fs::canonical(sdk.config_dir), fs::canonical(cwd.path() / "TOVU"));
    }
    fs::current_path(old);
}

TEST_F(SdkTest, ProjectsAndConversationsThroughTheManagers) {
    TOVUClientSDK sdk;
    fs::path folder = cfg_.root() / "demo";
    EXPECT_EQ(sdk.projects->register_project(folder.string() + "/"), (Json{{"path", folder.string()}}));
    Json list = sdk.projects->list_projects();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (Json{{"id", list[0]["id"]}, {"path", folder.string()}, {"name", "demo"}}));

    std::string id = sdk.conversations->new_conversation();
    EXPECT_EQ(sdk.conversations->add_message(id, "user", "hello")["status"], "ok");
    EXPECT_EQ(sdk.conversations->get_messages(id)[0]["content"], "hello");
    EXPECT_EQ(sdk.conversations->list_conversations()[0]["title"], "New Conversation");
}

}  // namespace
}  // namespace tovu
