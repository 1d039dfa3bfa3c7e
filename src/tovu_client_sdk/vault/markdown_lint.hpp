#pragma once
// MarkdownLint: the tab and long-line issues of one Markdown file, read a block at a time, so
// that a note of any size is linted in memory of about one block (plus its longest line), and
// each issue is handed on as it is found.
//
// The lines and their lengths are those of the whole text as read_text_file gives it (undecodable
// bytes as U+FFFD, CR LF and lone CR as LF) split by split_lines: a block ends after a line feed,
// which never stands inside a character, so every block splits as the whole would. Only the file
// named is read: a named pipe, socket or device is refused at once rather than waited on.
//
// Threads: an instance belongs to the thread that made it.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace tovu {

namespace fs = std::filesystem;

class MarkdownLint {
public:
    // Opens the file; FileError when it is missing, unreadable, a folder or not a regular file.
    explicit MarkdownLint(const fs::path& file);
    ~MarkdownLint();
    MarkdownLint(const MarkdownLint&) = delete;
    MarkdownLint& operator=(const MarkdownLint&) = delete;

    // Hands each issue ("L<n>: ...", a line's tab before its length) to `issue`, in line order;
    // FileError when a read fails part way. Call once.
    void each_issue(const std::function<void(const std::string&)>& issue);

private:
    struct Line {
        bool tab = false;
        std::size_t length = 0;  // code points
    };
    void lint_block(std::string_view bytes, bool last, const std::function<void(const std::string&)>& issue);
    void report(const Line& line, const std::function<void(const std::string&)>& issue);

    fs::path file_;
    int fd_ = -1;
    std::size_t number_ = 0;
    bool open_line_ = false;  // the last block ended inside a line, which goes on in the next
    Line partial_;
};

}  // namespace tovu
