// The platform-neutral part of process launching: the Windows command-line quoting, kept here so
// that its tests run on every system. run_process itself lives in process_posix.cpp or
// process_windows.cpp, whichever the build chooses.
#include "tovu_client_sdk/common/process.hpp"

namespace tovu {

namespace detail {

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (i > 0) line += ' ';
        bool needs_quotes = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string::npos;
        if (!needs_quotes) {
            line += arg;
            continue;
        }
        line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Backslashes before a quote are escapes: double them, then escape the quote.
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        // Before the closing quote backslashes must be doubled, or they would escape it.
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return line;
}

}  // namespace detail

}  // namespace tovu
