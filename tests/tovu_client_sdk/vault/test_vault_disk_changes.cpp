// Notes changed on disk outside the program: edits, new notes and deletions become page writes
// that travel, starter notes and what the program wrote do not, and a row without its file gets
// it back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/vault/vault_fixture.hpp"

namespace tovu::test {
namespace {

class DiskChangesTest : public VaultTest {
protected:
    fs::path root;

    void SetUp() override {
        VaultTest::SetUp();
        root = canonical_or_absolute(path_from_text(manager().init_global()["root"].get<std::string>()));
    }

    Json scan() { return manager().pick_up_disk_changes(root); }

    // The page's row at that path: version, content, deleted; null when there is none.
    Json page(const std::string& rel) {
        Json found = rows("SELECT version, content, deleted FROM vault_pages WHERE rel_path = ?", {rel});
        return found.empty() ? Json(nullptr) : found[0];
    }
};

Json counts(int edited, int added, int deleted, int restored) {
    return Json{{"edited", edited}, {"added", added}, {"deleted", deleted}, {"restored", restored}};
}

TEST_F(DiskChangesTest, EditsAdditionsAndDeletionsOnDiskBecomePageWritesAndNothingElseDoes) {
    manager().write_page(root, "wiki/kept.md", "kept\n");
    manager().write_page(root, "wiki/edited.md", "before\n");
    manager().write_page(root, "wiki/gone.md", "last words\n");
    // A fresh vault holds only what the program wrote: its starter notes are no edits.
    EXPECT_EQ(scan(), counts(0, 0, 0, 0));

    write_text_file(root / "wiki" / "edited.md", "after, in another editor\n");
    write_text_file(root / "wiki" / "new.md", "made elsewhere\n");
    fs::remove(root / "wiki" / "gone.md");
    // Out of reach: a note app's trash and settings, a link (to a note outside), a pipe.
    for (const char* hidden : {".trash/old.md", ".obsidian/x.md"}) {
        fs::create_directories((root / hidden).parent_path());
        write_text_file(root / hidden, "hidden\n");
    }
    write_text_file(tc.root() / "outside.md", "outside the vault\n");
    fs::create_symlink(tc.root() / "outside.md", root / "wiki" / "link.md");
    ASSERT_EQ(::mkfifo(path_text(root / "wiki" / "pipe.md").c_str(), 0600), 0);

    EXPECT_EQ(scan(), counts(1, 1, 1, 0));
    EXPECT_EQ(page("wiki/edited.md"), (Json{{"version", 2}, {"content", "after, in another editor\n"}, {"deleted", 0}}));
    EXPECT_EQ(page("wiki/new.md"), (Json{{"version", 1}, {"content", "made elsewhere\n"}, {"deleted", 0}}));
    // The deletion is a version of its own that keeps the last text, restorable from its event.
    EXPECT_EQ(page("wiki/gone.md"), (Json{{"version", 2}, {"content", "last words\n"}, {"deleted", 1}}));
    Json gone = rows("SELECT event_type, json_extract(payload_json, '$.content') AS content, parent_event_id = "
                     "(SELECT event_id FROM sync_events WHERE entity_version = 1 AND entity_id = e.entity_id) AS built "
                     "FROM sync_events e WHERE entity_id = (SELECT id FROM vault_pages WHERE rel_path = 'wiki/gone.md') "
                     "AND entity_version = 2");
    EXPECT_EQ(gone, (Json::array({{{"event_type", "delete"}, {"content", "last words\n"}, {"built", 1}}})));
    for (const char* rel : {".trash/old.md", ".obsidian/x.md", "wiki/link.md", "wiki/pipe.md", "wiki/kept.md"}) {
        EXPECT_TRUE(page(rel).is_null() || page(rel)["version"] == 1) << rel;
    }

    // Nothing is recorded twice, and a file only touched (same bytes, new time) is no edit.
    ::utimes(path_text(root / "wiki" / "kept.md").c_str(), nullptr);
    EXPECT_EQ(scan(), counts(0, 0, 0, 0));
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM sync_events WHERE entity_type = 'vault_page'")[0]["n"], 6);

    // A note written again after its deletion comes back as the next version.
    write_text_file(root / "wiki" / "gone.md", "back again\n");
    EXPECT_EQ(scan(), counts(0, 1, 0, 0));
    EXPECT_EQ(page("wiki/gone.md"), (Json{{"version", 3}, {"content", "back again\n"}, {"deleted", 0}}));
}

TEST_F(DiskChangesTest, StarterNotesCountAsWrittenByTheProgramUntilSomeoneEditsThem) {
    // A vault set up before starter notes were remembered is recognised by their text.
    rows("DELETE FROM vault_page_files");
    EXPECT_EQ(scan(), counts(0, 0, 0, 0));
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM vault_pages")[0]["n"], 0);

    write_text_file(root / "wiki" / "log.md", "# log\n\nmy own entry\n");
    EXPECT_EQ(scan(), counts(0, 1, 0, 0));
    EXPECT_EQ(page("wiki/log.md")["content"], "# log\n\nmy own entry\n");
}

TEST_F(DiskChangesTest, ARowWhoseFileNeverArrivedGetsItsFile) {
    manager().write_page(root, "wiki/only-row.md", "from the row\n");
    // As after a page applied before notes had files here: a row, neither file nor mark.
    fs::remove(root / "wiki" / "only-row.md");
    rows("DELETE FROM vault_page_files");
    EXPECT_EQ(scan(), counts(0, 0, 0, 1));
    EXPECT_EQ(read_text_file(root / "wiki" / "only-row.md"), "from the row\n");
    EXPECT_EQ(page("wiki/only-row.md")["version"], 1);
    EXPECT_EQ(scan(), counts(0, 0, 0, 0));
}

}  // namespace
}  // namespace tovu::test
