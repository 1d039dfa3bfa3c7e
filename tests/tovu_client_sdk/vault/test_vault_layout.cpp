// Vault folders, the starter tree, templates and registration.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/store/legacy_import.hpp"
#include "tovu_client_sdk/vault/vault_fixture.hpp"

namespace tovu::test {
namespace {

using ::testing::ElementsAre;

// Folders that a fresh vault must report, in the order they are made. The test compares this with
// result["created"] element by element, so moving an entry fails it just as dropping one does. A
// parent stands before its children, and the trailing slash tells a folder from a file in that
// report.
const std::vector<std::string> kFolders = {
    ".obsidian/", "raw_sources/", "raw_sources/projects/", "raw_sources/files/", "raw_sources/images/",
    "raw_sources/videos/", "raw_sources/documents/", "raw_sources/code/", "wiki/", "wiki/concepts/",
    "wiki/entities/", "wiki/questions/", "wiki/sources/", "wiki/sources/images/", "wiki/sources/videos/",
    "wiki/projects/", "wiki/decisions/", "wiki/requirements/", "wiki/tasks/", "wiki/risks/", "wiki/contradictions/",
    "wiki/gaps/", "wiki/summaries/", "wiki/timeline/", "wiki/meta/", "wiki/folds/", "canvas/", "exports/",
    "exports/json/", "exports/markdown/", "exports/html/", "exports/pdf/", "attachments/", "_templates/",
};

// Path and exact bytes of each starter file, in creation order. The heading in wiki/index.md is
// the title the test passes in, so the two must change together. The notes end in a newline while
// the three .obsidian JSON files do not, and the comparison notices either way.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"wiki/index.md",
     "# My Title\n\nStart here. Link notes with `[[wikilinks]]`.\n\n## Sections\n\n- [[wiki/hot]]\n- [[wiki/log]]\n"},
    {"wiki/hot.md", "# hot\n\nCurrent high-value context cache for this vault.\n"},
    {"wiki/log.md", "# log\n\nChronological session and ingestion log.\n"},
    {"wiki/concepts/_index.md", "# Concepts\n\n"},
    {"wiki/entities/_index.md", "# Entities\n\n"},
    {"wiki/questions/_index.md", "# Questions\n\n"},
    {"wiki/sources/_index.md", "# Sources\n\n"},
    {"_templates/concept.md", "---\ntype: concept\n---\n\n# {{title}}\n\n## Summary\n\n## Links\n\n"},
    {"_templates/entity.md", "---\ntype: entity\n---\n\n# {{title}}\n\n## Notes\n\n## Links\n\n"},
    {"_templates/source.md", "---\ntype: source\n---\n\n# {{title}}\n\n## Extract\n\n## Derived pages\n\n"},
    {".obsidian/app.json",
     "{\n  \"alwaysUpdateLinks\": true,\n  \"newFileLocation\": \"folder\",\n  \"newFileFolderPath\": \"wiki\"\n}"},
    {".obsidian/appearance.json", "{\n  \"theme\": \"obsidian\",\n  \"cssTheme\": \"\"\n}"},
    {".obsidian/graph.json",
     "{\n  \"collapse-filter\": false,\n  \"search\": \"\",\n  \"showTags\": true,\n  \"showAttachments\": false\n}"},
};

// Counts files and folders at every depth, without the root itself, so that something created but
// not reported still shows up in the total.
std::size_t count_entries(const fs::path& root) {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

TEST_F(VaultTest, StarterTreeOnAnEmptyFolderIsCreatedInOrderByteForByte) {
    const fs::path root = tc.root() / "v";
    Json result = manager().ensure_vault_structure(root, "My Title");

    std::vector<std::string> expected = kFolders;
    // Files are reported after all the folders, so the expected list is the one table followed by
    // the other.
    for (const auto& [rel, content] : kFiles) expected.push_back(rel);
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["root"], path_text(root));
    EXPECT_EQ(result["created"].get<std::vector<std::string>>(), expected);
    for (const auto& [rel, content] : kFiles) EXPECT_EQ(read_file(root / rel), content) << rel;
    // 34 folders and 13 files make 47 entries; one more on disk would mean that something was made
    // without being listed in "created".
    EXPECT_EQ(count_entries(root), kFolders.size() + kFiles.size());
}

// Uses one edited file, one deleted file and one deleted folder: the edit has to survive a second
// call, while the two missing entries are made again and are the only ones reported.
TEST_F(VaultTest, StarterTreeKeepsWhatExistsAndRewritesWhatWasDeleted) {
    const fs::path root = tc.root() / "v";
    manager().ensure_vault_structure(root);
    write_file(root / "wiki/hot.md", "mine");
    fs::remove(root / "wiki/log.md");
    fs::remove_all(root / "canvas");

    Json created = manager().ensure_vault_structure(root)["created"];
    // ElementsAre checks order too: the folder comes first although it was removed last, because
    // folders are made before files.
    EXPECT_THAT(created.get<std::vector<std::string>>(), ElementsAre("canvas/", "wiki/log.md"));
    EXPECT_EQ(read_file(root / "wiki/hot.md"), "mine");
    // No title was passed, so the heading shows the default one; 13 is the length of that first
    // line with its newline.
    EXPECT_EQ(read_file(root / "wiki/index.md").substr(0, 13), "# TOVU Vault\n");
}

// A second initialisation that finds the registration as it was changes nothing: the row keeps its
// times and no further event is queued (a window start would otherwise announce it each time).
TEST_F(VaultTest, GlobalVaultRegistersOnceAndAnUnchangedInitialisationQueuesNothing) {
    // The inner quotes belong to the stored JSON value, so the id itself has two spaces on either
    // side. The row below keeps them, while the queued event carries "dev-1".
    set_device_id("\"  dev-1  \"");
    Json first = manager().init_global();
    const fs::path global = tc.config() / "vault" / "global";
    EXPECT_EQ(first["root"], path_text(global));
    EXPECT_EQ(read_file(global / "wiki/index.md").substr(0, 20), "# TOVU Global Vault\n");

    // The id is derived from the resolved path, so the expected value needs the canonical form,
    // which can be taken only once init_global has made the folder.
    const std::string root_path = path_text(fs::canonical(global));
    const std::string vault_id = uuid5_url("vault:global:" + root_path);
    EXPECT_EQ(first["vault_id"], vault_id);
    Json row = rows("SELECT * FROM vaults")[0];
    EXPECT_EQ(row["id"], vault_id);
    EXPECT_EQ(row["user_id"], "local");
    EXPECT_EQ(row["vault_type"], "global");
    EXPECT_TRUE(row["project_id"].is_null());
    EXPECT_EQ(row["name"], "TOVU Global Vault");
    EXPECT_EQ(row["root_path"], root_path);
    EXPECT_EQ(row["created_device_id"], "  dev-1  ");  // untrimmed, unlike the store's device id
    EXPECT_EQ(row["created_module_id"], "tovu_vault");
    EXPECT_EQ(row["sync_state"], "local");

    // Lets the clock move on, since a wrongly rewritten updated_at could otherwise equal the first
    // one and go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Set an hour back so that any rewrite of the file would show in its time. The value is read
    // back afterwards because the file system may store it more coarsely than it was given.
    fs::last_write_time(global / "wiki/log.md", fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto log_time = fs::last_write_time(global / "wiki/log.md");
    manager().init_global();
    EXPECT_EQ(fs::last_write_time(global / "wiki/log.md"), log_time);
    EXPECT_TRUE(manager().ensure_vault_structure(global)["created"].empty());
    Json again = rows("SELECT * FROM vaults");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["created_at"], row["created_at"]);
    EXPECT_EQ(again[0]["updated_at"], row["updated_at"]);

    Json queued = events("vault");
    // Still one event after two initialisations.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["event_type"], "upsert");
    EXPECT_EQ(queued[0]["entity_id"], vault_id);
    EXPECT_EQ(queued[0]["entity_version"], 1);
    EXPECT_EQ(queued[0]["source_device_id"], "dev-1");
    Json payload = queued[0]["payload"];
    std::vector<std::string> keys;
    for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
    // The keys are compared in the order they are iterated, so reordering the payload fails here.
    // project_id is present for a global vault too, although its row holds null.
    EXPECT_THAT(keys, ElementsAre("id", "vault_type", "project_id", "name", "root_path", "updated_at", "vault_identity"));
    EXPECT_EQ(payload["vault_identity"], "global");
    EXPECT_EQ(payload["updated_at"], again[0]["updated_at"]);
}

// The trailing slash is the point: the last component of such a path is empty, yet the title must
// still be "Alpha Vault". The expected project id is computed from the same text, slash included,
// whereas the reported root is the resolved folder.
TEST_F(VaultTest, ProjectVaultTakesItsTitleAndIdFromTheFolderTextAsGiven) {
    const fs::path project = tc.root() / "work" / "Alpha";
    fs::create_directories(project);
    const std::string given = path_text(project) + "/";
    Json result = manager().init_project(given);

    const fs::path vault = project / ".tovu" / "vault";
    EXPECT_EQ(manager().project_vault_path(given), path_from_text(given) / ".tovu" / "vault");
    EXPECT_EQ(result["root"], path_text(fs::canonical(vault)));
    EXPECT_EQ(read_file(vault / "wiki/index.md").substr(0, 14), "# Alpha Vault\n");
    Json row = rows("SELECT * FROM vaults")[0];
    EXPECT_EQ(row["name"], "Alpha Vault");
    EXPECT_EQ(row["vault_type"], "project");
    EXPECT_EQ(row["project_id"], _uid_for_path(given));
    EXPECT_EQ(events("vault")[0]["payload"]["project_id"], _uid_for_path(given));
}

// Initialises one folder by its real path and through a symlink. Equal ids and a single row show
// that the link is resolved before the id is made; otherwise the folder would be registered twice.
TEST_F(VaultTest, OneVaultIdForEveryWayOfReachingTheFolder) {
    const fs::path real = tc.root() / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, tc.root() / "link");
    const std::string a = manager().init_project(path_text(real))["vault_id"];
    const std::string b = manager().init_project(path_text(tc.root() / "link"))["vault_id"];
    EXPECT_EQ(a, b);
    EXPECT_EQ(rows("SELECT id FROM vaults").size(), 1u);
}

// The template's hot.md wins over the starter text because templates are copied before the starter
// tree, which then leaves existing files alone.
TEST_F(VaultTest, TemplatesAreCopiedFirstAndNeverReplaced) {
    write_file(templates / "global" / "wiki" / "hot.md", "template hot\n");
    write_file(templates / "global" / "extra" / "note.md", "extra\n");
    fs::create_directories(templates / "global" / "empty");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    // An old time on the template shows that the copy keeps the modification time instead of
    // getting the current one.
    fs::last_write_time(templates / "global" / "extra" / "note.md", old);
    const fs::path global = tc.config() / "vault" / "global";
    // The target folder already exists with a file of its own, so the copy has to merge into it.
    write_file(global / "extra" / "kept.md", "user");

    manager().init_global();
    EXPECT_EQ(read_file(global / "wiki/hot.md"), "template hot\n");
    EXPECT_EQ(read_file(global / "extra/note.md"), "extra\n");
    EXPECT_EQ(fs::last_write_time(global / "extra/note.md"), old);
    EXPECT_TRUE(fs::is_directory(global / "empty"));

    // A template changed later must not reach a vault that already has the note.
    write_file(templates / "global" / "extra" / "note.md", "changed template\n");
    manager().init_global();
    EXPECT_EQ(read_file(global / "extra/note.md"), "extra\n");
    EXPECT_EQ(read_file(global / "extra/kept.md"), "user");
}

TEST_F(VaultTest, DeviceIdFallsBackForMissingMalformedOrEmptyTokenFiles) {
    EXPECT_EQ(VaultManagerTestPeer::device_module_ids(manager()).first, "unknown-device");
    write_file(tc.config() / "local_bridge_token.json", "{not json");
    EXPECT_EQ(VaultManagerTestPeer::device_module_ids(manager()).first, "unknown-device");
    set_device_id("\"\"");
    EXPECT_EQ(VaultManagerTestPeer::device_module_ids(manager()).first, "unknown-device");
    // A bare number is accepted and turned into text, unlike the empty string above, which counts
    // as no id.
    set_device_id("42");
    EXPECT_EQ(VaultManagerTestPeer::device_module_ids(manager()).first, "42");
    ScopedEnv module("TOVU_MODULE_ID", "kerrow");
    EXPECT_EQ(VaultManagerTestPeer::device_module_ids(manager()).second, "kerrow");
}

TEST_F(VaultTest, GetVaultManagerDefaultsToTheConfigurationFolderOfAppdata) {
    auto made = get_vault_manager();
    EXPECT_EQ(made->global_vault_path(), tc.config() / "vault" / "global");
    // The first manager is still held here, so the second cannot reuse its address: differing
    // pointers prove that each call made its own.
    EXPECT_NE(get_vault_manager().get(), made.get());
}

}  // namespace
}  // namespace tovu::test
