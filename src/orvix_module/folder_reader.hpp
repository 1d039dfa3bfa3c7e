#pragma once
// File-system access of the project scanner: listing a folder once, and reaching its files'
// metadata and text through the open folder, so that a walk over tens of thousands of files does
// not resolve every full path again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovu::detail {

namespace fs = std::filesystem;

struct FolderEntry {
    std::string name;             // as the file system gives it (bytes on POSIX, UTF-8 on Windows)
    bool is_dir = false;          // a real folder, not a link to one
    bool is_link_to_dir = false;  // a symbolic link whose target is a folder
    bool is_regular = false;      // a plain file, as far as the listing tells
    bool is_link = false;         // a symbolic link, whatever it points at
};

struct FileMetadata {
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified;
    bool regular = false;
    // Which file it is and how many names it has (POSIX; 0, 0 and 1 elsewhere): a file with
    // further names may be another folder's file under a name of this one.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 1;
};

class OpenFolder {
public:
    explicit OpenFolder(const fs::path& path);
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    bool ok() const;
    // The entries in the order the file system lists them; false when listing fails.
    bool list(std::vector<FolderEntry>& out);
    // Metadata of the named entry, a symbolic link followed to its target.
    bool metadata(const std::string& name, FileMetadata& out) const;
    // The first max_chars characters of the named file as text (see read_text_prefix); a known
    // size saves the read that would find the end.
    std::string read_text(const std::string& name, std::size_t max_chars, std::optional<std::uint64_t> size) const;
    fs::path child(const std::string& name) const;

private:
    friend class ListedFile;
    fs::path path_;
    void* handle_ = nullptr;
};

// A listed file's metadata and, when asked for, the file opened for reading its text. Opening a
// plain file first and asking the open file for its metadata resolves the name once instead of
// twice. A file listed as plain is opened without following a link, so that one put in its place
// after the listing is not read through.
class ListedFile {
public:
    ListedFile(const OpenFolder& folder, const FolderEntry& entry, bool for_text);
    ~ListedFile();
    ListedFile(const ListedFile&) = delete;
    ListedFile& operator=(const ListedFile&) = delete;

    // False when the metadata could not be read: the file is then passed over.
    bool found() const { return found_; }
    const FileMetadata& metadata() const { return meta_; }
    // The first max_chars characters of a regular file opened for text, else "".
    std::string read_text(std::size_t max_chars);

private:
    const OpenFolder& folder_;
    const std::string& name_;
    FileMetadata meta_;
    bool found_ = false;
    bool for_text_ = false;
    int fd_ = -1;
};

// The device and inode of a regular file, links followed; nullopt when it is none or there are no
// inode numbers (Windows).
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const fs::path& path);

// The folder's entries, as OpenFolder::list.
bool list_folder(const fs::path& path, std::vector<FolderEntry>& out);

// The first max_chars characters of the file as UTF-8 text: undecodable bytes dropped, CR LF and
// lone CR read as LF, a byte-order mark kept. Opened without blocking, so a FIFO in place of a file
// cannot stall the caller. Any failure gives "".
std::string read_text_prefix(const fs::path& path, std::size_t max_chars);

}  // namespace tovu::detail
