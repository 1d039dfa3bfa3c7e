#include "tovu_client_sdk/vault/vault_files.hpp"

#include <fstream>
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
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError("cannot read " + path_text(path));
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0) throw FileError("cannot read " + path_text(path));
    buffer.resize(static_cast<std::size_t>(size));
    in.read(buffer.data(), size);
    // A file that changed size meanwhile is read as far as it goes.
    buffer.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw FileError("cannot read " + path_text(path));
}

std::string relative_text(const fs::path& root, const fs::path& path) {
    const auto text = path.lexically_relative(root).generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tovu::detail
