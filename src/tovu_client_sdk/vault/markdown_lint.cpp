#include "tovu_client_sdk/vault/markdown_lint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/vault/markdown_text.hpp"

namespace tovu {
namespace {

constexpr std::size_t kBlock = 1 << 20;
// A line longer than this is cut between characters, and its tab and length carried over.
constexpr std::size_t kLongestPiece = 4 * kBlock;
constexpr std::size_t kLongLine = 500;

[[noreturn]] void fail(const fs::path& file, const std::string& cause) {
    throw FileError("cannot read " + path_text(file) + ": " + cause);
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a block without a line feed may end: before a byte that starts a character, and not
// between CR and LF. 0 when there is no such place.
std::size_t cut_inside_line(std::string_view bytes) {
    for (std::size_t at = bytes.size() - 1; at > 0; --at) {
        if (!continuation(bytes[at]) && bytes[at - 1] != '\r') return at;
    }
    return 0;
}

}  // namespace

MarkdownLint::MarkdownLint(const fs::path& file) : file_(file) {
    // Without O_NONBLOCK the open of a named pipe would wait for a writer that may never come.
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) fail(file, std::strerror(errno));
    struct stat info {};
    const int err = ::fstat(fd_, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (err != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        fail(file, err != 0 ? std::strerror(err) : "not a regular file");
    }
}

MarkdownLint::~MarkdownLint() {
    if (fd_ >= 0) ::close(fd_);
}

void MarkdownLint::each_issue(const std::function<void(const std::string&)>& issue) {
    std::string buffer;
    bool end = false;
    while (!end) {
        const std::size_t had = buffer.size();
        buffer.resize(had + kBlock);
        ssize_t n = 0;
        do {
            n = ::read(fd_, buffer.data() + had, kBlock);
        } while (n < 0 && errno == EINTR);
        if (n < 0) fail(file_, std::strerror(errno));
        buffer.resize(had + static_cast<std::size_t>(n));
        end = n == 0;
        std::size_t cut = buffer.size();
        if (!end) {
            const std::size_t feed = buffer.rfind('\n');
            if (feed != std::string::npos) {
                cut = feed + 1;
            } else if (buffer.size() >= kLongestPiece) {
                cut = cut_inside_line(buffer);
            } else {
                cut = 0;
            }
            if (cut == 0) continue;
        }
        lint_block(std::string_view(buffer).substr(0, cut), end, issue);
        buffer.erase(0, cut);
    }
}

void MarkdownLint::lint_block(std::string_view bytes, bool last, const std::function<void(const std::string&)>& issue) {
    std::string replaced;
    if (!is_valid_utf8(bytes)) {
        replaced = replace_invalid_utf8(bytes);
        bytes = replaced;
    }
    std::string normal;
    if (bytes.find('\r') != std::string_view::npos) {
        normal = normalise_newlines(bytes);
        bytes = normal;
    }
    const std::vector<std::string_view> lines = detail::split_lines(bytes);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string_view text = lines[k];
        Line line;
        for (char c : text) {
            // Valid UTF-8 here: each character has one byte that is not a continuation.
            if (!continuation(c)) ++line.length;
            if (c == '\t') line.tab = true;
        }
        if (open_line_) {
            line.tab = line.tab || partial_.tab;
            line.length += partial_.length;
            open_line_ = false;
        }
        // The block's last line goes on in the next block when nothing ended it here.
        if (!last && k + 1 == lines.size() && text.data() + text.size() == bytes.data() + bytes.size()) {
            partial_ = line;
            open_line_ = true;
            continue;
        }
        report(line, issue);
    }
    if (last && open_line_) {
        report(partial_, issue);
        open_line_ = false;
    }
}

void MarkdownLint::report(const Line& line, const std::function<void(const std::string&)>& issue) {
    const std::string prefix = std::string("L").append(std::to_string(++number_)).append(": ");
    if (line.tab) issue(prefix + "табуляции лучше заменить пробелами");
    if (line.length > kLongLine) issue(prefix + "строка очень длинная (" + std::to_string(line.length) + ")");
}

}  // namespace tovu
