// Notes travel as files: a page another device changed reaches the note's file in this device's
// own vault folder, and a page write here never replaces text this device has not seen.
#include <gtest/gtest.h>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sync/relay_service.hpp"
#include "tovu_client_sdk/sync/sync_fixture.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

namespace tovu::test {
namespace {

struct VaultDevice {
    VaultDevice(const std::string& id, const std::string& url)
        : device_id(id), sync(id, url), vault(sync.config(), sync.client().store()) {}

    // This device's folder for a vault another device registered, as linking a folder here gives
    // it: the starter tree, and the vault's row naming that folder as this device's.
    fs::path link(const std::string& vault_id) {
        const fs::path root = canonical_or_absolute(sync.config() / "linked-vault");
        vault.ensure_vault_structure(root);
        sync.store().upsert_vault_row({.id = vault_id,
                                       .vault_type = "global",
                                       .project_id = std::nullopt,
                                       .name = "TOVU Global Vault",
                                       .root_path = path_text(root),
                                       .device_id = device_id,
                                       .module_id = "tovu_vault",
                                       .now = "2027-01-01T00:00:00Z"});
        return root;
    }

    std::string device_id;
    SyncDevice sync;
    VaultManager vault;
};

std::string hot_text(const fs::path& root) { return read_text_file(root / "wiki" / "hot.md"); }

// What a hot cache written from `summary` holds after its header.
bool holds(const std::string& text, const std::string& summary) { return text.ends_with("\n\n" + summary + "\n"); }

class PageFilesTest : public SyncTest {
protected:
    RelayService service;
    VaultDevice a{"dev-A", service.url()};
    VaultDevice b{"dev-B", service.url()};
    fs::path a_root;
    fs::path b_root;
    std::string vault_id;

    void SetUp() override {
        SyncTest::SetUp();
        const Json made = a.vault.init_global();
        vault_id = made["vault_id"];
        a_root = canonical_or_absolute(path_from_text(made["root"].get<std::string>()));
        b_root = b.link(vault_id);
    }

    // The page's versions on the device, oldest first: "version content".
    std::vector<std::string> queued(SyncDevice& d) {
        std::vector<std::string> out;
        for (const auto& row : d.rows("SELECT entity_version, payload_json FROM sync_events WHERE entity_type = "
                                      "'vault_page' ORDER BY entity_version")) {
            out.push_back(std::to_string(row["entity_version"].get<std::int64_t>()) + " " +
                          Json::parse(row["payload_json"].get<std::string>())["content"].get<std::string>());
        }
        return out;
    }
};

TEST_F(PageFilesTest, RemoteEditReachesThisDevicesFileOnlyAndTheNextWriteBuildsOnIt) {
    a.vault.update_hot(a_root, "from A");
    sync_fully(a.sync);
    // C does not have the vault: the row's folder (A's, on this machine) names no folder of C's.
    VaultDevice c("dev-C", service.url());
    write_text_file(a_root / "wiki" / "hot.md", "A's unsaved text\n");
    sync_fully(c.sync);
    EXPECT_EQ(hot_text(a_root), "A's unsaved text\n");
    EXPECT_EQ(c.sync.value("SELECT COUNT(*) FROM vault_pages"), 1);
    a.vault.update_hot(a_root, "from A");
    sync_fully(a.sync);
    sync_fully(b.sync);

    // The file in B's own folder holds A's text; the vault's row still names B's folder, not A's.
    EXPECT_TRUE(holds(hot_text(b_root), "from A")) << hot_text(b_root);
    EXPECT_EQ(b.sync.value("SELECT root_path FROM vaults WHERE id = ?", {vault_id}), path_text(b_root));
    EXPECT_EQ(b.sync.value("SELECT COUNT(*) FROM vault_pages"), 1);

    // B's next write is the next version of the same note, built on A's: the file it replaced was
    // what the program wrote, so no version of B's own comes first.
    b.vault.update_hot(b_root, "from B");
    EXPECT_EQ(b.sync.value("SELECT COUNT(*) FROM vault_pages"), 1);
    const Json mine = b.sync.rows("SELECT entity_version, parent_event_id FROM sync_events WHERE pushed = 0");
    ASSERT_EQ(mine.size(), 1u);
    // A's own write kept the text left in its file first (version 2), then wrote version 3.
    EXPECT_EQ(mine[0]["entity_version"], 4);
    EXPECT_EQ(mine[0]["parent_event_id"], a.sync.value("SELECT event_id FROM sync_events WHERE entity_type = "
                                                       "'vault_page' AND entity_version = 3"));
    EXPECT_EQ(a.sync.value("SELECT json_extract(payload_json, '$.content') FROM sync_events WHERE "
                           "entity_version = 2 AND entity_type = 'vault_page'"),
              "A's unsaved text\n");
    sync_fully(b.sync);
    sync_fully(a.sync);
    EXPECT_TRUE(holds(hot_text(a_root), "from B")) << hot_text(a_root);
    EXPECT_EQ(a.sync.value("SELECT COUNT(*) FROM sync_conflicts"), 0);
}

TEST_F(PageFilesTest, TextChangedOnDiskIsNeverReplacedUnseen) {
    a.vault.update_hot(a_root, "from A");
    sync_fully(a.sync);
    sync_fully(b.sync);

    // Another editor saves the note on B; then A's next edit arrives.
    write_text_file(b_root / "wiki" / "hot.md", "edited by hand on B\n");
    a.vault.update_hot(a_root, "A again");
    sync_fully(a.sync);
    sync_fully(b.sync);
    EXPECT_EQ(hot_text(b_root), "edited by hand on B\n");

    // B's next write records the hand-made text first, as a version of its own, then its own.
    b.vault.update_hot(b_root, "from B");
    EXPECT_TRUE(holds(hot_text(b_root), "from B"));
    std::vector<std::string> versions = queued(b.sync);
    ASSERT_EQ(versions.size(), 4u);
    EXPECT_EQ(versions[2], "3 edited by hand on B\n");
    EXPECT_TRUE(holds(versions[3], "from B")) << versions[3];
    // The hand-made text was built on what the file showed (version 1), not on A's version 2,
    // which B never showed: A's text stays in the note's open conflict instead of vanishing.
    EXPECT_EQ(b.sync.value("SELECT parent_event_id FROM sync_events WHERE entity_type = 'vault_page' AND "
                           "entity_version = 3"),
              b.sync.value("SELECT event_id FROM sync_events WHERE entity_type = 'vault_page' AND entity_version = 1"));
    const Json open = b.sync.client().conflicts();
    ASSERT_EQ(open.size(), 1u) << open.dump();
    bool kept = false;
    for (const auto& side : open[0]["sides"]) kept = kept || holds(side["text"].get<std::string>(), "A again");
    EXPECT_TRUE(kept) << open.dump();

    // A later write over the file the program wrote adds one version only.
    b.vault.update_hot(b_root, "B again");
    EXPECT_EQ(queued(b.sync).size(), 5u);
}

TEST_F(PageFilesTest, RemoteDeletionRemovesTheFileTheProgramWroteOnly) {
    a.vault.update_hot(a_root, "from A");
    sync_fully(a.sync);
    sync_fully(b.sync);
    const std::string page = a.sync.value("SELECT id FROM vault_pages").get<std::string>();
    const auto remove_on_a = [&](std::int64_t version) {
        a.sync.engine().create_sync_event(
            {.entity_type = "vault_page", .entity_id = page, .operation = "delete", .version = version});
        sync_fully(a.sync);
        sync_fully(b.sync);
    };
    remove_on_a(2);
    EXPECT_FALSE(fs::exists(b_root / "wiki" / "hot.md"));
    EXPECT_EQ(b.sync.value("SELECT deleted FROM vault_pages"), 1);

    // Written again here, then changed by hand: a deletion from elsewhere leaves that text.
    b.vault.update_hot(b_root, "back on B");
    sync_fully(b.sync);
    sync_fully(a.sync);
    write_text_file(b_root / "wiki" / "hot.md", "kept by hand\n");
    ASSERT_TRUE(holds(hot_text(a_root), "back on B"));
    remove_on_a(a.sync.value("SELECT version FROM vault_pages").get<std::int64_t>() + 1);
    EXPECT_EQ(b.sync.value("SELECT deleted FROM vault_pages"), 1);
    EXPECT_EQ(hot_text(b_root), "kept by hand\n");
}

TEST_F(PageFilesTest, NotesEditedAddedAndDeletedOnDiskTravelToTheOtherDevice) {
    a.vault.update_hot(a_root, "from A");
    a.vault.write_page(a_root, "wiki/plan.md", "plan\n");
    sync_fully(a.sync);
    sync_fully(b.sync);
    ASSERT_EQ(read_text_file(b_root / "wiki" / "plan.md"), "plan\n");

    // Another editor on B: an edit, a new note, a deletion; B's scan records them as B's writes.
    write_text_file(b_root / "wiki" / "hot.md", "hot, edited on B\n");
    write_text_file(b_root / "wiki" / "fresh.md", "new on B\n");
    fs::remove(b_root / "wiki" / "plan.md");
    EXPECT_EQ(b.vault.pick_up_disk_changes(b_root),
              (Json{{"edited", 1}, {"added", 1}, {"deleted", 1}, {"restored", 0}}));
    sync_fully(b.sync);
    sync_fully(a.sync);

    EXPECT_EQ(hot_text(a_root), "hot, edited on B\n");
    EXPECT_EQ(read_text_file(a_root / "wiki" / "fresh.md"), "new on B\n");
    EXPECT_FALSE(fs::exists(a_root / "wiki" / "plan.md"));
    EXPECT_EQ(a.sync.value("SELECT deleted FROM vault_pages WHERE rel_path = 'wiki/plan.md'"), 1);
    EXPECT_EQ(a.sync.value("SELECT COUNT(*) FROM sync_conflicts"), 0);
    // What A's program wrote on A is no edit of A's.
    EXPECT_EQ(a.vault.pick_up_disk_changes(a_root), (Json{{"edited", 0}, {"added", 0}, {"deleted", 0}, {"restored", 0}}));
}

TEST_F(PageFilesTest, ARemotePageReplacesAStarterNoteNobodyEditedButNotAnEditedOne) {
    a.vault.write_page(a_root, "wiki/log.md", "A's log\n");
    a.vault.write_page(a_root, "wiki/index.md", "A's index\n");
    write_text_file(b_root / "wiki" / "index.md", "B's own index\n");
    sync_fully(a.sync);
    sync_fully(b.sync);
    EXPECT_EQ(read_text_file(b_root / "wiki" / "log.md"), "A's log\n");
    EXPECT_EQ(read_text_file(b_root / "wiki" / "index.md"), "B's own index\n");
    // B's text becomes a version of its own beside A's, which stays in the note's conflict.
    b.vault.pick_up_disk_changes(b_root);
    EXPECT_EQ(b.sync.value("SELECT content FROM vault_pages WHERE rel_path = 'wiki/index.md'"), "B's own index\n");
    EXPECT_EQ(b.sync.client().open_conflict_records(), 1);
}

TEST_F(PageFilesTest, ANoteMovedOnAnotherDeviceMovesHereAndAnEditedOldFileStays) {
    a.vault.write_page(a_root, "wiki/draft.md", "draft\n");
    a.vault.write_page(a_root, "wiki/other.md", "other\n");
    sync_fully(a.sync);
    sync_fully(b.sync);
    const auto move_on_a = [&](const std::string& from, const std::string& to, const std::string& text) {
        const std::string page = a.sync.value("SELECT id FROM vault_pages WHERE rel_path = ?", {from}).get<std::string>();
        a.sync.engine().write_local_version(
            {.entity_type = "vault_page",
             .entity_id = page,
             .payload = {{"id", page}, {"vault_id", vault_id}, {"rel_path", to}, {"title", "moved"}, {"content", text}}});
        sync_fully(a.sync);
        sync_fully(b.sync);
    };
    move_on_a("wiki/draft.md", "wiki/done/final.md", "final\n");
    EXPECT_FALSE(fs::exists(b_root / "wiki" / "draft.md"));
    EXPECT_EQ(read_text_file(b_root / "wiki" / "done" / "final.md"), "final\n");
    EXPECT_EQ(b.sync.value("SELECT COUNT(*) FROM vault_pages WHERE rel_path = 'wiki/draft.md' AND deleted = 0"), 0);
    // Nothing left behind looks like an edit here.
    EXPECT_EQ(b.vault.pick_up_disk_changes(b_root), (Json{{"edited", 0}, {"added", 0}, {"deleted", 0}, {"restored", 0}}));

    // Changed by hand before the move arrived: the old file keeps that text and becomes a note.
    write_text_file(b_root / "wiki" / "other.md", "other, edited on B\n");
    move_on_a("wiki/other.md", "wiki/elsewhere.md", "other\n");
    EXPECT_EQ(read_text_file(b_root / "wiki" / "elsewhere.md"), "other\n");
    EXPECT_EQ(read_text_file(b_root / "wiki" / "other.md"), "other, edited on B\n");
    EXPECT_EQ(b.vault.pick_up_disk_changes(b_root)["added"], 1);
    EXPECT_EQ(b.sync.value("SELECT content FROM vault_pages WHERE rel_path = 'wiki/other.md' AND deleted = 0"),
              "other, edited on B\n");
}

}  // namespace
}  // namespace tovu::test
