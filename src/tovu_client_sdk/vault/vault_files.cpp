#include "tovu_client_sdk/vault/vault_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"

namespace tovu::detail {
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::error_code& ec) {
    throw FileError(what + " " + path_text(path) + ": " + ec.message());
}

void copy_link(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (entry_exists(to)) {
        fs::remove(to, ec);
        if (ec) fail("cannot replace", to, ec);
    }
    fs::copy_symlink(from, to, ec);
    if (ec) fail("cannot copy link to", to, ec);
}

}  // namespace

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void make_dirs(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) fail("cannot create folder", path, ec);
}

void copy_file_with_times(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) fail("cannot copy " + path_text(from) + " to", to, ec);
    auto when = fs::last_write_time(from, ec);
    if (!ec) fs::last_write_time(to, when, ec);
    if (ec) fail("cannot set the modification time of", to, ec);
    auto perms = fs::status(from, ec).permissions();
    if (!ec) fs::permissions(to, perms, ec);
    if (ec) fail("cannot set the permissions of", to, ec);
}

void copy_tree_merge(const fs::path& from, const fs::path& to) {
    make_dirs(to);
    std::error_code walk;
    fs::recursive_directory_iterator it(from, walk);
    for (const fs::recursive_directory_iterator end; !walk && it != end; it.increment(walk)) {
        const fs::path target = to / it->path().lexically_relative(from);
        std::error_code ec;
        if (it->is_symlink(ec)) {
            copy_link(it->path(), target);
        } else if (it->is_directory(ec)) {
            make_dirs(target);
        } else {
            copy_file_with_times(it->path(), target);
        }
    }
    if (walk) fail("cannot read folder", from, walk);
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) fail("cannot remove", path, ec);
}

void remove_tree_best_effort(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return;
    if (fs::is_directory(status)) {
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
        for (const auto& child : children) remove_tree_best_effort(child);
    }
    fs::remove(path, ec);
}

void read_file_into(const fs::path& path, std::string& buffer) {
    // One open, one size query and one read per note: a stream per file costs more than the read.
    const auto error = [] { return std::error_code(errno, std::generic_category()); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot read", path, error());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const auto ec = error();
        ::close(fd);
        fail("cannot read", path, ec);
    }
    buffer.resize(static_cast<std::size_t>(info.st_size));
    // A file that changed size meanwhile is read as far as it goes.
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto ec = error();
            ::close(fd);
            fail("cannot read", path, ec);
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    buffer.resize(got);
}

std::string relative_text(const fs::path& root, const fs::path& path) {
    const auto text = path.lexically_relative(root).generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tovu::detail
