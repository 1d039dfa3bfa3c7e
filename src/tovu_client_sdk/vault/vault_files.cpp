/*
 * Walks, copies, creates and removes the files and folders of a vault, with POSIX calls where
 * std::filesystem lacks the control needed. On the reading side list_folder takes in one folder at
 * a time, kind_of sorts its entries, and walk_vault passes them to the callbacks, with
 * for_each_note as its narrower form. Replacing a file takes two calls in order: stage_copy writes
 * and flushes a copy under another name, then place_staged renames it onto the destination. System
 * errors that are not tolerated are thrown as FileError through fail, with the path and the
 * system's reason.
 */
#include "tovu_client_sdk/vault/vault_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/platform.hpp"

namespace tovu::detail {
namespace {

// Being noreturn, it can end a function that returns a value, as in make_private_dir.
[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::error_code& ec) {
    throw FileError(what + " " + path_text(path) + ": " + ec.message());
}

}  // namespace

// Letter case is ignored only where kWindows is set; elsewhere "A.MD" is an ordinary file. The
// name ".md" alone counts as a note.
bool is_note_name(std::string_view name) {
    const std::size_t n = name.size();
    if (n < 3 || name[n - 3] != '.') return false;
    auto lower = [](char c) { return kWindows && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(name[n - 2]) == 'm' && lower(name[n - 1]) == 'd';
}

namespace {

// Other marks what the walk passes over: broken links, links to folders, sockets, devices and the
// like.
enum class Kind { Folder, Note, File, Other };

struct Listed {
    std::string name;
    Kind kind;
};

// What a folder entry is for the walk; links are followed to decide whether they are notes or
// files, never to be entered as folders.
Kind kind_of(const fs::path& folder, const char* name, unsigned char type) {
    const auto regular = [&] { return is_note_name(name) ? Kind::Note : Kind::File; };
    // The type that readdir reports settles plain folders and files without a further system call.
    if (type == DT_DIR) return Kind::Folder;
    if (type == DT_REG) return regular();
    const fs::path path = folder / name;
    struct stat info {};
    // Some file systems report no type, so lstat has to find it; a link then falls through to the
    // stat below.
    if (type == DT_UNKNOWN) {
        if (::lstat(path.c_str(), &info) != 0) return Kind::Other;
        if (S_ISDIR(info.st_mode)) return Kind::Folder;
        if (!S_ISLNK(info.st_mode)) return S_ISREG(info.st_mode) ? regular() : Kind::Other;
    } else if (type != DT_LNK) {
        return Kind::Other;
    }
    // stat follows the link, and a link to a folder ends as Other. The walk therefore cannot run
    // in circles through links.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? regular() : Kind::Other;
}

// The folder's entries, read whole so that its descriptor is closed before the walk goes on.
// nullopt for a folder that may not be read.
std::optional<std::vector<Listed>> list_folder(const fs::path& folder, bool is_root) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        const int err = errno;
        // A folder without read permission is passed over, and a missing root counts as an empty
        // vault. A subfolder that vanishes during the walk is an error.
        if (err == EACCES || (is_root && (err == ENOENT || err == ENOTDIR))) return std::nullopt;
        fail("cannot read folder", folder, std::error_code(err, std::generic_category()));
    }
    std::vector<Listed> entries;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be 0 before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            entries.push_back({std::string(name), kind_of(folder, entry->d_name, entry->d_type)});
        }
        // Reset again because the stat calls in kind_of may have set it.
        errno = 0;
    }
    // Saved before closedir, which may change errno.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) fail("cannot read folder", folder, std::error_code(err, std::generic_category()));
    return entries;
}

}  // namespace

// Visits depth first, with the entries of a folder in the order the system lists them, not sorted.
// An explicit stack replaces recursion, so deep trees don't use up the call stack.
void walk_vault(const fs::path& root, const VaultWalk& scope,
                const std::function<void(const fs::path&, bool note)>& visit) {
    // A folder being walked; `next` is the index of the entry to take when the walk comes back to
    // it.
    struct Frame {
        fs::path folder;
        std::vector<Listed> entries;
        std::size_t next = 0;
    };
    auto top = list_folder(root, true);
    if (!top) return;
    std::vector<Frame> stack;
    stack.push_back({root, std::move(*top)});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        const Listed& entry = frame.entries[frame.next++];
        fs::path path = frame.folder / entry.name;
        if (entry.kind == Kind::Note) {
            visit(path, true);
        } else if (entry.kind == Kind::File) {
            if (scope.files) visit(path, false);
        } else if (entry.kind == Kind::Folder) {
            // Only folders are skipped for a leading dot; notes and files with such names are
            // still visited.
            if (scope.skip_dot_folders && entry.name.starts_with('.')) continue;
            // push_back may move the frames in memory, so `frame` and `entry` must not be used
            // after it.
            if (auto entries = list_folder(path, false)) stack.push_back({std::move(path), std::move(*entries)});
        }
    }
}

void walk_vault(const fs::path& root, const VaultWalk& scope,
                const std::function<void(const fs::path&, bool note)>& visit, const VaultRead& watch) {
    std::size_t read = 0;
    walk_vault(root, scope, [&](const fs::path& path, bool note) {
        // Files that are not notes are passed on without a cancel check and are not counted.
        if (!note) return visit(path, false);
        // Cancellation is checked before a note is visited and progress is reported after it, so
        // the count (1, 2, 3...) covers finished notes only.
        if (watch.cancel) watch.cancel->throw_if_cancelled();
        visit(path, true);
        if (watch.progress) watch.progress(++read);
    });
}

void for_each_note(const fs::path& root, const std::function<void(const fs::path&)>& visit) {
    // The flag is dropped, so this form depends on the default scope leaving `files` off.
    walk_vault(root, {}, [&](const fs::path& note, bool) { visit(note); });
}

void for_each_note(const fs::path& root, const std::function<void(const fs::path&)>& visit, const VaultRead& watch) {
    walk_vault(root, {}, [&](const fs::path& note, bool) { visit(note); }, watch);
}

// Copies the link itself and not what it leads to; a relative target is kept as written and so
// resolves from the new place. An existing entry has to go first, since copy_symlink does not
// overwrite.
void copy_link(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (entry_exists(to)) {
        fs::remove(to, ec);
        if (ec) fail("cannot replace", to, ec);
    }
    fs::copy_symlink(from, to, ec);
    if (ec) fail("cannot copy link to", to, ec);
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link that leads nowhere still counts as an entry.
    return fs::exists(fs::symlink_status(path, ec));
}

void make_dirs(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) fail("cannot create folder", path, ec);
}

// Returns true only when this call made the folder, and false when the name is already taken, even
// by a file. Mode 0700 applies from the moment of creation, so other users never get a look in.
bool make_private_dir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != ENOENT) fail("cannot create folder", path, std::error_code(errno, std::generic_category()));
    // Only missing parents lead here. They get the default permissions, and the second mkdir can
    // still find that another process was quicker.
    make_dirs(path.parent_path());
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    fail("cannot create folder", path, std::error_code(errno, std::generic_category()));
}

void flush_file_system(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot flush", path, std::error_code(errno, std::generic_category()));
    // Flushes the whole file system that holds the path, not just the path, so one call covers
    // many earlier writes.
    const int rc = ::syncfs(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) fail("cannot flush", path, std::error_code(err, std::generic_category()));
}

fs::path stage_copy(const fs::path& from, const fs::path& to) {
    const fs::path staged = temp_sibling(to);
    try {
        // `to` is passed as the name to show, so an error names the destination and not the staged
        // file.
        copy_file_with_times(from, staged, to);
        const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
        // The contents must be on disk before the rename, or a crash could leave the new name with
        // incomplete data. A read-only descriptor is enough, as fsync acts on the file.
        if (fd < 0 || ::fsync(fd) != 0) {
            const std::error_code ec(errno, std::generic_category());
            if (fd >= 0) ::close(fd);
            fail("cannot write", to, ec);
        }
        ::close(fd);
    } catch (...) {
        ::unlink(staged.c_str());
        // The staged file has been unlinked by now, so the caller has one to look after only when
        // this function returns.
        throw;
    }
    return staged;
}

void place_staged(const fs::path& staged, const fs::path& to) {
    // rename replaces an existing file in one step, so a reader sees the old contents or the new.
    // It needs both paths on one file system. The staged file is gone afterwards, whether this
    // succeeds or fails.
    if (::rename(staged.c_str(), to.c_str()) != 0) {
        const std::error_code ec(errno, std::generic_category());
        ::unlink(staged.c_str());
        fail("cannot replace", to, ec);
    }
}

fs::path page_destination(const fs::path& vault_root, const std::string& rel) {
    const fs::path root = canonical_or_absolute(vault_root);
    const auto outside = [&] { return FileError("the destination lies outside the vault folder: " + rel); };
    // Worked out on the text alone, before the disk is looked at: with root "/v", "a/../../x"
    // becomes "/x", relative to the root "../x", and is refused.
    const fs::path relative = (root / path_from_text(rel)).lexically_normal().lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") throw outside();
    fs::path current = root;
    bool exists = true;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        current /= part;
        // Below a missing folder nothing can exist, so the remaining parts are appended unchecked.
        if (!exists) continue;
        std::error_code ec;
        const auto status = fs::symlink_status(current, ec);
        if (!fs::exists(status)) {
            exists = false;  // the rest is created as plain folders inside the vault
            continue;
        }
        if (!fs::is_symlink(status)) continue;
        // A write through a link that leads nowhere would create its target, wherever it points.
        const fs::path target = fs::canonical(current, ec);
        if (ec) throw FileError("the destination passes through a link that leads nowhere: " + rel);
        if (!is_within(root, target)) throw outside();
        // Going on from the resolved target means that later parts are checked where they really
        // lie. Links that stay inside the vault are accepted.
        current = target;
    }
    return current;
}

std::vector<std::pair<std::string, std::uintmax_t>> files_with_sizes(const fs::path& root) {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    std::error_code walk;
    fs::recursive_directory_iterator it(root, walk);
    for (const fs::recursive_directory_iterator end; !walk && it != end; it.increment(walk)) {
        std::error_code ec;
        // is_regular_file follows links, so links have to be ruled out first.
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        const auto size = it->file_size(ec);
        if (ec) fail("cannot read the size of", it->path(), ec);
        files.emplace_back(relative_text(root, it->path()), size);
    }
    if (walk) fail("cannot read folder", root, walk);
    // Sorted by path, so the result does not depend on the order in which the system lists
    // entries.
    std::sort(files.begin(), files.end());
    return files;
}

void copy_file_with_times(const fs::path& from, const fs::path& to, const fs::path& shown) {
    copy_file_contents(from, to, shown);
    const fs::path& named = shown.empty() ? to : shown;
    std::error_code ec;
    auto when = fs::last_write_time(from, ec);
    // Set after the contents are written, since writing changes the modification time.
    if (!ec) fs::last_write_time(to, when, ec);
    if (ec) fail("cannot set the modification time of", named, ec);
    auto perms = fs::status(from, ec).permissions();
    if (!ec) fs::permissions(to, perms, ec);
    if (ec) fail("cannot set the permissions of", named, ec);
}

// Files already in `to` are overwritten when `from` has the same path, and others stay. Cancelling
// or failing leaves what was copied so far.
void copy_tree_merge(const fs::path& from, const fs::path& to, const CancelHandle& cancel) {
    make_dirs(to);
    std::error_code walk;
    fs::recursive_directory_iterator it(from, walk);
    for (const fs::recursive_directory_iterator end; !walk && it != end; it.increment(walk)) {
        if (cancel) cancel->throw_if_cancelled();
        const fs::path target = to / it->path().lexically_relative(from);
        std::error_code ec;
        // Tested before is_directory, which follows links and would turn a linked folder into a
        // plain one.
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
    // Looks at the entry itself, so a link to a folder is removed as a link and the folder it
    // leads to keeps its contents.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return;
    if (fs::is_directory(status)) {
        std::vector<fs::path> children;
        // The children are gathered first, so that removing them does not disturb the iteration.
        // One that cannot be removed does not stop the others.
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
        for (const auto& child : children) remove_tree_best_effort(child);
    }
    fs::remove(path, ec);
}

std::string relative_text(const fs::path& root, const fs::path& path) {
    // Compares the text of the paths only, so both must be written in the same form: "/v" and
    // "/v/wiki/a.md" give "wiki/a.md". The separator is "/" on every platform.
    const auto text = path.lexically_relative(root).generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tovu::detail
