#pragma once
// The blocked-pattern rules applied to a command line as a shell would run it: each simple command
// (also inside substitutions, subshells and `sh -c`, `cmd /c` or `powershell -Command` arguments)
// is compared with each pattern by its words, so that quoting, escapes, blanks, wrappers such as
// sudo and reordered options do not hide a pattern.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu {

struct CommandJudgement {
    std::optional<std::string> blocked_pattern;  // the first pattern, as stored, that a command matches
    std::string blocked_segment;                 // the simple command it matched, words joined by blanks
    std::vector<std::string> problems;           // why the line cannot be judged safely
    std::vector<std::string> words;              // every word and redirect target, for the path rules
};

// Judges under POSIX and Windows quoting alike and keeps everything either one finds.
CommandJudgement judge_command(std::string_view command, const std::vector<std::string>& patterns);

}  // namespace tovu
