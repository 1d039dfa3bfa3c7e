#pragma once
// Splits a shell command line into simple commands without running or expanding anything, so
// that the execution policy can look at each program and its words the way a shell would see
// them. Two quoting dialects are known: POSIX shells and the Windows command interpreter. The
// policy judges a command under both and keeps the stricter answer, since it cannot know which
// shell the bridge will use.
#include <string>
#include <string_view>
#include <vector>

namespace tovu {

enum class ShellDialect { posix, cmd };

struct ShellWord {
    std::string text;      // quotes and escapes removed; expansions kept as written ("$X", "%X%")
    bool expands = false;  // holds a variable or command expansion whose value is unknown here
};

// What a redirection does with its target: reads it (<), writes it (>, >|, &>), appends to it
// (>>, &>>), copies a file descriptor (2>&1, whose target is a number or "-"), or hands text to
// standard input (a here-document or here-string, whose target is the delimiter or the text).
enum class RedirectKind { read, write, append, duplicate, text_input };

struct Redirect {
    std::string target;  // quotes and escapes removed, expansions kept as written
    RedirectKind kind = RedirectKind::write;
    bool expands = false;
};

struct SimpleCommand {
    std::vector<ShellWord> words;
    std::vector<Redirect> redirects;
};

struct SplitCommand {
    std::vector<SimpleCommand> commands;  // also those inside $( ), backticks and subshells
    std::vector<std::string> problems;    // why the line cannot be judged safely ("" never)
};

// Splits at ; && || | & new lines, ( ) and, for POSIX, inside $( ) and backticks. The lines of a
// here-document are its text, not commands. Never throws.
SplitCommand split_command(std::string_view line, ShellDialect dialect);

}  // namespace tovu
