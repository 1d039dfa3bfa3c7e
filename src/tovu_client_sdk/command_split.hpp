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

struct SimpleCommand {
    std::vector<ShellWord> words;
    std::vector<std::string> redirects;  // targets of <, >, >> and the like
};

struct SplitCommand {
    std::vector<SimpleCommand> commands;  // also those inside $( ), backticks and subshells
    std::vector<std::string> problems;    // why the line cannot be judged safely ("" never)
};

// Splits at ; && || | & new lines, ( ) and, for POSIX, inside $( ) and backticks. Never throws.
SplitCommand split_command(std::string_view line, ShellDialect dialect);

}  // namespace tovu
