#pragma once
// ConnectionPool: the idle connections of one database file, kept between operations, so that an
// operation neither opens the file nor has SQLite parse the whole schema again at its first
// statement (which made up most of a short operation's cost).
//
// A connection goes back to the pool, when its handle goes, only if it is exactly as a new one
// would be: no transaction left open (autocommit mode), no statement left unfinished, no PRAGMA,
// ATTACH, DETACH or temporary object run over it (an authorizer notes those as they are prepared),
// and not released while an exception unwinds (a failed operation's connection goes, with whatever
// state the failure left in it). Any other connection is closed. A caller that changes a
// connection through the SQLite API (a function, a limit, a busy handler) calls discard().
//
// The database file can be removed or replaced under the pool (a factory reset, a test deleting
// its folder, another program). A checkout therefore hands out an idle connection only while the
// file at the path is still the one that connection opened (same device and inode: an idle
// connection holds its file open, so the number cannot be reused meanwhile); otherwise every idle
// connection is closed and a new one opened, and nothing is ever read from or written to a file
// that is no longer the database. A connection whose file could not be told for sure (the open
// created it, or the file changed during the open) serves its operation and is closed.
//
// Windows keeps no idle connection: there an open file cannot be removed or renamed over, which
// the reset and other programs rely on, and a file has no inode to check. Every checkout opens.
//
// Processes: SQLite opens its files close-on-exec, so spawned programs inherit none of them. A
// forked child never uses its parent's connections (SQLite forbids it): it neither takes nor
// closes them, it leaves them be and opens its own.
//
// Threads: checkout and the handles' return may run on any threads at once (one mutex guards the
// idle list). A connection is opened without SQLite's own mutex and is used by one thread at a
// time: the thread that holds its handle.
#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tovu {

namespace fs = std::filesystem;

struct ConnectionSettings {
    fs::path db_path;
    int busy_timeout_ms = 30000;
    bool foreign_keys = true;
    bool operator==(const ConnectionSettings&) const = default;
};

namespace detail {

// Which file a path names: its device and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct PooledDatabase {
    PooledDatabase(const fs::path& path, int flags, int busy_timeout_ms);
    SQLite::Database db;
    std::optional<FileIdentity> file;  // unknown: never kept
    bool altered = false;              // set by the authorizer
    long process = 0;                  // the process that opened it
    std::uint64_t generation = 0;      // the pool's generation at checkout
};

}  // namespace detail

class ConnectionPool;

// One checked-out connection; gives it back (or closes it) when it goes.
class PooledConnection {
public:
    PooledConnection() = default;
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    ~PooledConnection();

    SQLite::Database& operator*() const { return entry_->db; }
    SQLite::Database* operator->() const { return &entry_->db; }
    SQLite::Database* get() const { return entry_ ? &entry_->db : nullptr; }
    explicit operator bool() const { return entry_ != nullptr; }

    // The connection is closed rather than kept, for a caller that changed its settings.
    void discard();

private:
    friend class ConnectionPool;
    PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<detail::PooledDatabase> entry);
    void release() noexcept;

    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<detail::PooledDatabase> entry_;
    int exceptions_at_checkout_ = 0;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    // At most this many idle connections are kept: enough for the window's thread and its
    // workers, few enough that their page caches stay small.
    static constexpr std::size_t kMaxIdle = 4;

    // A pool of its own, shared with nobody.
    static std::shared_ptr<ConnectionPool> create(ConnectionSettings settings);
    // The process's pool for these settings, shared by everyone who asks for the same file and
    // kind of connection while any of them holds it; it goes, with its idle connections, when the
    // last holder lets it go.
    static std::shared_ptr<ConnectionPool> shared(const ConnectionSettings& settings);

    // An idle connection to the file now at the path, or a new one. `create`: a missing file is
    // created (with its folder) rather than refused. Errors are SQLite::Exception.
    PooledConnection checkout(bool create = true);

    // Closes the idle connections, and those checked out now when they come back: before the
    // file is removed or replaced on purpose.
    void close_idle();

    // close_idle for every pool of `shared` over that file, whatever its kind of connection.
    static void close_idle_for(const fs::path& db_path);

    // How many connections are idle now (for tests).
    std::size_t idle_count();

private:
    friend class PooledConnection;
    explicit ConnectionPool(ConnectionSettings settings);
    std::unique_ptr<detail::PooledDatabase> open(const std::optional<detail::FileIdentity>& file, bool create) const;
    void give_back(std::unique_ptr<detail::PooledDatabase> entry, bool failed) noexcept;

    const ConnectionSettings settings_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<detail::PooledDatabase>> idle_;
    std::uint64_t generation_ = 0;
    long process_ = 0;
};

}  // namespace tovu
