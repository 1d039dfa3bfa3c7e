#include "tovu_client_sdk/common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/platform.hpp"
#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
    throw FileError(std::string(what) + " " + path_text(path) + ": " + std::strerror(err));
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            fail("cannot write", path, err);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read", path, errno ? errno : ENOENT);
    // A folder opens like a file here and would read as empty.
    std::error_code ec;
    if (fs::is_directory(path, ec)) fail("cannot read", path, EISDIR);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) fail("cannot read", path, errno);
    return buffer.str();
}

std::string read_text_file(const fs::path& path, Utf8Errors errors) {
    std::string bytes = read_file_bytes(path);
    if (!is_valid_utf8(bytes)) {
        if (errors == Utf8Errors::Throw) throw FileError("not UTF-8 text: " + path_text(path));
        bytes = replace_invalid_utf8(bytes);
    }
    return normalise_newlines(bytes);
}

std::string to_platform_newlines(std::string_view text) {
    if constexpr (!kWindows) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void write_file_bytes(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail("cannot write", path, errno);
    write_all(fd, bytes, path);
    if (::close(fd) != 0) fail("cannot write", path, errno);
}

void write_text_file(const fs::path& path, std::string_view text) {
    write_file_bytes(path, to_platform_newlines(text));
}

void replace_file(const fs::path& path, std::string_view content, ReplaceOptions options) {
    fs::path temp = path;
    temp += ".tmp-" + uuid4().substr(0, 8);
    mode_t mode = options.owner_only ? 0600 : 0666;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot write", path, errno);
    if (options.owner_only) ::fchmod(fd, 0600);
    std::string data = options.text_mode ? to_platform_newlines(content) : std::string(content);
    try {
        write_all(fd, data, temp);
    } catch (...) {
        ::unlink(temp.c_str());  // a failed write leaves no half file behind
        throw;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        fail("cannot write", path, err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        fail("cannot replace", path, err);
    }
}

void write_json_file(const fs::path& path, const Json& value, ReplaceOptions options) {
    replace_file(path, to_file_json(value), options);
}

std::optional<Json> read_json_object_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::string text;
    try {
        text = read_file_bytes(path);
    } catch (const Error&) {
        return std::nullopt;
    }
    Json value = try_parse_json(text);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

}  // namespace tovu
