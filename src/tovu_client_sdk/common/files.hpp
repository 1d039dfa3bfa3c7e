#pragma once
// Text files and whole-file replacement.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

namespace fs = std::filesystem;

enum class Utf8Errors { Throw, Replace };

// The file's bytes; throws FileError when it cannot be read.
std::string read_file_bytes(const fs::path& path);

// The same into a buffer whose memory is reused from call to call, for callers reading many files.
void read_file_into(const fs::path& path, std::string& buffer);

// The file as text: UTF-8 (a leading byte-order mark is not removed), CR LF and lone CR read as
// LF. Undecodable bytes raise FileError, or become U+FFFD with Utf8Errors::Replace.
std::string read_text_file(const fs::path& path, Utf8Errors errors = Utf8Errors::Throw);

// Text with each LF written as the platform's line end.
std::string to_platform_newlines(std::string_view text);

// Writes the bytes in place (creating or truncating the file); throws FileError.
void write_file_bytes(const fs::path& path, std::string_view bytes);

// Writes text in text mode: UTF-8, each LF as the platform's line end.
void write_text_file(const fs::path& path, std::string_view text);

struct ReplaceOptions {
    bool owner_only = false;      // readable and writable by the owner only, from the moment it exists
    bool text_mode = true;        // LF written as the platform's line end
};

// Replaces the file's whole content through a temporary file beside it and a rename, so that a
// crash or a concurrent reader never sees half a file. Throws FileError.
void replace_file(const fs::path& path, std::string_view content, ReplaceOptions options = {});

// replace_file for content produced in pieces, each handed to `write`: a document too large to
// hold whole is written as it is made. An exception from `produce` leaves the old file as it was.
using FilePieces = std::function<void(const std::function<void(std::string_view)>& write)>;
void replace_file_streamed(const fs::path& path, const FilePieces& produce, ReplaceOptions options = {});

// Copies the bytes of `from` into `to` (created owner-only, or truncated) with plain reads and
// writes, so that a full disk is reported as what it is, "No space left on device". FileError,
// naming `shown` in place of `to` when given (a temporary file the user never asked for).
void copy_file_contents(const fs::path& from, const fs::path& to, const fs::path& shown = {});

// The path of a temporary file beside `target`: hidden, short and of one length, carrying this
// process's id, so that the vault's own operations pass it over (it does not end in ".md"), any
// name the target may have leaves room for it, and a later start can tell a leftover of a killed
// write from a write in progress.
fs::path temp_sibling(const fs::path& target);

// A file named by temp_sibling whose writer is gone: its process no longer exists, or it is older
// than ten minutes.
bool is_abandoned_temp(const fs::path& path);

// Removes the abandoned temporaries (files or folders) in the folder and, with `below`, in all its
// subfolders (links are not followed). Best effort: what cannot be removed stays. The walk ends
// early once `stop` answers true (asked before each entry).
void remove_abandoned_temps(const fs::path& folder, bool below = false, const std::function<bool()>& stop = {});

// Takes the group's and others' rights away from a file or folder of this user (0600 for files,
// 0700 for folders, owner's rights kept); links, others' entries and errors are left alone.
void restrict_to_owner(const fs::path& path);

// replace_file in two steps, for a caller that must rename at a moment of its choosing (e.g.
// while it holds a database lock): construction writes and flushes the temporary file, place()
// renames it over the destination. A staged file never placed is removed. Throws FileError.
class StagedFile {
public:
    StagedFile(fs::path path, std::string_view content, ReplaceOptions options = {});
    StagedFile(fs::path path, const FilePieces& produce, ReplaceOptions options = {});
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    void place();

private:
    fs::path path_;
    fs::path temp_;
    bool placed_ = false;
};

// Writes the value in the file form through replace_file.
void write_json_file(const fs::path& path, const Json& value, ReplaceOptions options = {});

// The JSON object in a small settings file; nullopt when the file is missing, unreadable, not
// JSON or not an object.
std::optional<Json> read_json_object_file(const fs::path& path);

}  // namespace tovu
