/*
 * Judges a command line against a list of blocked patterns without running it. judge_command hands
 * the text to a Collector, which splits it into simple commands, steps over wrappers such as sudo
 * to find the real program, and calls itself on scripts given to shells. Each command found
 * becomes a Segment, then a Shape, and a pattern blocks when its text occurs in the segment or its
 * shape fits. Forms that cannot be judged are reported as problems in the same result, beside the
 * words seen.
 */
#include "tovu_client_sdk/command_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "tovu_client_sdk/command_split.hpp"
#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

// Recursion into `sh -c '...'` and the like; a deeper chain is held rather than followed.
constexpr int kMaxNesting = 8;

// A text shorter than the prefix gives false, as substr stops at the end. An empty prefix matches
// everything, so callers must rule that out where it matters.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The program a word names: base name, lower case, without a leading backslash or ".exe".
std::string program_name(std::string_view word) {
    // Lower case comes first, so that the suffix test below also catches ".EXE": "C:\Tools\RM.EXE"
    // ends as "rm".
    std::string name = ascii_lower(word);
    while (!name.empty() && (name.front() == '\\' || name.front() == '@')) name.erase(0, 1);
    if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
    for (std::string_view suffix : {".exe", ".com"}) {
        // The size test keeps a file named just ".exe" from becoming an empty name.
        if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    }
    return name;
}

// True for "PATH=/x" and "A+=b", false for "1A=b" or "--user=x": a name must start with a letter
// or "_" and run up to the "=".
bool is_assignment(std::string_view word) {
    if (word.empty() || !(std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_')) return false;
    std::size_t i = 1;
    while (i < word.size() && (std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_')) ++i;
    if (i < word.size() && word[i] == '+') ++i;
    return i < word.size() && word[i] == '=';
}

// Words that may stand before a program in the same simple command. They are compared as written,
// so "IF" is not skipped.
constexpr std::array<std::string_view, 17> kReservedWords = {
    "!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "case", "esac", "function", "coproc", "select",
};

struct Wrapper {
    std::string_view name;
    // The list also starts and ends with a blank, because the lookup searches for the option with
    // a blank on both sides. Without them the first or last option would not be found. Case
    // counts: sudo's "-C" and "-c" are separate entries.
    std::string_view options_with_argument;  // blank-separated
    int positionals = 0;                     // arguments before the program (timeout's duration)
};

// Programs that run the rest of their words as another command.
constexpr std::array<Wrapper, 11> kWrappers = {{
    {"sudo", " -u -g -h -p -c -d -r -t -U -T -C -D --user --group --host --prompt --chdir --role --type ", 0},
    {"doas", " -u -C ", 0},
    {"env", " -u -C --unset --chdir ", 0},
    {"command", "", 0},
    {"exec", " -a ", 0},
    {"nohup", "", 0},
    {"nice", " -n --adjustment ", 0},
    {"time", " -f -o --format --output ", 0},
    {"xargs", " -a -d -E -I -L -n -P -s --arg-file --delimiter --max-args --max-procs --max-chars ", 0},
    {"timeout", " -s -k --signal --kill-after ", 1},
    {"busybox", "", 0},
}};

// The pointer refers to the constant table and stays valid; null means the word is not a wrapper.
const Wrapper* wrapper_of(std::string_view program) {
    for (const auto& w : kWrappers) {
        if (w.name == program) return &w;
    }
    return nullptr;
}

// One simple command as the rules see it: the words from the program on, in lower case.
struct Segment {
    std::string program;
    // Only the words after the program; what belonged to a wrapper before it is left out here but
    // kept in text.
    std::vector<std::string> args;
    std::string text;  // every word of the simple command, joined by single blanks, lower case
    bool more_args = false;  // xargs adds words from its input that cannot be seen here
};

// Gathers segments over all nesting levels of one command line. It writes problems and words into
// the judgement it was given, which must outlive it.
class Collector {
public:
    explicit Collector(CommandJudgement& out) : out_(out) {}

    void line(std::string_view text, int nesting) {
        // Levels 0 to 8 are split and level 9 is refused. pattern_shape relies on this by starting
        // at 8, so that any nested script in a pattern ends here.
        if (nesting > kMaxNesting) {
            problem("nesting too deep to judge");
            return;
        }
        // The two shells quote and separate differently, so the text is read both ways and either
        // reading can block. A command both readings find gives two segments and its words twice;
        // problem() drops repeated messages.
        for (ShellDialect dialect : {ShellDialect::posix, ShellDialect::cmd}) {
            SplitCommand split = split_command(text, dialect);
            for (const auto& p : split.problems) problem(p);
            for (const auto& command : split.commands) simple(command, nesting);
        }
    }

    std::vector<Segment> segments;

private:
    void problem(const std::string& text) {
        if (std::find(out_.problems.begin(), out_.problems.end(), text) == out_.problems.end()) out_.problems.push_back(text);
    }

    void simple(const SimpleCommand& command, int nesting) {
        std::string all;
        for (const auto& w : command.words) {
            // Recorded in the original case and before any early return below, so words of
            // commands that yield no segment are reported too.
            out_.words.push_back(w.text);
            if (!all.empty()) all += ' ';
            all += ascii_lower(w.text);
        }
        // Redirects are listed among the words but are not part of the segment's text, so patterns
        // are not compared with them.
        for (const auto& r : command.redirects) out_.words.push_back(r);

        std::size_t i = 0;
        bool more_args = false;
        const auto& words = command.words;
        // Runs at the start and again after each wrapper, since assignments can follow one, as in
        // "sudo A=1 rm x".
        auto skip_leading = [&] {
            while (i < words.size() && (one_of(kReservedWords, words[i].text) || is_assignment(words[i].text))) ++i;
        };
        skip_leading();
        // Peels wrappers one by one. For "sudo -u root timeout -s 9 5 rm x", sudo and "-u root"
        // move i to 3; timeout, "-s 9" and its one positional "5" move it to 7, where "rm" is no
        // wrapper and ends the loop.
        while (i < words.size()) {
            // A word with an expansion is not looked up, as its final value is unknown; it ends
            // the loop and is reported below.
            const Wrapper* wrapper = words[i].expands ? nullptr : wrapper_of(program_name(words[i].text));
            if (!wrapper) break;
            if (wrapper->name == "xargs") more_args = true;
            if (wrapper->name == "env") {
                // Only looks ahead and leaves i alone; the general option loop below does the
                // actual skipping.
                for (std::size_t j = i + 1; j < words.size(); ++j) {
                    std::string w = ascii_lower(words[j].text);
                    // The word is already in lower case, so "-S" shows up as "-s". Any single-dash
                    // cluster with an s, such as "-iS", counts as well.
                    if (w == "-s" || starts_with(w, "--split-string") || (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('s') != std::string::npos)) {
                        problem("env -S splits a text into a command");
                    }
                    if (!starts_with(w, "-") && !is_assignment(words[j].text)) break;
                }
            }
            ++i;
            int positionals = wrapper->positionals;
            while (i < words.size()) {
                const std::string& w = words[i].text;
                if (w == "--") {
                    ++i;
                    break;
                }
                if (wrapper->name == "env" && is_assignment(w)) {
                    ++i;
                    continue;
                }
                if (w.size() > 1 && w[0] == '-') {
                    // Only an exact option takes the next word with it: "--user root" skips two
                    // words, "--user=root" one. The step may pass the end of the words, so every
                    // later access tests i first.
                    bool takes_argument = wrapper->options_with_argument.find(" " + w + " ") != std::string_view::npos;
                    i += takes_argument ? 2 : 1;
                    continue;
                }
                if (positionals > 0) {
                    --positionals;
                    ++i;
                    continue;
                }
                break;
            }
            skip_leading();
        }
        // Nothing is left to run, as with "A=1" or a bare "sudo -i", so there is no segment.
        if (i >= words.size()) return;
        // The program cannot be named, so no segment is made and the problem is the only trace of
        // it besides the words.
        if (words[i].expands) {
            problem("variable expansion in the program's position");
            return;
        }
        Segment segment{program_name(words[i].text), {}, all, more_args};
        for (std::size_t j = i + 1; j < words.size(); ++j) segment.args.push_back(ascii_lower(words[j].text));
        // Must come before the move, which empties segment. Scripts found inside add their own
        // segments during this call, so they stand before the outer command; segment is a local,
        // so growth of the vector does not disturb it.
        inspect(segment, words, i, nesting);
        segments.push_back(std::move(segment));
    }

    // Programs that run code given as text, whose inside the rules cannot or do follow.
    void inspect(const Segment& s, const std::vector<ShellWord>& words, std::size_t program_at, int nesting) {
        const std::string& p = s.program;
        // Finds a letter anywhere in a single-dash word, so "-c" and "-Bc" both count for 'c'. The
        // arguments are in lower case, so the letter must be too.
        auto has_cluster_with = [&](char letter, std::string_view long_name = {}) {
            for (const auto& a : s.args) {
                if (!long_name.empty() && a == long_name) return true;
                if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(letter) != std::string::npos) return true;
            }
            return false;
        };
        if (p == "eval") problem("eval");
        // The prefix test covers names with a version, such as "python3".
        if (starts_with(p, "python") || p == "pypy" || p == "pypy3") {
            if (has_cluster_with('c')) problem("python -c");
        }
        if ((p == "perl" || p == "ruby") && (has_cluster_with('e'))) problem(p + " -e");
        if ((p == "node" || p == "nodejs") && (has_cluster_with('e', "--eval") || has_cluster_with('p', "--print"))) {
            problem("node -e");
        }
        if (p == "php" && has_cluster_with('r')) problem("php -r");
        if (p == "find") {
            for (const auto& a : s.args) {
                if (a == "-exec" || a == "-execdir" || a == "-ok" || a == "-okdir" || a == "-delete") problem("find " + a);
            }
        }
        static constexpr std::array<std::string_view, 8> kShells = {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "fish"};
        // For shells the script is followed rather than reported, so its commands are judged like
        // those typed directly.
        if (one_of(kShells, p)) shell_script(words, program_at, nesting);
        if (p == "cmd") cmd_script(words, program_at, nesting);
        if (p == "powershell" || p == "pwsh") powershell_script(words, program_at, nesting);
    }

    // sh -c SCRIPT: the first word after the options is the script.
    void shell_script(const std::vector<ShellWord>& words, std::size_t at, int nesting) {
        bool has_c = false;
        for (std::size_t j = at + 1; j < words.size(); ++j) {
            std::string w = ascii_lower(words[j].text);
            if (w == "-o" || w == "+o" || w == "-O" || w == "+O" || w == "--rcfile" || w == "--init-file") {
                ++j;
                continue;
            }
            if (w == "--") continue;
            if (!w.empty() && (w[0] == '-' || w[0] == '+')) {
                // Clusters such as "-lc" count; the test for a second dash keeps long options like
                // "--norc" from passing as -c.
                if (w.size() > 1 && w[1] != '-' && w.find('c') != std::string::npos) has_c = true;
                continue;
            }
            // In `bash -lc "rm x" y` only "rm x" is split, one level deeper; "y" is an argument of
            // the script. Without -c this word is a file name, and nothing more is followed.
            if (has_c) line(words[j].text, nesting + 1);
            return;
        }
    }

    // cmd /c REST and cmd /k REST run the rest of the line.
    void cmd_script(const std::vector<ShellWord>& words, std::size_t at, int nesting) {
        for (std::size_t j = at + 1; j < words.size(); ++j) {
            std::string w = ascii_lower(words[j].text);
            if (starts_with(w, "/c") || starts_with(w, "/k") || starts_with(w, "/r")) {
                // The command may be joined to the switch: "/cdel x" gives "del x". With a blank
                // between, the rest starts with a blank.
                std::string rest = words[j].text.substr(2);
                for (std::size_t k = j + 1; k < words.size(); ++k) rest += " " + words[k].text;
                line(rest, nesting + 1);
                return;
            }
        }
    }

    // PowerShell takes its parameters by any unambiguous prefix and, without -File, runs its
    // remaining words as a command.
    void powershell_script(const std::vector<ShellWord>& words, std::size_t at, int nesting) {
        static constexpr std::array<std::string_view, 10> kWithArgument = {
            "executionpolicy", "windowstyle", "workingdirectory", "configurationname", "outputformat",
            "inputformat", "version", "custompipename", "settingsfile", "psconsolefile"};
        for (std::size_t j = at + 1; j < words.size(); ++j) {
            std::string w = ascii_lower(words[j].text);
            std::size_t start = j;
            if (!w.empty() && (w[0] == '-' || w[0] == '/')) {
                // For a lone "-" or "/", w[1] is the string's terminating null character, so the
                // name becomes empty and the word is skipped.
                std::string name = w.substr(w[1] == '-' ? 2 : 1);
                if (name.empty()) continue;
                // The test asks whether the typed name is a prefix of the full one. Order decides
                // shared prefixes: "-e" counts as the encoded command, "-ex" falls through to
                // "executionpolicy", and "-c" is taken as "command" before "configurationname" is
                // tried.
                if (starts_with("encodedcommand", name) || name == "ec") {
                    problem("an encoded PowerShell command");
                    return;
                }
                // A script file runs here; its contents are not in the command line, so there is
                // nothing to split.
                if (starts_with("file", name)) return;
                if (!starts_with("command", name)) {
                    bool takes_argument = std::any_of(kWithArgument.begin(), kWithArgument.end(),
                                                      [&](std::string_view n) { return starts_with(n, name); });
                    if (takes_argument) ++j;
                    continue;
                }
                // The command starts after the switch; for a bare word it starts at that word.
                // "powershell -NoProfile -Version 5 -Command del x" skips one word, then two, and
                // passes on "del x".
                start = j + 1;
            }
            std::string rest;
            for (std::size_t k = start; k < words.size(); ++k) rest += (rest.empty() ? "" : " ") + words[k].text;
            line(rest, nesting + 1);
            return;
        }
    }

    CommandJudgement& out_;
};

// A path-like argument in a form that compares equal to its obvious spellings: "//", "/.", "/*"
// and "/" are all "/", and $HOME stands for "~".
std::string normal_argument(std::string_view word) {
    // The word is expected in lower case, hence "$home" in the list.
    std::string w(word);
    for (std::string_view home : {"$home", "${home}", "%userprofile%"}) {
        // The name must end the word or be followed by a separator, so "$home/x" becomes "~/x"
        // while "$homework" stays.
        if (starts_with(w, home) && (w.size() == home.size() || w[home.size()] == '/' || w[home.size()] == '\\')) {
            w = "~" + w.substr(home.size());
            break;
        }
    }
    // A word without "/" is compared as written.
    if (w.find('/') == std::string::npos) return w;
    bool absolute = w.front() == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound includes the end, so the piece after the last "/" is handled too; then i becomes
    // size + 1 and the loop stops.
    while (i <= w.size()) {
        std::size_t j = w.find('/', i);
        if (j == std::string::npos) j = w.size();
        std::string part = w.substr(i, j - i);
        if (part == ".." && absolute && parts.empty()) {
            // "/.." is the root itself
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    while (!parts.empty() && parts.back() == "*") parts.pop_back();
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
    return out.empty() ? std::string(".") : out;
}

// The pieces of a simple command that matching compares: its option letters as a set (long
// options of rm mapped to theirs) and its other words.
struct Shape {
    std::string program;
    // As a set, "-rf", "-fr" and "-r -f" are all {f, r}; "-Rf" is too, since arguments are in
    // lower case.
    std::set<char> letters;
    std::vector<std::string> others;
    bool more_args = false;
};

Shape shape_of(const Segment& s) {
    Shape shape{s.program, {}, {}, s.more_args};
    for (const auto& a : s.args) {
        if (a == "--") continue;
        // Only rm has its long options mapped. For other programs a long option stays whole among
        // the other words and must match as a word.
        if (s.program == "rm" && starts_with(a, "--")) {
            if (a == "--recursive") shape.letters.insert('r');
            else if (a == "--force") shape.letters.insert('f');
            else if (a == "--dir") shape.letters.insert('d');
            else shape.others.push_back(a);
            continue;
        }
        if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
            shape.letters.insert(a.begin() + 1, a.end());
            continue;
        }
        shape.others.push_back(a);
    }
    return shape;
}

bool word_matches(const std::string& pattern_word, const std::string& word) {
    if (normal_argument(word) == normal_argument(pattern_word)) return true;
    // A pattern word ending in "/" or "=" is a prefix: "of=/dev/" matches "of=/dev/sda", and "/"
    // matches every absolute path.
    bool open_ended = !pattern_word.empty() && (pattern_word.back() == '/' || pattern_word.back() == '=');
    return open_ended && starts_with(word, pattern_word);
}

bool shape_matches(const Shape& pattern, const Shape& command) {
    if (pattern.program.empty() || pattern.program != command.program) return false;
    // The pattern's letters must all be present, and extra ones do not matter: {f, r} fits "rm -r
    // -f -v". std::includes needs sorted ranges, which std::set provides.
    if (!std::includes(command.letters.begin(), command.letters.end(), pattern.letters.begin(), pattern.letters.end())) {
        return false;
    }
    // With xargs the missing words may arrive on its input, so program and letters are enough:
    // "xargs rm -rf" fits the pattern "rm -rf /".
    if (command.more_args) return true;
    // Each pattern word needs a match somewhere, in any order, and further command words are
    // ignored. A pattern with no other words passes here.
    return std::all_of(pattern.others.begin(), pattern.others.end(), [&](const std::string& p) {
        return std::any_of(command.others.begin(), command.others.end(), [&](const std::string& w) { return word_matches(p, w); });
    });
}

// Brings a pattern into the form of Segment::text: "  RM \t -rf " becomes "rm -rf".
std::string collapse_blanks(std::string_view text) {
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (blank) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A pattern that is itself one plain simple command is matched by its words too; any other
// pattern (a fork bomb, a pipeline) only as text.
std::optional<Shape> pattern_shape(const std::string& pattern) {
    // A scratch judgement keeps the pattern's own words and problems out of the result for the
    // command.
    CommandJudgement scratch;
    Collector collector(scratch);
    SplitCommand split = split_command(pattern, ShellDialect::posix);
    if (split.commands.size() != 1 || !split.problems.empty() || !split.commands[0].redirects.empty()) return std::nullopt;
    collector.line(pattern, kMaxNesting);  // no recursion into the pattern's own arguments
    // A problem from either reading drops the shape, so a pattern such as "find x -delete" or one
    // with a script for sh is compared as text only.
    if (collector.segments.empty() || !scratch.problems.empty()) return std::nullopt;
    // The POSIX reading runs first, so the front segment is the one the check above has limited to
    // a single command.
    return shape_of(collector.segments.front());
}

}  // namespace

CommandJudgement judge_command(std::string_view command, const std::vector<std::string>& patterns) {
    CommandJudgement out;
    Collector collector(out);
    collector.line(command, 0);
    std::vector<Shape> shapes;
    shapes.reserve(collector.segments.size());
    // shapes[k] belongs to segments[k]; the matching loop below relies on equal order and length.
    for (const auto& s : collector.segments) shapes.push_back(shape_of(s));
    // Patterns are tried in the given order, and the first that fits any segment decides. Problems
    // and words stay filled in whether or not something is blocked.
    for (const auto& pattern : patterns) {
        std::string text = collapse_blanks(pattern);
        // An empty text would be found in every segment and block everything.
        if (text.empty()) continue;
        auto shape = pattern_shape(pattern);
        for (std::size_t k = 0; k < collector.segments.size(); ++k) {
            const Segment& s = collector.segments[k];
            // The text test catches patterns that have no shape; the shape test catches other
            // spellings, such as "rm -f -r //" for "rm -rf /".
            if (s.text.find(text) != std::string::npos || (shape && shape_matches(*shape, shapes[k]))) {
                out.blocked_pattern = pattern;
                out.blocked_segment = s.text;
                return out;
            }
        }
    }
    return out;
}

}  // namespace tovu
