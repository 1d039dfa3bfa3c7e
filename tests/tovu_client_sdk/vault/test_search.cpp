// The full-text index over notes and messages: what keeps it current, what it never holds, and
// how a query reads.
#include <gmock/gmock.h>

#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/search.hpp"
#include "tovu_client_sdk/vault/cleanup.hpp"
#include "tovu_client_sdk/vault/vault_fixture.hpp"

namespace tovu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SearchTest : public VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        manager().init_global();
    }
    fs::path global() { return manager().global_vault_path(); }
    SearchIndex& index() {
        if (!index_) index_ = std::make_unique<SearchIndex>(manager().store(), global());
        return *index_;
    }
    // Each hit as "note PATH" or "message CONTENT-ID", best first.
    std::vector<std::string> found(const std::string& text, SearchScope scope = SearchScope::All, int limit = 20,
                                   bool prefix = false) {
        std::vector<std::string> out;
        for (const SearchHit& hit : index().search({.text = text, .scope = scope, .limit = limit, .prefix = prefix})) {
            out.push_back(hit.kind == "note" ? "note " + hit.rel_path : "message " + hit.role + " " + hit.conversation_title);
        }
        return out;
    }
    std::unique_ptr<SearchIndex> index_;
};

// Page writes, ingest, hot-cache writes, messages, and rows another module wrote (a remote change
// applied by the sync engine, a sibling program) are all found by the next search.
TEST_F(SearchTest, EveryWriteIsFoundByTheNextSearch) {
    EXPECT_THAT(found("zebra"), IsEmpty());
    manager().write_page(global(), "wiki/animals.md", "# Animals\n\nThe zebra grazes.\n");
    const fs::path source = tc.root() / "in" / "Stripes.md";
    write_file(source, "zebra stripes");
    manager().ingest_markdown_file(global(), source, "inbox/Stripes.md");
    manager().update_hot(global(), "talked about a zebra");
    const std::string chat = store().new_conversation("Safari");
    store().add_message(chat, "user", "Where do zebras live? A zebra lives in Africa.");
    EXPECT_THAT(found("zebra"), ::testing::UnorderedElementsAre("note wiki/animals.md", "note inbox/Stripes.md",
                                                                "note wiki/hot.md", "message user Safari"));

    // A page rewritten keeps only its new words; a row written behind the library's back counts too.
    manager().write_page(global(), "wiki/animals.md", "# Animals\n\nThe okapi hides.\n");
    rows("INSERT INTO vault_pages (id, vault_id, rel_path, title, content, version, deleted) "
         "SELECT 'remote-1', id, 'remote/giraffe.md', 'giraffe', 'a giraffe beside a zebra', 3, 0 FROM vaults "
         "WHERE vault_type = 'global'");
    EXPECT_THAT(found("zebra", SearchScope::Notes),
                ::testing::UnorderedElementsAre("note inbox/Stripes.md", "note wiki/hot.md", "note remote/giraffe.md"));
    EXPECT_THAT(found("okapi"), ElementsAre("note wiki/animals.md"));
    rows("UPDATE vault_pages SET deleted = 1 WHERE id = 'remote-1'");
    rows("INSERT OR REPLACE INTO vault_pages (id, vault_id, rel_path, title, content, version, deleted) "
         "SELECT id, vault_id, rel_path, title, content, 4, 1 FROM vault_pages WHERE id = 'remote-1'");
    EXPECT_THAT(found("giraffe"), IsEmpty());
    EXPECT_EQ(index().catch_up(), 0);  // nothing new: nothing read

    store().delete_conversation(chat);
    EXPECT_THAT(found("zebras"), IsEmpty());

    // Rows beyond one catch-up's batch, and a stop between two batches that keeps what was done.
    const std::string many = store().new_conversation("Many");
    rows("INSERT INTO messages (id, conversation_id, role, content, created_at, deleted) "
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500) "
         "SELECT 'bulk-' || i, ?, 'user', CASE WHEN i = 4500 THEN 'the last needle' ELSE 'hay ' || i END, "
         "'2024-01-01T00:00:00', 0 FROM n", {many});
    auto cancel = make_cancel_handle();
    cancel->cancel();
    EXPECT_EQ(index().catch_up(cancel), 0);
    EXPECT_THAT(found("needle"), ElementsAre("message user Many"));
}

// A vault whose notes were there before the index (or changed by another program) is read from
// its folder; the index never holds the text of a trashed note or of a note named like a secret,
// whichever way it arrives.
TEST_F(SearchTest, AVaultFolderIsReadOnceAndSecretsAndDotFoldersNeverEnter) {
    write_file(global() / "Compendium" / "Rules.md", "quokka rules");
    write_file(global() / "Compendium" / "Gone.md", "quokka gone");
    write_file(global() / ".trash" / "Old.md", "quokka trashed");
    write_file(global() / ".obsidian" / "workspace.md", "quokka settings");
    write_file(global() / ".env.md", "quokka API_KEY=sk-live-123");
    write_file(global() / "keys" / "id_rsa.md", "quokka private key");
    write_file(global() / "picture.png", "quokka");
    EXPECT_THAT(found("quokka"), ::testing::UnorderedElementsAre("note Compendium/Rules.md", "note Compendium/Gone.md"));

    fs::remove(global() / "Compendium" / "Gone.md");
    write_file(global() / "Compendium" / "Rules.md", "wombat rules, longer now");
    write_file(global() / "New.md", "quokka new");
    EXPECT_THAT(found("wombat"), IsEmpty());  // the folder is read once; a new read takes the changes
    const VaultIndexed read = index().index_vault(global());
    EXPECT_EQ(read.changed, 2);
    EXPECT_EQ(read.removed, 1);
    EXPECT_THAT(found("quokka"), ElementsAre("note New.md"));
    EXPECT_THAT(found("wombat"), ElementsAre("note Compendium/Rules.md"));
    EXPECT_EQ(index().index_vault(global()).changed, 0);

    manager().write_page(global(), ".env.md", "quokka API_KEY=sk-live-456");
    manager().write_page(global(), "config/.env.production.md", "quokka");
    manager().write_page(global(), ".trash/Again.md", "quokka");
    EXPECT_THAT(found("quokka"), ElementsAre("note New.md"));
    EXPECT_THAT(rows("SELECT rowid FROM search_notes WHERE search_notes MATCH 'sk OR trashed OR private OR settings'"),
                IsEmpty());
}

// A project's vault is a vault like the global one: notes that were in its folder before the
// first search are found, and a vault known only from another device's events (its folder is not
// on this machine) costs the search nothing. Deleting the project's vault takes its notes, those
// read from the folder and those written as pages, out of the search.
TEST_F(SearchTest, EveryRegisteredVaultFolderIsReadOnceAndLeavesWithItsFolder) {
    const fs::path project = tc.root() / "project";
    fs::create_directories(project);
    const fs::path vault = fs::path(manager().init_project(path_text(project))["root"].get<std::string>());
    write_file(vault / "wiki" / "Echidna.md", "an echidna by hand");
    rows("INSERT INTO vaults (id, user_id, vault_type, name, root_path, deleted) "
         "VALUES ('elsewhere', 'local', 'global', 'Other device', '/nowhere/on/this/machine', 0)");
    EXPECT_THAT(found("echidna"), ElementsAre("note wiki/Echidna.md"));
    write_file(vault / "wiki" / "Later.md", "an echidna later");
    EXPECT_THAT(found("echidna"), ElementsAre("note wiki/Echidna.md"));  // read once, as the global one

    manager().write_page(path_text(vault), "wiki/Page.md", "an echidna page");
    EXPECT_THAT(found("echidna"), ::testing::UnorderedElementsAre("note wiki/Echidna.md", "note wiki/Page.md"));
    manager().cleanup_manager()->delete_local_project(path_text(project));
    EXPECT_THAT(found("echidna"), IsEmpty());
}

TEST_F(SearchTest, QueriesFindEveryWordIgnoringCaseAndAccentsBestFirst) {
    manager().write_page(global(), "a.md", "Crème brûlée recipe. Crème, crème, crème.");
    manager().write_page(global(), "b.md", "A long note that mentions creme once among many other words of a recipe book");
    manager().write_page(global(), "c.md", "recipe only");
    const std::string chat = store().new_conversation("Kitchen");
    store().add_message(chat, "assistant", "Try CREME caramel \"quoted\"");
    EXPECT_THAT(found("creme", SearchScope::Notes), ElementsAre("note a.md", "note b.md"));
    EXPECT_THAT(found("creme"), ::testing::UnorderedElementsAre("note a.md", "message assistant Kitchen", "note b.md"));
    EXPECT_THAT(found("CRÈME recipe"), ElementsAre("note a.md", "note b.md"));
    EXPECT_THAT(found("creme", SearchScope::Chats), ElementsAre("message assistant Kitchen"));
    EXPECT_THAT(found("creme", SearchScope::Notes, 1), ElementsAre("note a.md"));
    EXPECT_THAT(found("rec", SearchScope::Notes), IsEmpty());
    EXPECT_EQ(found("rec", SearchScope::Notes, 20, true).size(), 3u);
    EXPECT_THAT(found("\"quoted\""), ElementsAre("message assistant Kitchen"));
    for (const char* nothing : {"", "   ", "***", "\"", "creme*:(x"}) EXPECT_THAT(found(nothing), IsEmpty()) << nothing;

    const auto hits = index().search({.text = "brulee"});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].snippet, "Crème **brûlée** recipe. Crème, crème, crème.");
    EXPECT_EQ(hits[0].vault_root, path_text(fs::canonical(global())));
}

}  // namespace
}  // namespace tovu::test
