#include "tovu_client_sdk/store/database_copy.hpp"

#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/store/store_guard.hpp"

namespace tovu {
namespace {

// The same wait as the repository's connections.
constexpr auto kBusyWait = std::chrono::seconds(30);

// SQLite's message, and the operating system's when it had one: a full disk then reads
// "... disk I/O error (No space left on device)" rather than a bare "disk I/O error".
std::string cause_of(sqlite3* db, int code) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    const int err = db ? sqlite3_system_errno(db) : 0;
    if (err != 0) text += std::string(" (") + std::strerror(err) + ")";
    return text;
}

// A file that does not exist yet, created empty with owner-only permissions so that SQLite (which
// gives its journals the database's permissions) never makes a readable copy of it.
void create_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// Runs the whole copy from `from` into `to`, waiting while another connection holds a lock.
void copy_pages(SQLite::Database& from, SQLite::Database& to, const fs::path& target) {
    sqlite3_backup* backup = sqlite3_backup_init(to.getHandle(), "main", from.getHandle(), "main");
    if (!backup) throw StoreError("cannot copy the database into " + path_text(target) + ": " + cause_of(to.getHandle(), 0));
    const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
    int rc = SQLITE_OK;
    for (;;) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc == SQLITE_DONE) break;
        const bool waiting = rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_OK;
        if (!waiting || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        // The destination's connection holds the error of the failed step.
        const int code = sqlite3_errcode(to.getHandle()) != SQLITE_OK ? sqlite3_errcode(to.getHandle()) : rc;
        std::string cause = sqlite3_errcode(to.getHandle()) != SQLITE_OK ? cause_of(to.getHandle(), code)
                                                                          : cause_of(from.getHandle(), rc);
        throw StoreError("cannot copy the database into " + path_text(target) + ": " + cause);
    }
}

constexpr int kWaitMs = static_cast<int>(std::chrono::milliseconds(kBusyWait).count());

// Both directions are the same page copy: from any database into a target that readers may have
// open, journaled by the target's own connection. The source is opened for writing only so that
// SQLite can roll back a journal that a killed writer left beside it; nothing else is written.
void copy_database_into(const fs::path& source, const fs::path& target) {
    detail::store_guarded([&] {
        SQLite::Database from(source.string(), SQLite::OPEN_READWRITE, kWaitMs);
        create_private_file(target);
        try {
            SQLite::Database to(target.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kWaitMs);
            copy_pages(from, to, target);
        } catch (...) {
            // A copy that failed on a full disk may leave the target's journal behind, hot; the
            // next connection rolls it back. Do that now, so that the file is as it was at once.
            try {
                SQLite::Database again(target.string(), SQLite::OPEN_READWRITE, kWaitMs);
                again.execAndGet("SELECT count(*) FROM sqlite_master");
            } catch (const SQLite::Exception&) {
            }
            throw;
        }
        return 0;
    });
}
}  // namespace

void backup_database_to(const fs::path& live, const fs::path& target) { copy_database_into(live, target); }

std::string database_integrity(const fs::path& file) {
    try {
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY, kWaitMs);
        return db.execAndGet("PRAGMA integrity_check").getString();
    } catch (const SQLite::Exception& e) {
        return e.what();
    }
}

void restore_database_from(const fs::path& source, const fs::path& live) { copy_database_into(source, live); }

}  // namespace tovu
