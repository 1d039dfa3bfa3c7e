/*
 * Shows a held action on the terminal and turns the typed answer into yes or no. The opening
 * function hands its descriptor to an approver, which owns it until destruction. Each approval
 * passes the request's fields through the escaping function, writes the whole question, reads one
 * line back from the same descriptor and compares it with a short list of accepted words. Whatever
 * is not on that list declines.
 */
#include "cli/terminal_approver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace tovu::cli {
namespace {

// The request's text comes from a remote service: characters that move the cursor, change the
// terminal's state or reorder what is shown (C0 and C1 controls, DEL, bidirectional overrides)
// are written as escapes so that the person sees what would run.
std::string shown(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + length > text.size()) length = 1;
        // A four-byte character keeps its lead byte here, which with that length matches no hidden
        // range, so it is copied whole.
        char32_t point = c;
        if (length == 2) point = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
        if (length == 3) point = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
        bool hidden = point < 0x20 || point == 0x7F || (point >= 0x80 && point <= 0x9F) || point == 0x200E ||
                      point == 0x200F || (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) ||
                      (length == 1 && c >= 0x80);
        if (hidden && point != '\n') {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(point));
            out += escape;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

class TerminalApprover final : public Approver {
public:
    explicit TerminalApprover(int fd) : fd_(fd) {}
    ~TerminalApprover() override { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    TerminalApprover(const TerminalApprover&) = delete;
    TerminalApprover& operator=(const TerminalApprover&) = delete;

    bool approve(const ApprovalRequest& request) override {
        std::string text = "\nThe assistant asks to run a held action.\n";
        text += "  tool:       " + shown(request.tool) + "\n";
        text += "  parameters: " + shown(request.parameters.dump()) + "\n";
        if (!request.working_folder.empty()) text += "  folder:     " + shown(request.working_folder) + "\n";
        text += "  held:       " + shown(request.reason) + "\n";
        if (!request.rule.empty()) text += "  rule:       " + shown(request.rule) + "\n";
        text += "Run it? [y/N] ";
        write_all(text);
        std::string answer = read_line();
        while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\t')) answer.pop_back();
        std::size_t start = answer.find_first_not_of(" \t");
        answer = start == std::string::npos ? "" : answer.substr(start);
        bool yes = answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
        write_all(yes ? "Approved.\n" : "Declined.\n");
        return yes;
    }

private:
    void write_all(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            // write may take only part of the text, so the loop goes on from what was taken, and a
            // signal just repeats the call.
            ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // One line, at most a few hundred characters; the end of input declines.
    std::string read_line() {
        std::string line;
        char c;
        while (line.size() < 256) {
            ssize_t n = ::read(fd_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            // A carriage return ends the line too, for a terminal that does not turn it into a
            // newline.
            if (n <= 0 || c == '\n' || c == '\r') break;
            line += c;
        }
        return line;
    }

    int fd_;
};

}  // namespace

std::unique_ptr<Approver> open_terminal_approver() {
    // O_NOCTTY keeps the open from giving the process a controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of programs it starts.
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<TerminalApprover>(fd);
}

}  // namespace tovu::cli
