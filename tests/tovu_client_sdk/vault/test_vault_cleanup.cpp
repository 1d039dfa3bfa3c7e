// Backups, project deletions, the factory reset and restore.
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>

#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/store/tool_records.hpp"
#include "tovu_client_sdk/sync/sync_engine.hpp"
#include "tovu_client_sdk/vault/cleanup.hpp"
#include "tovu_client_sdk/vault/vault_files.hpp"
#include "tovu_client_sdk/vault/vault_fixture.hpp"

namespace tovu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Lists one level of a folder in whatever order the file system gives, so callers match names
// unordered or compare listings of a folder that did not change. Throws when the folder does not
// exist.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(path_text(entry.path().filename()));
    return names;
}

// The files this process holds open whose name begins with that of `path` (a removed file's name
// ends in " (deleted)").
std::vector<std::string> open_files_named(const fs::path& path) {
    // Reads the links under /proc/self/fd, where Linux shows each open descriptor as a link to its
    // file. Where that folder cannot be opened the result is empty, which reads the same as
    // "nothing open"; a caller that expects emptiness has to see a non-empty result first.
    std::vector<std::string> open;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = path_text(fs::read_symlink(fd.path(), ec));
        // A prefix match rather than equality, so the " (deleted)" ending still counts, and so do
        // sibling files named after the database with a suffix.
        if (!ec && target.starts_with(path_text(path))) open.push_back(target);
    }
    return open;
}

// Takes the backup path as the text the manager returns. The result keeps the members in file
// order, which the test of the manifest's order depends on.
Json manifest_of(const std::string& backup) { return parse_json(read_file(path_from_text(backup) / "manifest.json")); }

// Each test starts with device id dev-1 and one initialised project at work/Alpha. The global
// vault is not set up here: tests that need it call init_global() themselves, and one puts a link
// in its place instead.
class CleanupTest : public VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        // The inner quotes are part of the value handed over; the manifest and the engine are
        // later expected to show dev-1 without them.
        set_device_id("\"dev-1\"");
        project = tc.root() / "work" / "Alpha";
        fs::create_directories(project);
        manager().init_project(path_text(project));
    }

    // The manager without a sync engine: its deletions work on this device and queue no events.
    std::shared_ptr<VaultCleanupManager> plain() { return manager().cleanup_manager(); }

    // A manager built by hand around the fixture's own store, so the events it queues can be read
    // back through events(). The server address only has to be present, since the tests look at
    // the queue and ask for no exchange.
    std::shared_ptr<VaultCleanupManager> with_engine() {
        auto engine = std::make_shared<SyncEngine>(SyncEngineOptions{.store = manager().store(),
                                                                     .server_url = "http://127.0.0.1:9",
                                                                     .user_id = "local",
                                                                     .device_id = "dev-1"});
        return std::make_shared<VaultCleanupManager>(
            VaultCleanupOptions{.store = manager().store(), .sync_engine = engine, .user_id = "local"});
    }

    // Worked out from the configuration folder instead of asked of the manager, so it can be used
    // before the vault exists and after a reset has removed it.
    fs::path global() { return tc.config() / "vault" / "global"; }
    fs::path project_vault() { return project / ".tovu" / "vault"; }

    fs::path project;
};

// A slug is made by turning separators into "_", stripping "_" and "." from both ends, then
// cutting to 80 characters. The order matters, as the last case shows.
TEST(VaultSlugTest, SlugsKeepLettersOfEveryScriptAndFallBackToTheUuid) {
    // ":" and "\" each give their own "_", so "C:\" becomes "C__": runs are not merged. In the
    // next case the leading "/" also becomes "_" but is stripped, while "-" and "." inside the
    // name stay.
    EXPECT_EQ(detail::entity_slug("C:\\Work\\Alpha"), "C__Work_Alpha");
    EXPECT_EQ(detail::entity_slug("/home/me/Проекты/Альфа-2.0"), "home_me_Проекты_Альфа-2.0");
    EXPECT_EQ(detail::entity_slug("._.a b._."), "a_b");

    // Each character of this text is a separator, so stripping leaves nothing. The slug is then
    // the first 16 of the 32 hex digits left once the dashes are taken out of the text's UUID.
    std::string hex = uuid5_url(":\\::\\");
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    EXPECT_EQ(detail::entity_slug(":\\::\\"), hex.substr(0, 16));

    EXPECT_EQ(detail::entity_slug(std::string(200, 'a')), std::string(80, 'a'));
    // The limit counts characters, not bytes: this letter takes two bytes in UTF-8, so 100 of them
    // are 200 bytes and the slug keeps 80 letters in 160 bytes. A cut at 80 bytes would keep only
    // 40.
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
    // A fixed moment built from calendar parts, so the expected name depends on neither the clock
    // nor the machine's time zone: 2024-01-31 23:59:59 gives 20240131_235959.
    const auto when = std::chrono::sys_days{std::chrono::year{2024} / 1 / 31} + std::chrono::hours(23) +
                      std::chrono::minutes(59) + std::chrono::seconds(59);
    // Without an entity the slug and its separator are both left out, so the scope is followed
    // directly by the date.
    EXPECT_EQ(detail::backup_folder_name("global_vault", std::nullopt, when), "global_vault_20240131_235959");
    EXPECT_EQ(detail::backup_folder_name("project_local_delete", "C:\\Work\\Alpha", when),
              "project_local_delete_C__Work_Alpha_20240131_235959");
}

TEST_F(CleanupTest, ManifestsListTheirMembersInOrder) {
    // Pins the variable for this test, so a module id set in the environment of whoever runs it
    // cannot change the expected created_module_id.
    ScopedEnv module("TOVU_MODULE_ID", "");
    Json result = plain()->delete_local_project(path_text(project));
    Json manifest = manifest_of(result["backup_path"]);
    std::vector<std::string> keys;
    // Walks the members as parsed to check their order. A Json type that sorted its keys would
    // fail here, with created_at ahead of scope.
    for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("backup_id", "scope", "entity_id", "created_at", "created_device_id",
                                  "created_module_id", "files"));
    // 36 is the length of a UUID written with its four dashes; only the length is checked, not the
    // value.
    EXPECT_EQ(manifest["backup_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(manifest["scope"], "project_local_delete");
    EXPECT_EQ(manifest["entity_id"], path_text(project));
    EXPECT_EQ(manifest["created_device_id"], "dev-1");
    EXPECT_EQ(manifest["created_module_id"], "tovu_workspace");
    EXPECT_TRUE(manifest_of(plain()->backup_global_vault())["entity_id"].is_null());
}

// Backups of one second whose names agree (the same entity, or slugs that cannot tell two
// entities apart) each keep a folder of their own, with their own files and a manifest that lists
// exactly those.
TEST_F(CleanupTest, BackupsWhoseNamesAgreeNeverShareAFolder) {
    // 90 letters in one folder name already pass the 80-character limit of a slug, so the "/one"
    // and "/two" added below are cut off and both paths give the same slug.
    const std::string long_start = path_text(tc.root() / std::string(90, 'p'));
    // Three ways for names to agree: the same project twice, a space that becomes the "_" the
    // other path already has, and two paths that differ only after the cut.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {path_text(project), path_text(project)},
        {path_text(tc.root() / "a b"), path_text(tc.root() / "a_b")},
        {long_start + "/one", long_start + "/two"},
    };
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(first + " / " + second);
        std::vector<std::string> backups;
        for (const auto& root : {first, second}) {
            // Needed in each round: in the first pair the second round works on the same root,
            // whose vault folder the first deletion has just removed.
            manager().init_project(root);
            // The note holds its own root path, so reading it back from a backup tells which
            // project the files came from. In the first pair both texts are the same, and the
            // separate folders are shown by the differing paths.
            write_file(path_from_text(root) / ".tovu" / "vault" / "wiki" / "own.md", root);
            backups.push_back(plain()->delete_local_project(root)["backup_path"]);
        }
        // Stops the test here if the folders are the same, since the checks below compare the two
        // backups with each other's expected content.
        ASSERT_NE(backups[0], backups[1]);
        for (std::size_t i = 0; i < 2; ++i) {
            const fs::path backup = path_from_text(backups[i]);
            EXPECT_EQ(read_file(backup / "vault_project" / "wiki" / "own.md"), i == 0 ? first : second);
            const Json manifest = manifest_of(backups[i]);
            EXPECT_EQ(manifest["entity_id"], i == 0 ? first : second);
            std::size_t on_disk = 0;
            for (const auto& entry : fs::recursive_directory_iterator(backup)) on_disk += entry.is_regular_file();
            // The manifest lists the files beside it but not itself, hence the one extra file on
            // disk.
            EXPECT_EQ(manifest["files"].size() + 1, on_disk);
        }
    }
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
    // The vault's row stays in the table although its folder is gone; the query does not look at
    // the deleted column.
    EXPECT_EQ(rows("SELECT id FROM vaults").size(), 1u);
    // This manager has no engine, so nothing is queued for other devices. The same holds below for
    // the deletion meant for all devices.
    EXPECT_THAT(events("project"), IsEmpty());

    // Again, now without a vault folder: a backup holding only its manifest.
    Json again = plain()->delete_all_devices_project(path_text(project));
    EXPECT_THAT(names_in(path_from_text(again["backup_path"].get<std::string>())), ElementsAre("manifest.json"));
    EXPECT_THAT(events("project"), IsEmpty());
}

// Links are backed up through and removed as links: whatever they lead to, outside the project
// or the configuration folder, is never touched.
TEST_F(CleanupTest, DeletionsAndTheResetNeverFollowALinkOutOfTheVault) {
    // Stands for the user's data outside the project. The links below lead here, and each part is
    // read again afterwards to show that only the links went.
    const fs::path elsewhere = tc.root() / "elsewhere";
    write_file(elsewhere / "tovu" / "vault" / "wiki" / "note.md", "kept");
    write_file(elsewhere / "tovu" / "artifacts" / "a.txt", "artifact");
    write_file(elsewhere / "vault" / "wiki" / "note.md", "kept");
    write_file(elsewhere / "outside.md", "outside");
    const auto project_at = [&](const std::string& name) {
        const fs::path root = tc.root() / name;
        fs::create_directories(root);
        return root;
    };

    // .tovu itself a link.
    const fs::path linked_tovu = project_at("linked-tovu");
    fs::create_symlink(elsewhere / "tovu", linked_tovu / ".tovu");
    Json result = plain()->delete_local_project(path_text(linked_tovu));
    EXPECT_EQ(read_file(path_from_text(result["backup_path"].get<std::string>()) / "vault_project/wiki/note.md"), "kept");
    // Asks about the directory entry itself. fs::exists would follow a link and answer for its
    // target, so a link left dangling would pass as removed.
    EXPECT_FALSE(detail::entry_exists(linked_tovu / ".tovu"));
    EXPECT_EQ(read_file(elsewhere / "tovu" / "vault" / "wiki" / "note.md"), "kept");
    EXPECT_EQ(read_file(elsewhere / "tovu" / "artifacts" / "a.txt"), "artifact");

    // The vault folder a link, and a link inside a real vault.
    const fs::path linked_vault = project_at("linked-vault");
    fs::create_directories(linked_vault / ".tovu");
    fs::create_symlink(elsewhere / "vault", linked_vault / ".tovu" / "vault");
    plain()->delete_local_project(path_text(linked_vault));
    EXPECT_FALSE(detail::entry_exists(linked_vault / ".tovu" / "vault"));
    // Only the link named vault is removed here; .tovu is a real folder this time and stays,
    // unlike the case above where .tovu was the link.
    EXPECT_TRUE(fs::is_directory(linked_vault / ".tovu"));
    EXPECT_EQ(read_file(elsewhere / "vault" / "wiki" / "note.md"), "kept");
    // One link to a file and one to a folder, the second leading to the parent of all the outside
    // data: a removal that went through it would delete everything these checks read.
    fs::create_symlink(elsewhere / "outside.md", project_vault() / "wiki" / "link.md");
    fs::create_symlink(elsewhere, project_vault() / "folder-link");
    plain()->delete_local_project(path_text(project));
    EXPECT_FALSE(detail::entry_exists(project_vault()));
    EXPECT_EQ(read_file(elsewhere / "outside.md"), "outside");

    // A global vault that is a link: backed up through it, then the link goes and the notes stay.
    fs::create_directories(global().parent_path());
    // The link can take this place because the test never called init_global(), so there is no
    // global vault folder yet.
    fs::create_symlink(elsewhere / "vault", global());
    const fs::path backup = path_from_text(plain()->factory_reset_local()["backup_path"].get<std::string>());
    EXPECT_EQ(read_file(backup / "vault_global" / "wiki" / "note.md"), "kept");
    EXPECT_FALSE(detail::entry_exists(global()));
    EXPECT_EQ(read_file(elsewhere / "vault" / "wiki" / "note.md"), "kept");
}

TEST_F(CleanupTest, WithAnEngineOnlyTheFirstDeletionOfAProjectIsQueued) {
    auto cleanup = with_engine();
    cleanup->delete_local_project(path_text(project));
    // The second call asks for the wider scope, yet the queue keeps a single event, the local_only
    // one of the first call. Its payload carries no backup path.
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
    // Compared as text, so the order of the members counts as well as their values. The backup
    // path must be the same one the caller was given.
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
    // Kept connections, the store's and the tool records', hold the database open up to the reset;
    // none may keep the removed file (and what it held) alive after it.
    ToolRecords records(store().db_path());
    // This call and the next make the two objects use the database, so that both may hold a
    // connection open when the reset comes.
    records.ensure_audit_schema();
    store().count_conversations();
    // Shows that the helper can see the open database at all; without this, the empty result after
    // the reset would prove nothing.
    ASSERT_THAT(open_files_named(store().db_path()), Not(IsEmpty()));
    Json result = plain()->factory_reset_local();
    EXPECT_THAT(open_files_named(store().db_path()), IsEmpty());

    EXPECT_EQ(result["status"], "ok");
    const fs::path backup = path_from_text(result["backup_path"].get<std::string>());
    EXPECT_THAT(names_in(backup), UnorderedElementsAre("manifest.json", "vault_global", "tovu_shared.db"));
    EXPECT_TRUE(fs::exists(backup / "vault_global" / "wiki" / "index.md"));
    EXPECT_FALSE(fs::exists(store().db_path()));
    EXPECT_FALSE(fs::exists(global()));
    EXPECT_TRUE(fs::exists(tc.config() / "sdk_config.json"));
    EXPECT_TRUE(fs::exists(tc.config() / "auth_tokens.json"));
    EXPECT_TRUE(fs::exists(tc.config() / "local_bridge_token.json"));
    // An older backup sits in the very folder the reset writes its own backup to, and must outlive
    // it.
    EXPECT_TRUE(fs::exists(tc.config() / "backup" / "older" / "keep.txt"));
    // Project vaults are outside the reset: only the global one goes.
    EXPECT_TRUE(fs::exists(project_vault()));
}

// The process that reset the device goes on: its store sets the database up again at the next
// operation, instead of failing with "no such table".
TEST_F(CleanupTest, TheStoreWorksAgainAfterAFactoryReset) {
    manager().init_global();
    const std::string before = store().new_conversation("before");
    ASSERT_EQ(plain()->factory_reset_local()["status"], "ok");
    // The first operation after the database file was removed. It has to create the tables again,
    // and the count of 0 shows that the earlier conversation did not come back.
    EXPECT_EQ(store().count_conversations(), 0);
    const std::string after = store().new_conversation("after");
    store().add_message(after, "user", "hello again");
    EXPECT_EQ(store().count_conversations(), 1);
    EXPECT_NE(after, before);
    EXPECT_TRUE(store().missing_tables().empty());
}

// Stopped while it backs up, the reset removes nothing and leaves no backup behind; stopped once
// the removal has begun, it runs to its end.
TEST_F(CleanupTest, FactoryResetStopsDuringItsBackupOnlyAndSaysEachStage) {
    manager().init_global();
    for (int i = 0; i < 50; ++i) write_file(global() / "wiki" / ("note" + std::to_string(i) + ".md"), "text");
    // The folder must already exist, or the listing would throw; it holds the copy made at the
    // first start. Comparing with this list later shows that the stopped backup left no folder
    // behind.
    const auto backups_before = names_in(tc.config() / "backup");
    CancelHandle cancel = make_cancel_handle();
    std::vector<std::string> steps;
    int copied = 0;
    // Stops in the middle of the vault's copy, from the stage callback of the first stage.
    auto stop_during_backup = [&](const std::string& step) {
        steps.push_back(step);
        if (++copied == 1) cancel->cancel();
    };
    EXPECT_THROW(plain()->factory_reset_local({.cancel = cancel, .step = stop_during_backup}), CancelledError);
    // One stage only: the reset stopped before it announced the removal, which is why the database
    // and the last note written are still there.
    EXPECT_EQ(steps, (std::vector<std::string>{"Backing up the database and the global vault..."}));
    EXPECT_TRUE(fs::exists(store().db_path()));
    EXPECT_TRUE(fs::exists(global() / "wiki" / "note49.md"));
    EXPECT_EQ(names_in(tc.config() / "backup"), backups_before);

    // A new handle, because the first one stays cancelled and would stop this reset during its
    // backup as well.
    CancelHandle late = make_cancel_handle();
    steps.clear();
    Json result = plain()->factory_reset_local({.cancel = late, .step = [&](const std::string& step) {
                                                    steps.push_back(step);
                                                    // Cancels at the moment the removal is announced.
                                                    // From there a stop would leave the device half
                                                    // reset, so the call must still return "ok" with
                                                    // both the database and the vault gone.
                                                    if (step.starts_with("Removing")) late->cancel();
                                                }});
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(steps.size(), 2u);
    EXPECT_FALSE(fs::exists(store().db_path()));
    EXPECT_FALSE(fs::exists(global()));
    EXPECT_TRUE(fs::is_directory(path_from_text(result["backup_path"].get<std::string>()) / "vault_global"));
}

TEST_F(CleanupTest, RestoreMergesTheGlobalVaultAndReplacesTheDatabase) {
    manager().init_global();
    const std::string backup = plain()->backup_global_vault();
    // Path and version of each recorded page: a small picture of the database that can be compared
    // before and after a restore.
    const auto pages = [&] { return rows("SELECT rel_path, version FROM vault_pages ORDER BY rel_path"); };
    const Json pages_before = pages();
    // These two writes change files on disk only. The database changes through update_hot() below,
    // which adds one page row, so folder and database can be checked apart.
    write_file(global() / "wiki" / "index.md", "edited after the backup");
    write_file(global() / "wiki" / "added.md", "added after the backup");
    manager().update_hot(global(), "changes the database");
    ASSERT_NE(pages(), pages_before);

    Json restored = plain()->restore_from_backup(backup);
    EXPECT_EQ(restored["status"], "ok");
    // The 20 characters are the first line, 19 plus its line break, so the check does not depend
    // on the rest of the page.
    EXPECT_EQ(read_file(global() / "wiki" / "index.md").substr(0, 20), "# TOVU Global Vault\n");
    // The vault is merged: files in the backup overwrite those on disk, and a note the backup does
    // not know stays. The database is replaced as a whole, so the row added since is gone.
    EXPECT_EQ(read_file(global() / "wiki" / "added.md"), "added after the backup");
    EXPECT_EQ(pages(), pages_before);

    // The restore first backed up what it replaced: restoring that backup undoes the restore.
    const std::string undo = restored["backup_path"];
    ASSERT_NE(undo, backup);
    EXPECT_EQ(manifest_of(undo)["scope"], "global_vault");
    EXPECT_EQ(plain()->restore_from_backup(undo)["status"], "ok");
    EXPECT_EQ(read_file(global() / "wiki" / "index.md"), "edited after the backup");
    // The one row more is the hot page recorded before the first restore.
    EXPECT_EQ(pages().size(), pages_before.size() + 1);

    // After a factory reset the folders are created again.
    const std::string reset_backup = plain()->factory_reset_local()["backup_path"];
    // Removes the parent folders too, so the restore cannot count on any of them being there.
    // added.md comes back because no restore above removed it, so the reset's backup contains it.
    fs::remove_all(tc.config() / "vault");
    fs::remove_all(tc.config() / "data");
    EXPECT_EQ(plain()->restore_from_backup(reset_backup)["status"], "ok");
    EXPECT_TRUE(fs::exists(global() / "wiki" / "added.md"));
    EXPECT_TRUE(fs::exists(store().db_path()));
}

// Other modules may hold the database open during a restore: the restored rows reach their
// connection, which never sees a replaced file or a damaged one; and a backup taken while another
// process writes is a consistent database.
TEST_F(CleanupTest, DatabaseCopiesAreConsistentWithOtherConnectionsAtWork) {
    manager().init_global();
    const std::string backup = plain()->backup_global_vault();
    manager().update_hot(global(), "after the backup");
    // Opened before the restore and kept open across it, as another module would do.
    SQLite::Database other(path_text(store().db_path()), SQLite::OPEN_READWRITE);
    ASSERT_EQ(other.execAndGet("SELECT COUNT(*) FROM vault_pages").getInt(), 1);
    ASSERT_EQ(plain()->restore_from_backup(backup)["status"], "ok");
    // The same connection goes from 1 row to 0. Had the database file been swapped for another,
    // this connection would still be reading the old one and would answer 1.
    EXPECT_EQ(other.execAndGet("SELECT COUNT(*) FROM vault_pages").getInt(), 0);
    EXPECT_EQ(other.execAndGet("PRAGMA integrity_check").getString(), "ok");

    const std::string conversation = store().new_conversation(std::string("busy"));
    const pid_t writer = ::fork();
    // The child opens a store of its own, because SQLite connections must not be carried across a
    // fork. It leaves through _exit, so neither the test framework nor the fixture's clean-up runs
    // a second time in the child.
    if (writer == 0) {
        SharedStore own(tc.config());
        // About 300,000 characters in 150 separate writes, meant to keep the writer busy while the
        // parent takes its five backups.
        for (int i = 0; i < 150; ++i) own.add_message(conversation, "user", std::string(2000, 'm'));
        ::_exit(0);
    }
    std::vector<std::string> copies;
    for (int i = 0; i < 5; ++i) copies.push_back(plain()->backup_global_vault());
    ::waitpid(writer, nullptr, 0);
    for (const auto& copy : copies) {
        // Opened read-only, so the check cannot alter the copy it judges.
        SQLite::Database db(path_text(path_from_text(copy) / "tovu_shared.db"), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok") << copy;
    }
}

TEST_F(CleanupTest, RestoreRefusesWhatItCannotRestore) {
    const std::string project_backup = plain()->delete_local_project(path_text(project))["backup_path"];
    // A wrong scope or a missing manifest comes back as an error result. A manifest that is there
    // but cannot be used throws instead, as the end of this test shows.
    EXPECT_EQ(plain()->restore_from_backup(project_backup),
              Json({{"status", "error"}, {"message", "unsupported scope: project_local_delete"}}));
    EXPECT_EQ(plain()->restore_from_backup(path_text(tc.root())),
              Json({{"status", "error"}, {"message", "manifest.json not found"}}));

    const fs::path odd = tc.root() / "odd";
    write_file(odd / "manifest.json", "{\"backup_id\": \"x\"}");
    EXPECT_EQ(plain()->restore_from_backup(path_text(odd))["message"], "unsupported scope: ");
    // Valid JSON but not an object, which is treated like broken text: ParseError.
    write_file(odd / "manifest.json", "[1, 2]");
    EXPECT_THROW(plain()->restore_from_backup(path_text(odd)), ParseError);
    write_file(odd / "manifest.json", "{broken");
    EXPECT_THROW(plain()->restore_from_backup(path_text(odd)), ParseError);
}

// A folder that is not a whole backup is refused before anything changes: no backup of the
// current state is taken, and the vault and database stay as they are. A backup written before
// manifests listed their files is still accepted when it holds what its scope implies.
TEST_F(CleanupTest, RestoreRefusesPartialBackupsAndAcceptsWholeOlderOnes) {
    manager().init_global();
    const fs::path good = path_from_text(plain()->backup_global_vault());
    // Written after the good backup, so this text marks the live vault. As long as it can be read
    // back, no refused restore has touched the folder.
    write_file(global() / "wiki" / "index.md", "current");
    // Copies the whole good backup and lets the callback spoil the copy. The manifest still lists
    // the original files and sizes unless the callback rewrites it, and the good backup itself
    // stays intact for the next variant.
    const auto variant = [&](const std::string& name, const std::function<void(const fs::path&)>& change) {
        const fs::path copy = tc.root() / "variants" / name;
        fs::create_directories(copy);
        fs::copy(good, copy, fs::copy_options::recursive);
        change(copy);
        return copy;
    };
    // Gives the manifest its older form, without "files". Missing or shortened files can then no
    // longer be found by comparing with the list, only by what the scope calls for and by looking
    // at the content.
    const auto drop_file_list = [](const fs::path& dir) {
        Json manifest = parse_json(read_file(dir / "manifest.json"));
        manifest.erase("files");
        write_file(dir / "manifest.json", manifest.dump(2));
    };
    struct Case {
        fs::path dir;
        std::string message;  // empty: restored
    };
    // The whole older backup has to stay last: restoring it overwrites the "current" text that the
    // refused cases before it check for.
    const std::vector<Case> cases = {
        {variant("db missing", [](const fs::path& d) { fs::remove(d / "tovu_shared.db"); }),
         "is incomplete: tovu_shared.db is missing"},
        {variant("note cut short", [](const fs::path& d) { fs::resize_file(d / "vault_global/wiki/index.md", 3); }),
         "is incomplete: vault_global/wiki/index.md has 3 bytes instead of"},
        {variant("manifest only", [](const fs::path& d) {
             fs::remove_all(d / "vault_global");
             fs::remove(d / "tovu_shared.db");
             Json manifest = parse_json(read_file(d / "manifest.json"));
             // The list is emptied to match the emptied folder, so nothing counts as missing and
             // the refusal must come from there being nothing to restore.
             manifest["files"] = Json::array();
             write_file(d / "manifest.json", manifest.dump(2));
         }),
         "holds nothing to restore"},
        {variant("older manifest only", [&](const fs::path& d) {
             fs::remove_all(d / "vault_global");
             fs::remove(d / "tovu_shared.db");
             drop_file_list(d);
         }),
         "holds nothing to restore"},
        {variant("older, damaged database", [&](const fs::path& d) {
             // Starts with the words a SQLite file starts with and goes on with filler. With no
             // file list to give a size, only a check of the content can tell that it is damaged.
             write_file(d / "tovu_shared.db", "SQLite format 3" + std::string(5000, 'x'));
             drop_file_list(d);
         }),
         "is damaged"},
        {variant("older, whole", drop_file_list), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(path_text(c.dir.filename()));
        const auto backups_before = names_in(tc.config() / "backup").size();
        Json result = plain()->restore_from_backup(path_text(c.dir));
        if (c.message.empty()) {
            EXPECT_EQ(result["status"], "ok");
            EXPECT_EQ(read_file(global() / "wiki" / "index.md").substr(0, 20), "# TOVU Global Vault\n");
            continue;
        }
        EXPECT_EQ(result["status"], "error");
        EXPECT_THAT(result["message"].get<std::string>(), ::testing::HasSubstr(c.message));
        EXPECT_EQ(read_file(global() / "wiki" / "index.md"), "current");
        // An accepted restore first backs up the current state, so an unchanged count shows that
        // the refusal came before that step.
        EXPECT_EQ(names_in(tc.config() / "backup").size(), backups_before);
        EXPECT_TRUE(rows("SELECT id FROM vaults").size() > 0);
    }
}

TEST_F(CleanupTest, BackupListShowsScopeTimeAndCompleteness) {
    manager().init_global();
    const std::string whole = plain()->backup_global_vault();
    const std::string deletion = plain()->delete_local_project(path_text(project))["backup_path"];
    const std::string damaged = plain()->backup_global_vault();
    // Removed after the manifest was written, so the manifest still lists the database and the
    // listing can name what is missing.
    fs::remove(path_from_text(damaged) / "tovu_shared.db");
    // A backup killed before its manifest.
    write_file(tc.config() / "backup" / "global_vault_20260101_000000" / "tovu_shared.db", "partial");

    std::map<std::string, Json> listed;
    for (const auto& entry : plain()->list_backups()) {
        listed[entry["path"]] = entry;
        if (entry["scope"] == "before_v5.2") { EXPECT_EQ(entry["complete"], true); }  // the first start's copy
    }
    // Three backups made above, the killed one, and the first start's copy. Checked before the
    // lookups below, because looking up an unknown path in the map would add an empty entry.
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[whole]["scope"], "global_vault");
    EXPECT_EQ(listed[whole]["complete"], true);
    EXPECT_TRUE(listed[whole]["problem"].is_null());
    EXPECT_EQ(listed[whole]["created_at"], manifest_of(whole)["created_at"]);
    EXPECT_EQ(listed[deletion]["scope"], "project_local_delete");
    EXPECT_EQ(listed[deletion]["entity_id"], path_text(project));
    EXPECT_EQ(listed[deletion]["complete"], true);
    EXPECT_EQ(listed[damaged]["complete"], false);
    EXPECT_THAT(listed[damaged]["problem"].get<std::string>(), ::testing::HasSubstr("tovu_shared.db is missing"));
    const Json killed = listed[path_text(tc.config() / "backup" / "global_vault_20260101_000000")];
    EXPECT_EQ(killed["complete"], false);
    EXPECT_EQ(killed["problem"], "manifest.json not found");
}

TEST_F(CleanupTest, SecondHotCacheResetWritesTheClearedPageWithoutARecord) {
    EXPECT_TRUE(plain()->cleanup_hot_cache(path_text(project_vault())));
    const std::string page = read_file(project_vault() / "wiki" / "hot.md");
    // The pattern has to match the whole page. The time may hold only digits, "T", ":", "." and
    // "-", so a "Z" or a "+00:00" at its end would fail.
    EXPECT_TRUE(std::regex_match(page, std::regex("---\nupdated: [0-9T:.-]+\n---\n\n# Hot Cache\n\n\\*Cache cleared\\*\n")))
        << page;
    // Unlike update_hot(), which records the page in the database, the reset writes the file
    // alone.
    EXPECT_THAT(rows("SELECT id FROM vault_pages"), IsEmpty());
}

TEST_F(CleanupTest, GetCleanupManagerMakesAnEngineOnlyWithAuthAndAnAddress) {
    auto auth = std::make_shared<TOVUAuth>(tc.config());
    // An engine needs both parts: with neither, or with auth but no address, the manager has none
    // and its deletions are not announced.
    EXPECT_EQ(get_cleanup_manager(tc.config())->sync_engine(), nullptr);
    EXPECT_EQ(get_cleanup_manager(tc.config(), {.auth = auth})->sync_engine(), nullptr);
    auto announced = get_cleanup_manager(tc.config(), {.auth = auth, .server_url = "http://127.0.0.1:9"});
    ASSERT_NE(announced->sync_engine(), nullptr);
    // The auth object was made over the test's configuration without signing in, and the user is
    // "local"; the device id is the one given in SetUp().
    EXPECT_EQ(announced->sync_engine()->user_id(), "local");
    EXPECT_EQ(announced->sync_engine()->device_id(), "dev-1");
    EXPECT_EQ(plain()->sync_engine(), nullptr);
    EXPECT_EQ(plain()->backup_root(), tc.config() / "backup");
}

}  // namespace
}  // namespace tovu::test
