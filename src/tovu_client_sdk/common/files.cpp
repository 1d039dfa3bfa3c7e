#include "tovu_client_sdk/common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/platform.hpp"
#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

// err is passed in rather than read here, because closing or unlinking on the way to this call may
// change errno.
[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
    throw FileError(std::string(what) + " " + path_text(path) + ": " + std::strerror(err));
}

// On failure this closes fd before throwing, so a caller must not close it again; on success fd
// stays open. write() may accept part of the bytes, so the loop offers the rest again: of 10 bytes
// with 4 written, 6 remain.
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

void read_file_into(const fs::path& path, std::string& buffer) {
    // One open, one size query and one read straight into the buffer: a stream would copy a large
    // file three or four times.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot read", path, errno);
    const auto close_and_fail = [&](int err) {
        ::close(fd);
        fail("cannot read", path, err);
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) close_and_fail(errno);
    if (S_ISDIR(info.st_mode)) close_and_fail(EISDIR);
    // Files that report no size (pipes, /proc) are read until their end in growing steps; a
    // regular file that changes size meanwhile is read as far as its size said.
    const bool sized = S_ISREG(info.st_mode) && info.st_size > 0;
    // An unsized file starts at 4096 bytes and doubles to 8192 and on; the last resize cuts the
    // buffer to what was read, which also covers a regular file that shrank.
    buffer.resize(sized ? static_cast<std::size_t>(info.st_size) : 4096);
    std::size_t got = 0;
    for (;;) {
        if (got == buffer.size()) {
            if (sized) break;
            buffer.resize(buffer.size() * 2);
        }
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            close_and_fail(errno);
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    buffer.resize(got);
}

std::string read_file_bytes(const fs::path& path) {
    std::string bytes;
    read_file_into(path, bytes);
    return bytes;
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


void replace_file_streamed(const fs::path& path, const FilePieces& produce, ReplaceOptions options) {
    StagedFile(path, produce, options).place();
}

StagedFile::StagedFile(fs::path path, std::string_view content, ReplaceOptions options)
    : StagedFile(std::move(path), [&](const auto& write) { write(content); }, options) {}

// If this constructor throws, the destructor does not run, so a failure after the open has to
// unlink the temporary file here.
StagedFile::StagedFile(fs::path path, const FilePieces& produce, ReplaceOptions options) : path_(std::move(path)) {
    temp_ = temp_sibling(path_);
    mode_t mode = options.owner_only ? 0600 : 0666;
    // O_EXCL makes the open fail rather than write into a file, or through a link, that already
    // has this name.
    int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot write", path_, errno);
    if (options.owner_only) ::fchmod(fd, 0600);
    bool fd_open = true;  // write_all closes the file when it fails
    try {
        produce([&](std::string_view piece) {
            const std::string converted = options.text_mode && kWindows ? to_platform_newlines(piece) : std::string();
            // Cleared after the conversion, which may itself throw while fd is still open. From
            // here write_all closes fd when it throws, and a second close could hit a descriptor
            // that another thread has since been given.
            fd_open = false;
            write_all(fd, options.text_mode && kWindows ? std::string_view(converted) : piece, temp_);
            fd_open = true;
        });
    } catch (...) {
        if (fd_open) ::close(fd);
        ::unlink(temp_.c_str());  // a failed write leaves no half file behind
        throw;
    }
    // Flushed before place() can rename, so that a crash after the rename does not leave the
    // destination naming contents that never reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(temp_.c_str());
        fail("cannot write", path_, err);
    }
}

void copy_file_contents(const fs::path& from, const fs::path& to, const fs::path& shown) {
    const auto last_error = [] { return errno; };
    const std::string what = "cannot copy " + path_text(from) + " to";
    const auto fail = [&](const char* message, const fs::path& path, int err) {
        tovu::fail(message, path == to && !shown.empty() ? shown : path, err);
    };
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail("cannot read", from, last_error());
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = last_error();
        ::close(in);
        fail(what.c_str(), to, err);
    }
    std::vector<char> buffer(1 << 16);
    int err = 0;
    while (err == 0) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) err = last_error();
            break;
        }
        for (ssize_t done = 0; done < got && err == 0;) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno != EINTR) err = last_error();
            if (put > 0) done += put;
        }
    }
    ::close(in);
    if (::close(out) != 0 && err == 0) err = last_error();
    if (err != 0) fail(what.c_str(), to, err);
}

namespace {
constexpr std::string_view kTempMark = ".tovu-tmp-";
}  // namespace

fs::path temp_sibling(const fs::path& target) {
    fs::path temp = target.parent_path();
    // Of one length whatever the target's name, so that any name the file system takes can be
    // written: a name of 250 bytes plus a suffix would pass the limit of 255.
    std::string pid = std::to_string(::getpid());
    pid.insert(0, pid.size() < 9 ? 9 - pid.size() : 0, '0');
    temp /= std::string(kTempMark) + pid + "-" + uuid4().substr(0, 8);
    return temp;
}

bool is_abandoned_temp(const fs::path& path) {
    const std::string name = path_text(path.filename());
    // The last mark counts, since the target's own name may contain one. In
    // .a.md.tovu-tmp-4321-1a2b3c4d the mark is at 5, the digits start at 15 and the dash is at 19,
    // giving 4321.
    const std::size_t mark = name.rfind(kTempMark);
    if (name.empty() || name[0] != '.' || mark == std::string::npos) return false;
    const std::size_t digits = mark + kTempMark.size();
    const std::size_t dash = name.find('-', digits);
    // At most nine digits, so that the number fits both stol's result and pid_t.
    if (dash == std::string::npos || dash == digits || dash - digits > 9) return false;
    const std::string pid_text = name.substr(digits, dash - digits);
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) return false;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // Signal 0 sends nothing and just tests for the process; ESRCH means there is none. A process
    // that exists may have been given a reused id, so the file's age decides then; an unreadable
    // time counts as not abandoned.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    return !ec && fs::file_time_type::clock::now() - written > std::chrono::minutes(10);
}

void remove_abandoned_temps(const fs::path& folder, bool below, const std::function<bool()>& stop) {
    // Gathered first and removed after the walk, so that the directory does not change under the
    // iterator; entries found before a stop are still removed.
    std::vector<fs::path> abandoned;
    std::error_code ec;
    if (below) {
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            if (stop && stop()) break;
            if (!is_abandoned_temp(it->path())) continue;
            abandoned.push_back(it->path());
            it.disable_recursion_pending();
        }
    } else {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (is_abandoned_temp(it->path())) abandoned.push_back(it->path());
        }
    }
    for (const auto& path : abandoned) fs::remove_all(path, ec);
}

void restrict_to_owner(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || info.st_uid != ::geteuid()) return;
    // 0644 becomes 0600 and 0755 becomes 0700.
    if ((info.st_mode & 077) != 0) ::chmod(path.c_str(), info.st_mode & 0700);
}

StagedFile::~StagedFile() {
    if (!placed_) ::unlink(temp_.c_str());
}

void StagedFile::place() {
    // On failure placed_ stays false and the destructor removes the temporary file. A second call
    // after a success fails, as the temporary file is gone.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) fail("cannot replace", path_, errno);
    placed_ = true;
}

void replace_file(const fs::path& path, std::string_view content, ReplaceOptions options) {
    StagedFile(path, content, options).place();
}

void write_json_file(const fs::path& path, const Json& value, ReplaceOptions options) {
    replace_file(path, to_file_json(value), options);
}

std::optional<Json> read_json_object_file(const fs::path& path) {
    std::error_code ec;
    // Keeps the read from blocking on a pipe; a file that vanishes after this check is caught
    // below.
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
