// Backups, project deletions, the factory reset and restore.
#include <gmock/gmock.h>

#include <regex>

#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/sync/sync_engine.hpp"
#include "tovu_client_sdk/vault/cleanup.hpp"
#include "tovu_client_sdk/vault/vault_fixture.hpp"

namespace tovu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(path_text(entry.path().filename()));
    return names;
}

Json manifest_of(const std::string& backup) { return parse_json(read_file(path_from_text(backup) / "manifest.json")); }

class CleanupTest : public VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        set_device_id("\"dev-1\"");
        project = tc.root() / "work" / "Alpha";
        fs::create_directories(project);
        manager().init_project(path_text(project));
    }

    std::shared_ptr<VaultCleanupManager> plain() { return manager().cleanup_manager(); }

    std::shared_ptr<VaultCleanupManager> with_engine() {
        auto engine = std::make_shared<SyncEngine>(SyncEngineOptions{.store = manager().store(),
                                                                     .server_url = "http://127.0.0.1:9",
                                                                     .user_id = "local",
                                                                     .device_id = "dev-1"});
        return std::make_shared<VaultCleanupManager>(
            VaultCleanupOptions{.store = manager().store(), .sync_engine = engine, .user_id = "local"});
    }

    fs::path global() { return tc.config() / "vault" / "global"; }
    fs::path project_vault() { return project / ".tovu" / "vault"; }

    fs::path project;
};

TEST(VaultSlugTest, SlugsKeepLettersOfEveryScriptAndFallBackToTheUuid) {
    EXPECT_EQ(detail::entity_slug("C:\\Work\\Alpha"), "C__Work_Alpha");
    EXPECT_EQ(detail::entity_slug("/home/me/Проекты/Альфа-2.0"), "home_me_Проекты_Альфа-2.0");
    EXPECT_EQ(detail::entity_slug("._.a b._."), "a_b");

    std::string hex = uuid5_url(":\\::\\");
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    EXPECT_EQ(detail::entity_slug(":\\::\\"), hex.substr(0, 16));

    EXPECT_EQ(detail::entity_slug(std::string(200, 'a')), std::string(80, 'a'));
    const std::string cyrillic = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "ж";
        return s;
    }();
    EXPECT_EQ(utf8_length(detail::entity_slug(cyrillic)), 80u);
    // The cut comes after the ends were stripped, so it may leave a "_" at the end.
    EXPECT_EQ(detail::entity_slug(std::string(79, 'a') + ":bbb"), std::string(79, 'a') + "_");
}

TEST(VaultSlugTest, BackupFolderNamesCarryScopeSlugAndUtcSecond) {
    const auto when = std::chrono::sys_days{std::chrono::year{2024} / 1 / 31} + std::chrono::hours(23) +
                      std::chrono::minutes(59) + std::chrono::seconds(59);
    EXPECT_EQ(detail::backup_folder_name("global_vault", std::nullopt, when), "global_vault_20240131_235959");
    EXPECT_EQ(detail::backup_folder_name("project_local_delete", "C:\\Work\\Alpha", when),
              "project_local_delete_C__Work_Alpha_20240131_235959");
}

TEST_F(CleanupTest, ManifestsListTheirMembersInOrder) {
    ScopedEnv module("TOVU_MODULE_ID", "");
    Json result = plain()->delete_local_project(path_text(project));
    Json manifest = manifest_of(result["backup_path"]);
    std::vector<std::string> keys;
    for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("backup_id", "scope", "entity_id", "created_at", "created_device_id",
                                  "created_module_id"));
    EXPECT_EQ(manifest["backup_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(manifest["scope"], "project_local_delete");
    EXPECT_EQ(manifest["entity_id"], path_text(project));
    EXPECT_EQ(manifest["created_device_id"], "dev-1");
    EXPECT_EQ(manifest["created_module_id"], "tovu_workspace");
    EXPECT_TRUE(manifest_of(plain()->backup_global_vault())["entity_id"].is_null());
}

TEST_F(CleanupTest, TwoBackupsWithinOneSecondShareTheirFolder) {
    auto cleanup = plain();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const fs::path a = cleanup->_create_backup_dir("global_vault", std::nullopt);
        cleanup->_write_manifest(a, "global_vault", std::nullopt);
        const std::string first_id = manifest_of(path_text(a))["backup_id"];
        const fs::path b = cleanup->_create_backup_dir("global_vault", std::nullopt);
        if (a != b) continue;  // the second turned over in between
        cleanup->_write_manifest(b, "global_vault", std::nullopt);
        EXPECT_NE(manifest_of(path_text(b))["backup_id"], first_id);
        return;
    }
    FAIL() << "no two backups fell into one second";
}

TEST_F(CleanupTest, LocalDeletionBacksUpAndRemovesOnlyTheVaultFolder) {
    write_file(project_vault() / "wiki" / "mine.md", "my note");
    write_file(project / ".tovu" / "artifacts" / "a.txt", "artifact");
    Json result = plain()->delete_local_project(path_text(project));

    EXPECT_EQ(result["status"], "ok");
    const fs::path backup = path_from_text(result["backup_path"].get<std::string>());
    EXPECT_EQ(backup.parent_path(), tc.config() / "backup");
    EXPECT_THAT(path_text(backup.filename()), ::testing::StartsWith("project_local_delete_"));
    EXPECT_EQ(read_file(backup / "vault_project" / "wiki" / "mine.md"), "my note");
    EXPECT_TRUE(fs::exists(backup / "vault_project" / ".obsidian" / "app.json"));
    EXPECT_FALSE(fs::exists(project_vault()));
    EXPECT_TRUE(fs::exists(project / ".tovu" / "artifacts" / "a.txt"));
    EXPECT_EQ(rows("SELECT id FROM vaults").size(), 1u);
    EXPECT_THAT(events("project"), IsEmpty());

    // Again, now without a vault folder: a backup holding only its manifest.
    Json again = plain()->delete_all_devices_project(path_text(project));
    EXPECT_THAT(names_in(path_from_text(again["backup_path"].get<std::string>())), ElementsAre("manifest.json"));
    EXPECT_THAT(events("project"), IsEmpty());
}

TEST_F(CleanupTest, WithAnEngineOnlyTheFirstDeletionOfAProjectIsQueued) {
    auto cleanup = with_engine();
    cleanup->delete_local_project(path_text(project));
    cleanup->delete_all_devices_project(path_text(project));
    Json queued = events("project");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["event_type"], "delete");
    EXPECT_EQ(queued[0]["entity_id"], path_text(project));
    EXPECT_EQ(queued[0]["payload"],
              Json({{"delete_scope", "local_only"}, {"project_root_path", path_text(project)}}));
}

TEST_F(CleanupTest, AllDevicesDeletionAnnouncesItsBackupPath) {
    Json result = with_engine()->delete_all_devices_project(path_text(project));
    Json queued = events("project");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["payload"].dump(),
              Json({{"delete_scope", "all_devices"},
                    {"project_root_path", path_text(project)},
                    {"backup_path", result["backup_path"]}})
                  .dump());
    EXPECT_EQ(manifest_of(result["backup_path"])["scope"], "project_all_devices_delete");
}

TEST_F(CleanupTest, FactoryResetRemovesDatabaseAndGlobalVaultOnly) {
    manager().init_global();
    write_file(tc.config() / "sdk_config.json", "{}");
    write_file(tc.config() / "auth_tokens.json", "{}");
    write_file(tc.config() / "backup" / "older" / "keep.txt", "x");
    Json result = plain()->factory_reset_local();

    EXPECT_EQ(result["status"], "ok");
    const fs::path backup = path_from_text(result["backup_path"].get<std::string>());
    EXPECT_THAT(names_in(backup), UnorderedElementsAre("manifest.json", "vault_global", "tovu_shared.db"));
    EXPECT_TRUE(fs::exists(backup / "vault_global" / "wiki" / "index.md"));
    EXPECT_FALSE(fs::exists(store().db_path()));
    EXPECT_FALSE(fs::exists(global()));
    EXPECT_TRUE(fs::exists(tc.config() / "sdk_config.json"));
    EXPECT_TRUE(fs::exists(tc.config() / "auth_tokens.json"));
    EXPECT_TRUE(fs::exists(tc.config() / "local_bridge_token.json"));
    EXPECT_TRUE(fs::exists(tc.config() / "backup" / "older" / "keep.txt"));
    EXPECT_TRUE(fs::exists(project_vault()));
}

TEST_F(CleanupTest, RestoreMergesTheGlobalVaultAndReplacesTheDatabase) {
    manager().init_global();
    const std::string backup = plain()->backup_global_vault();
    const std::string db_before = read_file(store().db_path());
    write_file(global() / "wiki" / "index.md", "edited after the backup");
    write_file(global() / "wiki" / "added.md", "added after the backup");
    manager().update_hot(global(), "changes the database");
    ASSERT_NE(read_file(store().db_path()), db_before);

    EXPECT_EQ(plain()->restore_from_backup(backup), Json({{"status", "ok"}}));
    EXPECT_EQ(read_file(global() / "wiki" / "index.md").substr(0, 20), "# TOVU Global Vault\n");
    EXPECT_EQ(read_file(global() / "wiki" / "added.md"), "added after the backup");
    EXPECT_EQ(read_file(store().db_path()), db_before);

    // After a factory reset the folders are created again.
    const std::string reset_backup = plain()->factory_reset_local()["backup_path"];
    fs::remove_all(tc.config() / "vault");
    fs::remove_all(tc.config() / "data");
    EXPECT_EQ(plain()->restore_from_backup(reset_backup)["status"], "ok");
    EXPECT_TRUE(fs::exists(global() / "wiki" / "added.md"));
    EXPECT_TRUE(fs::exists(store().db_path()));
}

TEST_F(CleanupTest, RestoreRefusesWhatItCannotRestore) {
    const std::string project_backup = plain()->delete_local_project(path_text(project))["backup_path"];
    EXPECT_EQ(plain()->restore_from_backup(project_backup),
              Json({{"status", "error"}, {"message", "unsupported scope: project_local_delete"}}));
    EXPECT_EQ(plain()->restore_from_backup(path_text(tc.root())),
              Json({{"status", "error"}, {"message", "manifest.json not found"}}));

    const fs::path odd = tc.root() / "odd";
    write_file(odd / "manifest.json", "{\"backup_id\": \"x\"}");
    EXPECT_EQ(plain()->restore_from_backup(path_text(odd))["message"], "unsupported scope: ");
    write_file(odd / "manifest.json", "[1, 2]");
    EXPECT_THROW(plain()->restore_from_backup(path_text(odd)), ParseError);
    write_file(odd / "manifest.json", "{broken");
    EXPECT_THROW(plain()->restore_from_backup(path_text(odd)), ParseError);
}

TEST_F(CleanupTest, SecondHotCacheResetWritesTheClearedPageWithoutARecord) {
    EXPECT_TRUE(plain()->cleanup_hot_cache(path_text(project_vault())));
    const std::string page = read_file(project_vault() / "wiki" / "hot.md");
    EXPECT_TRUE(std::regex_match(page, std::regex("---\nupdated: [0-9T:.-]+\n---\n\n# Hot Cache\n\n\\*Cache cleared\\*\n")))
        << page;
    EXPECT_THAT(rows("SELECT id FROM vault_pages"), IsEmpty());
}

TEST_F(CleanupTest, GetCleanupManagerMakesAnEngineOnlyWithAuthAndAnAddress) {
    auto auth = std::make_shared<TOVUAuth>(tc.config());
    EXPECT_EQ(get_cleanup_manager(tc.config())->sync_engine(), nullptr);
    EXPECT_EQ(get_cleanup_manager(tc.config(), {.auth = auth})->sync_engine(), nullptr);
    auto announced = get_cleanup_manager(tc.config(), {.auth = auth, .server_url = "http://127.0.0.1:9"});
    ASSERT_NE(announced->sync_engine(), nullptr);
    EXPECT_EQ(announced->sync_engine()->user_id(), "local");
    EXPECT_EQ(announced->sync_engine()->device_id(), "dev-1");
    EXPECT_EQ(plain()->sync_engine(), nullptr);
    EXPECT_EQ(plain()->backup_root(), tc.config() / "backup");
}

}  // namespace
}  // namespace tovu::test
