#pragma once
// The rules applied to a command line as a shell would run it: each simple command (also inside
// substitutions, subshells and `sh -c`, `cmd /c` or `powershell -Command` arguments) is compared
// with each blocked pattern by its words, so that quoting, escapes, blanks, wrappers such as sudo
// and reordered options do not hide a pattern, while a pattern's letters inside another word
// ("format" in "informatics") or a longer path ("rm -rf /" against "/tmp/build") do not match.
// The same walk finds what the command does that the file and network rules care about: the
// files it reads, writes and deletes, the hosts it reaches, the packages it installs, the shapes
// that destroy a disk or a home folder, and the code it runs that cannot be seen from here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu {

enum class FileUse { read, write, remove };

struct CommandFile {
    // As written, or joined to the folder a `cd` earlier in the line moved to.
    std::string path;
    FileUse use = FileUse::read;
    std::string program;          // the program that uses it; "" for a redirection
    bool expands = false;         // holds an expansion whose value is unknown here (not $HOME)
    bool folder_unknown = false;  // relative, after a `cd` whose target is unknown here
};

struct CommandContext {
    std::optional<std::string> cwd;   // the absolute folder the line starts in, when known
    std::optional<std::string> home;  // the home folder; nullopt: taken from the environment
};

struct CommandJudgement {
    std::optional<std::string> blocked_pattern;  // the first pattern, as stored, that a command matches
    std::string blocked_segment;                 // the simple command it matched, words joined by blanks
    std::vector<std::string> problems;           // why the line cannot be judged safely
    std::vector<std::string> words;              // every word and redirect target, for the path rules
    std::optional<std::string> destructive;      // what destroys a disk, the root or the home folder
    std::string destructive_segment;             // the simple command that does it
    std::vector<CommandFile> files;              // the files the line names for reading, writing, deleting
    std::vector<std::string> network;            // the simple commands that reach another host
    std::vector<std::string> installs;           // the simple commands that install or remove packages
};

// Judges under POSIX and Windows quoting alike and keeps everything either one finds.
CommandJudgement judge_command(std::string_view command, const std::vector<std::string>& patterns,
                               const CommandContext& context = {});

}  // namespace tovu
