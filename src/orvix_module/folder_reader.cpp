#include "orvix_module/folder_reader.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "tovu_client_sdk/common/code_points.hpp"
#include "tovu_client_sdk/common/paths.hpp"

#if defined(_WIN32)
#include <fstream>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace tovu::detail {
namespace {

// UTF-8 decoding that drops undecodable bytes and reads CR LF and lone CR as LF, fed in chunks.
class TextDecoder {
public:
    explicit TextDecoder(std::size_t max_chars) : max_chars_(max_chars) {}

    bool full() const { return chars_ >= max_chars_; }
    std::string take() { return std::move(text_); }

    // Decodes what is held back from the previous chunk and this one; an incomplete sequence at the
    // end is held back for the next chunk unless this is the last.
    void feed(std::string_view chunk, bool last) {
        std::string_view bytes = chunk;
        if (!held_.empty()) {
            held_.append(chunk);
            bytes = held_;
        }
        std::size_t used = decode(bytes, last);
        // `bytes` may be a view of held_, so the remainder is copied into its own string before
        // held_ is overwritten. Once the limit is reached, nothing is kept.
        std::string rest = last || full() ? std::string() : std::string(bytes.substr(used));
        held_ = std::move(rest);
    }

private:
    std::size_t decode(std::string_view bytes, bool last) {
        std::size_t i = 0;
        const std::size_t n = bytes.size();
        while (i < n && !full()) {
            auto c = static_cast<unsigned char>(bytes[i]);
            if (c == '\r') {
                add(std::string_view("\n"), 1);
                // Kept in a member because the LF of a CR LF pair can be the first byte of the
                // next chunk: one chunk ending in CR and the next starting with LF give a single
                // LF.
                after_cr_ = true;
                ++i;
                continue;
            }
            if (c == '\n' && after_cr_) {
                after_cr_ = false;
                ++i;
                continue;
            }
            after_cr_ = false;
            if (c < 0x80) {
                // A run of plain ASCII, copied at once.
                std::size_t j = i + 1;
                const std::size_t end = i + std::min(n - i, max_chars_ - chars_);
                while (j < end && static_cast<unsigned char>(bytes[j]) < 0x80 && bytes[j] != '\r') ++j;
                add(bytes.substr(i, j - i), j - i);
                i = j;
                continue;
            }
            // A sequence that the chunk's end cuts is held back until the next chunk completes it.
            const std::size_t need = sequence_length(c);
            // The lead byte alone decides: with E2 82 at the end of a chunk, `need` is 3 and both
            // bytes wait for the third. In the last chunk nothing can follow, so the cut sequence
            // goes on to decode_code_point.
            if (need != 0 && i + need > n && !last) break;
            std::size_t length = 1;
            if (decode_code_point(bytes, i, length) == kInvalidCodePoint) {
                ++i;  // the lead byte is dropped; its followers are judged one by one
                continue;
            }
            add(bytes.substr(i, length), 1);
            i += length;
        }
        return i;
    }

    // The length a sequence with this lead byte would have; 0 for a byte that leads none.
    static std::size_t sequence_length(unsigned char lead) {
        // C0, C1 and F5 to FF lead no valid UTF-8 sequence, so they get 0 and are judged at once
        // instead of being held back.
        if (lead >= 0xC2 && lead <= 0xDF) return 2;
        if (lead >= 0xE0 && lead <= 0xEF) return 3;
        if (lead >= 0xF0 && lead <= 0xF4) return 4;
        return 0;
    }

    void add(std::string_view bytes, std::size_t characters) {
        text_.append(bytes);
        chars_ += characters;
    }

    std::size_t max_chars_;
    std::size_t chars_ = 0;
    bool after_cr_ = false;
    std::string held_;
    std::string text_;
};

constexpr std::size_t kReadChunk = 16384;

// Four bytes per character at most, unless bytes are dropped: then further chunks follow.
std::size_t chunk_for(std::size_t max_chars) { return std::min(kReadChunk, max_chars * 4 + 4); }

#if defined(_WIN32)

std::string read_stream(std::ifstream& in, std::size_t max_chars, std::optional<std::uint64_t> size) {
    if (!in || max_chars == 0 || size == 0u) return "";
    TextDecoder decoder(max_chars);
    char buffer[kReadChunk];
    const std::size_t want = chunk_for(max_chars);
    while (!decoder.full()) {
        in.read(buffer, static_cast<std::streamsize>(want));
        std::streamsize n = in.gcount();
        if (in.bad()) return "";
        // The stream fills the whole request unless the data ends, so a short count marks the end.
        // When the length is an exact multiple of `want`, one more read brings 0 bytes and gives
        // the decoder its last call.
        bool last = n < static_cast<std::streamsize>(want);
        decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)), last);
        if (last) break;
    }
    return decoder.take();
}

#else

// Reads from the descriptor, which the caller closes.
std::string read_open_fd(int fd, std::size_t max_chars, std::optional<std::uint64_t> size) {
    // A known size of 0 returns without a read, while an unknown size does not compare equal to 0
    // and goes on.
    if (fd < 0 || max_chars == 0 || size == 0u) return "";
    TextDecoder decoder(max_chars);
    char buffer[kReadChunk];
    // For 100 characters this asks for 404 bytes; at 4095 characters it reaches kReadChunk, the
    // size of the buffer.
    const std::size_t want = chunk_for(max_chars);
    std::uint64_t total = 0;
    while (!decoder.full()) {
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return "";
        }
        total += static_cast<std::uint64_t>(n);
        // read may return fewer bytes than asked before the end, so a short count does not end the
        // loop. A count of 0 does, and so does reaching the known size, which saves a final empty
        // read.
        bool last = n == 0 || (size && total >= *size);
        decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)), last);
        if (last) break;
    }
    return decoder.take();
}

// Takes over `fd` and closes it after the read, also when the read fails. ListedFile calls
// read_open_fd instead, because its destructor closes the descriptor.
std::string read_fd(int fd, std::size_t max_chars, std::optional<std::uint64_t> size) {
    std::string text = read_open_fd(fd, max_chars, size);
    if (fd >= 0) ::close(fd);
    return text;
}

FileMetadata from_stat(const struct stat& info) {
    FileMetadata out;
    out.regular = S_ISREG(info.st_mode);
    out.size = static_cast<std::uint64_t>(info.st_size);
    out.device = static_cast<std::uint64_t>(info.st_dev);
    out.inode = static_cast<std::uint64_t>(info.st_ino);
    out.links = static_cast<std::uint64_t>(info.st_nlink);
    out.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    return out;
}

// Non-blocking: a FIFO then reads as empty instead of waiting for a writer.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

#endif

}  // namespace

#if defined(_WIN32)

OpenFolder::OpenFolder(const fs::path& path) : path_(path) {}
OpenFolder::~OpenFolder() = default;

bool OpenFolder::ok() const {
    std::error_code ec;
    return fs::is_directory(path_, ec);
}

bool OpenFolder::list(std::vector<FolderEntry>& out) {
    out.clear();
    std::error_code ec;
    fs::directory_iterator it(path_, fs::directory_options::none, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        FolderEntry entry{path_text(it->path().filename())};
        std::error_code type_ec;
        if (it->is_symlink(type_ec)) {
            entry.is_link = true;
            entry.is_link_to_dir = it->is_directory(type_ec);
        } else {
            entry.is_dir = it->is_directory(type_ec);
        }
        out.push_back(std::move(entry));
    }
    return !ec;
}

bool OpenFolder::metadata(const std::string& name, FileMetadata& out) const {
    fs::path path = child(name);
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (ec) return false;
    out.regular = fs::is_regular_file(status);
    // The size is asked for regular files alone, because the query can fail on other kinds and
    // would then make the whole call return false.
    out.size = out.regular ? fs::file_size(path, ec) : 0;
    if (ec) return false;
    auto written = fs::last_write_time(path, ec);
    if (ec) return false;
    out.modified = std::chrono::clock_cast<std::chrono::system_clock>(written);
    return true;
}

std::string OpenFolder::read_text(const std::string& name, std::size_t max_chars,
                                  std::optional<std::uint64_t> size) const {
    std::ifstream in(child(name), std::ios::binary);
    return read_stream(in, max_chars, size);
}

fs::path OpenFolder::child(const std::string& name) const { return path_ / path_from_text(name); }

std::string read_text_prefix(const fs::path& path, std::size_t max_chars) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return "";
    std::ifstream in(path, std::ios::binary);
    return read_stream(in, max_chars, std::nullopt);
}

ListedFile::ListedFile(const OpenFolder& folder, const FolderEntry& entry, bool for_text)
    : folder_(folder), name_(entry.name), for_text_(for_text) {
    found_ = folder.metadata(name_, meta_);
}

ListedFile::~ListedFile() = default;

std::string ListedFile::read_text(std::size_t max_chars) {
    if (!found_ || !meta_.regular || !for_text_) return "";
    return folder_.read_text(name_, max_chars, meta_.size);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const fs::path&) { return std::nullopt; }

#else

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// A directory that cannot be opened leaves handle_ null, which ok, list and metadata turn into
// false and read_text into an empty string.
OpenFolder::OpenFolder(const fs::path& path) : path_(path), handle_(::opendir(path.c_str())) {}

OpenFolder::~OpenFolder() {
    if (handle_) ::closedir(static_cast<DIR*>(handle_));
}

bool OpenFolder::ok() const { return handle_ != nullptr; }

bool OpenFolder::list(std::vector<FolderEntry>& out) {
    out.clear();
    if (!handle_) return false;
    DIR* dir = static_cast<DIR*>(handle_);
    const int fd = ::dirfd(dir);
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            errno = 0;
            continue;
        }
        FolderEntry entry{e->d_name};
        unsigned char type = e->d_type;
        struct stat info {};
        if (type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISDIR(info.st_mode) ? DT_DIR : (S_ISLNK(info.st_mode) ? DT_LNK : DT_REG);
        }
        if (type == DT_DIR) {
            entry.is_dir = true;
        } else if (type == DT_REG) {
            entry.is_regular = true;
        } else if (type == DT_LNK) {
            entry.is_link = true;
            entry.is_link_to_dir = ::fstatat(fd, e->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
        }
        out.push_back(std::move(entry));
        errno = 0;
    }
    return errno == 0;
}

bool OpenFolder::metadata(const std::string& name, FileMetadata& out) const {
    if (!handle_) return false;
    struct stat info {};
    if (::fstatat(::dirfd(static_cast<DIR*>(handle_)), name.c_str(), &info, 0) != 0) return false;
    out = from_stat(info);
    return true;
}

std::string OpenFolder::read_text(const std::string& name, std::size_t max_chars,
                                  std::optional<std::uint64_t> size) const {
    if (!handle_) return "";
    return read_fd(::openat(::dirfd(static_cast<DIR*>(handle_)), name.c_str(), kReadFlags), max_chars, size);
}

fs::path OpenFolder::child(const std::string& name) const { return path_ / name; }

std::string read_text_prefix(const fs::path& path, std::size_t max_chars) {
    // With no size given, the read goes on until 0 bytes arrive or the limit is reached. A
    // directory can be opened this way, but reading from it fails and gives an empty string.
    return read_fd(::open(path.c_str(), kReadFlags), max_chars, std::nullopt);
}

ListedFile::ListedFile(const OpenFolder& folder, const FolderEntry& entry, bool for_text)
    : folder_(folder), name_(entry.name), for_text_(for_text) {
    if (!folder.handle_) return;
    const int dir = ::dirfd(static_cast<DIR*>(folder.handle_));
    // Only a file listed as plain is opened before its metadata is known, so that nothing else
    // (a device, say) is ever opened.
    if (for_text && entry.is_regular) {
        fd_ = ::openat(dir, name_.c_str(), kReadFlags | O_NOFOLLOW);
        struct stat info {};
        if (fd_ >= 0 && ::fstat(fd_, &info) == 0) {
            meta_ = from_stat(info);
            found_ = true;
            return;
        }
    }
    found_ = folder.metadata(name_, meta_);
    if (found_ && for_text && meta_.regular && fd_ < 0 && !entry.is_regular) fd_ = ::openat(dir, name_.c_str(), kReadFlags);
}

ListedFile::~ListedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string ListedFile::read_text(std::size_t max_chars) {
    // Without `for_text` nothing was opened, and the negative descriptor makes read_open_fd return
    // an empty string. Reading begins at the descriptor's current position.
    if (!found_ || !meta_.regular) return "";
    return read_open_fd(fd_, max_chars, meta_.size);
}

#endif

bool list_folder(const fs::path& path, std::vector<FolderEntry>& out) {
    // A path that cannot be opened gives false and an empty `out`, because list clears it first.
    OpenFolder folder(path);
    return folder.list(out);
}

}  // namespace tovu::detail
