#include "tovu_client_sdk/store/connection_pool.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/platform.hpp"

namespace tovu {
namespace {

constexpr std::size_t kIdleKept = kWindows ? 0 : ConnectionPool::kMaxIdle;

std::optional<detail::FileIdentity> identity_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return detail::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

long this_process() { return static_cast<long>(::getpid()); }

// Statements that leave something behind in the connection (a setting, an attached database, a
// temporary table) mark it, so that the next operation does not inherit it.
int note_alterations(void* entry, int action, const char*, const char*, const char*, const char*) {
    switch (action) {
        case SQLITE_PRAGMA:
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_TEMP_INDEX:
        case SQLITE_DROP_TEMP_TRIGGER:
        case SQLITE_DROP_TEMP_VIEW:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_VTABLE:
            static_cast<detail::PooledDatabase*>(entry)->altered = true;
            break;
        default:
            break;
    }
    return SQLITE_OK;
}

// Leaves connections that belong to another process alone: neither used nor closed here.
void abandon(std::vector<std::unique_ptr<detail::PooledDatabase>>& entries) {
    for (auto& entry : entries) static_cast<void>(entry.release());
    entries.clear();
}

}  // namespace

detail::PooledDatabase::PooledDatabase(const fs::path& path, int flags, int busy_timeout_ms)
    : db(path_text(path), flags, busy_timeout_ms), process(this_process()) {}

PooledConnection::PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<detail::PooledDatabase> entry)
    : pool_(std::move(pool)), entry_(std::move(entry)), exceptions_at_checkout_(std::uncaught_exceptions()) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      entry_(std::move(other.entry_)),
      exceptions_at_checkout_(other.exceptions_at_checkout_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        entry_ = std::move(other.entry_);
        exceptions_at_checkout_ = other.exceptions_at_checkout_;
    }
    return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::discard() {
    if (entry_) entry_->altered = true;
}

void PooledConnection::release() noexcept {
    if (!entry_) return;
    const bool failed = std::uncaught_exceptions() > exceptions_at_checkout_;
    if (pool_) {
        pool_->give_back(std::move(entry_), failed);
    } else {
        entry_.reset();
    }
    pool_.reset();
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(ConnectionSettings settings) {
    return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(settings)));
}

namespace {

// The pools of ConnectionPool::shared, held weakly: a pool lives as long as its holders do.
struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<ConnectionPool>> pools;
};

Registry& registry() {
    static auto* instance = new Registry;  // never destroyed: pools may go after static destructors ran
    return *instance;
}

}  // namespace

std::shared_ptr<ConnectionPool> ConnectionPool::shared(const ConnectionSettings& settings) {
    auto& known = registry();
    std::lock_guard lock(known.mutex);
    std::erase_if(known.pools, [](const std::weak_ptr<ConnectionPool>& pool) { return pool.expired(); });
    for (const auto& entry : known.pools) {
        if (auto pool = entry.lock(); pool && pool->settings_ == settings) return pool;
    }
    auto pool = create(settings);
    known.pools.push_back(pool);
    return pool;
}

void ConnectionPool::close_idle_for(const fs::path& db_path) {
    std::vector<std::shared_ptr<ConnectionPool>> pools;
    {
        auto& known = registry();
        std::lock_guard lock(known.mutex);
        for (const auto& entry : known.pools) {
            if (auto pool = entry.lock(); pool && pool->settings_.db_path == db_path) pools.push_back(std::move(pool));
        }
    }
    for (const auto& pool : pools) pool->close_idle();
}

ConnectionPool::ConnectionPool(ConnectionSettings settings) : settings_(std::move(settings)), process_(this_process()) {}

std::unique_ptr<detail::PooledDatabase> ConnectionPool::open(const std::optional<detail::FileIdentity>& file,
                                                             bool create) const {
    if (!file && create) fs::create_directories(settings_.db_path.parent_path());
    // A connection serves one operation on one thread at a time, so SQLite need not lock it at
    // every call.
    const int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX | (create ? SQLite::OPEN_CREATE : 0);
    auto entry = std::make_unique<detail::PooledDatabase>(settings_.db_path, flags, settings_.busy_timeout_ms);
    if (settings_.foreign_keys) entry->db.exec("PRAGMA foreign_keys = ON");
    // The file seen before the open and after it is the one opened; a file that appeared or
    // changed in between may not be, and such a connection is not kept.
    const auto after = identity_of(settings_.db_path);
    if (file && after && *file == *after) entry->file = after;
    sqlite3_set_authorizer(entry->db.getHandle(), note_alterations, entry.get());
    return entry;
}

PooledConnection ConnectionPool::checkout(bool create) {
    const auto file = kIdleKept > 0 ? identity_of(settings_.db_path) : std::nullopt;
    std::unique_ptr<detail::PooledDatabase> found;
    std::vector<std::unique_ptr<detail::PooledDatabase>> stale;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (process_ != this_process()) {
            // A forked child: what is idle belongs to the parent.
            abandon(idle_);
            process_ = this_process();
            ++generation_;
        }
        // Connections to a file that is no longer at the path are closed, all of them.
        for (auto& entry : idle_) {
            if (!file || entry->file != file) stale.push_back(std::move(entry));
        }
        std::erase(idle_, nullptr);
        if (!idle_.empty()) {
            found = std::move(idle_.back());
            idle_.pop_back();
        }
        generation = generation_;
    }
    stale.clear();  // closed outside the lock
    if (!found) found = open(file, create);
    found->generation = generation;
    return PooledConnection(shared_from_this(), std::move(found));
}

void ConnectionPool::give_back(std::unique_ptr<detail::PooledDatabase> entry, bool failed) noexcept {
    if (entry->process != this_process()) {
        static_cast<void>(entry.release());
        return;
    }
    sqlite3* handle = entry->db.getHandle();
    const bool as_new = !failed && !entry->altered && entry->file && sqlite3_get_autocommit(handle) != 0 &&
                        sqlite3_next_stmt(handle, nullptr) == nullptr;
    if (as_new) {
        std::lock_guard lock(mutex_);
        if (entry->generation == generation_ && idle_.size() < kIdleKept) {
            idle_.push_back(std::move(entry));
            return;
        }
    }
    entry.reset();  // closed outside the lock
}

void ConnectionPool::close_idle() {
    std::vector<std::unique_ptr<detail::PooledDatabase>> closing;
    {
        std::lock_guard lock(mutex_);
        if (process_ != this_process()) {
            abandon(idle_);
            process_ = this_process();
        }
        closing.swap(idle_);
        ++generation_;
    }
}

std::size_t ConnectionPool::idle_count() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace tovu
