// The vault and its backups against a file system that is really full.
#include <gmock/gmock.h>

#include <map>

#include "support/small_disk.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/vault/cleanup.hpp"
#include "tovu_client_sdk/vault/manager.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu::test {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;

// Every file below the folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[path_text(entry.path().lexically_relative(root))] = read_file(entry.path());
    }
    return files;
}

std::uintmax_t total_size(const fs::path& root) {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// The configuration folder on a 16 MB tmpfs, with its global vault made.
class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
        tovu::testing::reset_shared_store();
        vault = get_vault_manager(config());
        vault->init_global();
    }
    void TearDown() override {
        vault.reset();
        tovu::testing::reset_shared_store();
    }

    fs::path config() const { return disk.path() / "TOVU"; }
    fs::path global() const { return config() / "vault" / "global"; }
    fs::path db() const { return config() / "data" / "tovu_shared.db"; }
    std::shared_ptr<VaultCleanupManager> cleanup() { return vault->cleanup_manager(); }

    SmallDisk disk{16u << 20};
    ScopedEnv appdata{"APPDATA", path_text(disk.path())};
    std::shared_ptr<VaultManager> vault;
};

// A backup much larger than what it replaces, restored onto a disk with room for everything the
// restore needs on the way but not for the result: the database (or the vault) is too big to go in,
// and the live database and vault stay byte for byte as they were, with the real cause reported.
TEST_F(FullDiskTest, RestoreThatDoesNotFitLeavesDatabaseAndVaultAsTheyWere) {
    const std::string big(3u << 20, 'x');
    for (const bool big_database : {true, false}) {
        SCOPED_TRACE(big_database ? "the database does not fit" : "the vault does not fit");
        if (big_database) {
            auto store = vault->store();
            store->add_message(store->new_conversation(std::string("big")), "user", big);
        } else {
            write_file(global() / "wiki" / "big.md", big);
        }
        const std::string backup = cleanup()->backup_global_vault();
        if (big_database) {
            vault->store()->connect()->exec("DELETE FROM messages; VACUUM");
        } else {
            fs::remove(global() / "wiki" / "big.md");
        }
        write_file(global() / "wiki" / "index.md", "changed after the backup");
        const auto vault_before = snapshot(global());
        const std::string db_before = read_file(db());

        // Room for the backup of the current state and the staged copies, not for the result.
        const auto backup_db = fs::file_size(path_from_text(backup) / "tovu_shared.db");
        const auto needed_on_the_way = fs::file_size(db()) + total_size(global()) + 64 * 1024 +
                                       (big_database ? backup_db : 0);
        disk.fill_leaving(needed_on_the_way + (1u << 20));
        try {
            cleanup()->restore_from_backup(backup);
            ADD_FAILURE() << "the restore reported success on a full disk";
        } catch (const Error& e) {
            EXPECT_THAT(std::string(e.what()), AnyOf(HasSubstr("disk is full"), HasSubstr("No space left on device")));
        }
        EXPECT_EQ(snapshot(global()), vault_before);
        {
            const std::string now = read_file(db());
            std::size_t at = 0;
            while (at < now.size() && at < db_before.size() && now[at] == db_before[at]) ++at;
            EXPECT_TRUE(now == db_before) << "sizes " << now.size() << " / " << db_before.size() << ", first difference at " << at;
        }
        for (const auto& entry : fs::recursive_directory_iterator(config())) {
            EXPECT_THAT(path_text(entry.path()), ::testing::Not(HasSubstr(".tovu-tmp-")));
        }

        // With room again, the same backup restores.
        disk.drop_ballast();
        EXPECT_EQ(cleanup()->restore_from_backup(backup)["status"], "ok");
        EXPECT_EQ(read_file(global() / "wiki" / "index.md").substr(0, 20), "# TOVU Global Vault\n");
        fs::remove(global() / "wiki" / "big.md");
        vault->store()->connect()->exec("DELETE FROM messages; VACUUM");
    }
}

TEST_F(FullDiskTest, IngestOverANoteOnAFullDiskLeavesTheOldNote) {
    const fs::path note = global() / "wiki" / "note.md";
    write_file(note, "the old note");
    TempDir elsewhere;  // the source lies on another file system
    write_file(elsewhere.path() / "big.md", std::string(3u << 20, 'n'));
    disk.fill_leaving(1u << 20);
    try {
        vault->ingest_markdown_file(global(), elsewhere.path() / "big.md", "wiki/note.md");
        ADD_FAILURE() << "the ingest reported success on a full disk";
    } catch (const Error& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr("No space left on device"));
        // The user's own files, never the temporary copy.
        EXPECT_THAT(std::string(e.what()), HasSubstr(path_text(note)));
        EXPECT_THAT(std::string(e.what()), ::testing::Not(HasSubstr("tovu-tmp")));
    }
    EXPECT_EQ(read_file(note), "the old note");
    for (const auto& entry : fs::directory_iterator(global() / "wiki")) {
        EXPECT_THAT(path_text(entry.path()), ::testing::Not(HasSubstr(".tovu-tmp-")));
    }
}

}  // namespace
}  // namespace tovu::test
