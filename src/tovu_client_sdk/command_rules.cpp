/*
 * Judges a shell command from its words, without running it. The Collector splits the line by
 * POSIX and by Windows quoting, reduces each simple command to a Segment and records files, hosts,
 * installs, destructive acts and problems in one CommandJudgement; commands nested in arguments
 * come back through line and simple. Its folder state follows each cd, so commands must be taken
 * in the order they stand. judge_command then turns the segments and the blocked patterns into
 * comparable forms, and whatever the words cannot settle is reported as a problem rather than
 * passed over.
 */
#include "tovu_client_sdk/command_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "tovu_client_sdk/command_split.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/protected_paths.hpp"

namespace tovu {
namespace {

// Recursion into `sh -c '...'` and the like; a deeper chain is held rather than followed.
constexpr int kMaxNesting = 8;

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of failing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The program a word names: base name, lower case, without a leading backslash or ".exe".
std::string program_name(std::string_view word) {
    std::string name = ascii_lower(word);
    while (!name.empty() && (name.front() == '\\' || name.front() == '@')) name.erase(0, 1);
    // Both separators count, so "/usr/bin/rm" and "C:\Tools\RM.EXE" both come out as "rm". A word
    // that ends in a separator gives an empty name.
    if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
    for (std::string_view suffix : {".exe", ".com"}) {
        // The size test keeps a file called just ".exe" from losing its whole name. The suffixes
        // are tried in turn, so "x.com.exe" becomes "x".
        if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    }
    return name;
}

// Accepts NAME=value and NAME+=value. For "A+=1" the name ends at 1, the "+" moves on to 2 and the
// "=" found there decides; "2x=1" fails at its first character.
bool is_assignment(std::string_view word) {
    if (word.empty() || !(std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_')) return false;
    std::size_t i = 1;
    while (i < word.size() && (std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_')) ++i;
    if (i < word.size() && word[i] == '+') ++i;
    return i < word.size() && word[i] == '=';
}

// A lone "-" is no option: many programs take it as the name of standard input, and
// reads_code_from_input relies on seeing it among the operands.
bool is_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Words of the shell's grammar that may stand before a program. simple steps over them, so that
// "if rm x" is judged as rm.
constexpr std::array<std::string_view, 17> kReservedWords = {
    "!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "case", "esac", "function", "coproc", "select",
};

struct Wrapper {
    std::string_view name;
    // Each name stands between blanks, and the search includes those blanks, so "-u" is not found
    // inside "--user". A new entry needs a blank at both ends.
    std::string_view options_with_argument;  // blank-separated
    int positionals = 0;                     // arguments before the program (timeout's duration)
};

// Programs that run the rest of their words as another command.
constexpr std::array<Wrapper, 26> kWrappers = {{
    {"call", "", 0},
    {"start", " /d ", 0},
    {"wsl", " -d -u --distribution --user --cd ", 0},
    {"start-process", " -argumentlist -workingdirectory -verb ", 0},
    {"sudo", " -u -g -h -p -c -d -r -t -U -T -C -D --user --group --host --prompt --chdir --role --type ", 0},
    {"doas", " -u -C ", 0},
    {"pkexec", " --user ", 0},
    {"env", " -u -C --unset --chdir ", 0},
    {"command", "", 0},
    {"builtin", "", 0},
    {"exec", " -a ", 0},
    {"nohup", "", 0},
    {"nice", " -n --adjustment ", 0},
    {"ionice", " -c -n -p -t --class --classdata ", 0},
    {"time", " -f -o --format --output ", 0},
    {"xargs", " -a -d -E -I -L -n -P -s --arg-file --delimiter --max-args --max-procs --max-chars ", 0},
    {"timeout", " -s -k --signal --kill-after ", 1},
    {"busybox", "", 0},
    {"setsid", "", 0},
    {"stdbuf", " -i -o -e ", 0},
    {"strace", " -o -e -p -s -u -a -E ", 0},
    {"ltrace", " -o -e -p -s -u -a ", 0},
    {"chroot", " --userspec --groups ", 1},
    {"taskset", "", 1},
    {"unshare", "", 0},
    {"systemd-run", " -u -p -E --unit --property --setenv --uid --gid ", 0},
}};

// The pointer leads into the constant table, so it stays valid for as long as the program runs.
const Wrapper* wrapper_of(std::string_view program) {
    for (const auto& w : kWrappers) {
        if (w.name == program) return &w;
    }
    return nullptr;
}

// Shells whose -c argument is followed as a line of its own, and whose input counts as code when
// they have no script.
constexpr std::array<std::string_view, 9> kShells = {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "fish", "tcsh"};

// A path as the shell would spell it most plainly: "~" for the home folder however it is written,
// "." and ".." steps and trailing globs ("/*", "/.*") taken out, single separators.
std::string normal_path(std::string_view word) {
    std::string w(word);
    // The variable has to be the whole first step of the path: "$HOME/x" becomes "~/x", while
    // "$HOMEDIR" stays as written.
    for (std::string_view home : {"$HOME", "${HOME}", "$home", "${home}", "%USERPROFILE%", "%userprofile%"}) {
        if (starts_with(w, home) && (w.size() == home.size() || w[home.size()] == '/' || w[home.size()] == '\\')) {
            w = "~" + w.substr(home.size());
            break;
        }
    }
    // A bare glob means everything in the current folder, so it is judged as that folder.
    if (w == "*" || w == ".*") return ".";
    // Names without a slash stay as they are, Windows paths with backslashes among them. An empty
    // word leaves here too, which is what makes front() on the next line valid.
    if (w.find('/') == std::string::npos) return w;
    bool absolute = w.front() == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= w.size()) {
        std::size_t j = w.find('/', i);
        if (j == std::string::npos) j = w.size();
        std::string part = w.substr(i, j - i);
        if (part == "..") {
            // A ".." cannot cancel an earlier ".." or the "~", whose parent is not known at this
            // point: "~/.." stays as it is until where puts the real home folder in.
            if (!parts.empty() && parts.back() != ".." && parts.back() != "~") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }  // "/.." is the root itself
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    while (!parts.empty() && (parts.back() == "*" || parts.back() == ".*")) parts.pop_back();
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
    return out.empty() ? std::string(".") : out;
}

bool is_absolute_text(std::string_view p) {
    // "~" counts as absolute because it does not depend on the folder the command is in. So does
    // anything that begins with a drive letter and a colon.
    return (!p.empty() && (p[0] == '/' || p[0] == '~' || p[0] == '\\')) ||
           (p.size() > 1 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':');
}

// Device files that take any write harmlessly.
bool harmless_device(std::string_view lower_path) {
    // The caller has already seen the "/dev/" at the start; on a text shorter than that, substr
    // would throw.
    std::string_view name = lower_path.substr(5);  // after "/dev/"
    for (std::string_view safe : {"null", "zero", "full", "random", "urandom", "stdin", "stdout", "stderr", "tty", "console", "ptmx", "kmsg"}) {
        if (name == safe) return true;
    }
    for (std::string_view folder : {"fd/", "pts/", "shm/", "mqueue/"}) {
        if (starts_with(name, folder)) return true;
    }
    // Terminals with a number or name after "tty", such as "/dev/tty1"; a further slash rules the
    // name out.
    return starts_with(name, "tty") && name.find('/') == std::string_view::npos;
}

// A word as the rules see it: as written for paths, in lower case for matching.
struct Word {
    // Kept beside the lower-case form because case matters in paths and in short options: wget's
    // -o and -O are different options.
    std::string text;
    std::string lower;
    bool expands = false;
};

// One simple command from its program on.
struct Segment {
    // Lower-case base name from program_name; empty for the owner of redirections, which belong to
    // no program.
    std::string program;
    std::vector<std::string> wrappers;  // the programs that run it (sudo, env, xargs...)
    std::vector<Word> args;
    std::string text;        // every word of the simple command, joined by single blanks, lower case
    bool more_args = false;  // xargs adds words from its input that cannot be seen here
    std::vector<std::string> all_words;  // every word of the simple command, lower case
    std::vector<std::string> open_words;  // of each word that holds an expansion or a glob, what comes before it
};

// The arguments that are not options, for a program whose options listed take a value.
std::vector<const Word*> operands(const Segment& s, std::string_view options_with_argument = "") {
    // The pointers lead into s.args, so they are valid while the segment exists and its arguments
    // are left alone.
    std::vector<const Word*> out;
    bool options_done = false;
    for (std::size_t j = 0; j < s.args.size(); ++j) {
        const Word& a = s.args[j];
        if (!options_done && a.lower == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && is_option(a.text)) {
            // Skips the value of a listed option together with it: with " -n " listed, "-n 3 file"
            // leaves "file". "-n3" and "--lines=3" carry their value themselves, so just that one
            // word is passed over. The comparison keeps the case, so -o and -O are listed
            // separately.
            if (a.lower.find('=') == std::string::npos &&
                options_with_argument.find(" " + a.text + " ") != std::string_view::npos) {
                ++j;
            }
            continue;
        }
        out.push_back(&a);
    }
    return out;
}

bool has_option(const Segment& s, std::initializer_list<std::string_view> long_names, char letter = 0) {
    for (const auto& a : s.args) {
        // Words after "--" are operands even when they look like options, so the search ends
        // there.
        if (a.lower == "--") return false;
        for (auto name : long_names) {
            if (a.lower == name || (starts_with(a.lower, name) && a.lower.size() > name.size() && a.lower[name.size()] == '=')) {
                return true;
            }
        }
        // The letter is looked for in its own case anywhere in a single-dash word: 'r' is found in
        // "-fr", 'R' is not. A letter of 0 switches this test off.
        if (letter && a.text.size() > 1 && a.text[0] == '-' && a.text[1] != '-' && a.text.find(letter) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The value of an option given as "--name=value", "-x value" or "-xvalue"; nullptr when absent.
std::optional<Word> option_value(const Segment& s, std::string_view long_name, std::string_view short_name) {
    for (std::size_t j = 0; j < s.args.size(); ++j) {
        const Word& a = s.args[j];
        if (a.lower == "--") break;
        if (!long_name.empty() && starts_with(a.lower, std::string(long_name) + "=")) {
            Word w = a;
            w.text = a.text.substr(long_name.size() + 1);
            w.lower = a.lower.substr(long_name.size() + 1);
            return w;
        }
        // An option that is the last word has no value to give, hence the test for a following
        // word. The long name is compared in lower case, the short one as written.
        if ((a.lower == long_name || a.text == short_name) && j + 1 < s.args.size()) return s.args[j + 1];
        // The attached form: "-ofile" gives "file". Both spellings of the word are cut alike, so
        // that they go on describing the same text.
        if (!short_name.empty() && short_name.size() == 2 && a.text.size() > 2 && starts_with(a.text, short_name) && a.text[1] != '-') {
            Word w = a;
            w.text = a.text.substr(2);
            w.lower = a.lower.substr(2);
            return w;
        }
    }
    return std::nullopt;
}

// An address that stays on this machine.
bool local_address(std::string_view lower) {
    std::string_view rest = lower;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        // A file address names something on this machine whatever follows the scheme.
        if (rest.substr(0, scheme) == "file") return true;
        rest = rest.substr(scheme + 3);
    }
    if (auto at = rest.find('@'); at != std::string_view::npos && at < rest.find('/')) rest = rest.substr(at + 1);
    for (std::string_view host : {"localhost", "127.", "[::1]", "::1", "0.0.0.0"}) {
        if (starts_with(rest, host)) return true;
    }
    return false;
}

// "[user@]host:path" as scp and rsync write a remote place; "C:\x" and "./a:b" are local.
bool remote_place(const Word& w) {
    if (starts_with(w.lower, "rsync://")) return !local_address(w.lower);
    auto colon = w.text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    // One letter before the colon is a Windows drive rather than a host.
    if (colon == 1 && std::isalpha(static_cast<unsigned char>(w.text[0]))) return false;
    // A slash before the colon means the colon is part of a file name. "host:dir" gets past these
    // tests and is remote; "localhost:dir" is turned down by the address test below.
    if (w.text.substr(0, colon).find('/') != std::string::npos) return false;
    return !local_address(w.lower.substr(0, colon));
}

struct Subcommands {
    std::string_view program;
    std::string_view words;  // blank-separated sub-commands; "*" for every use
};

// Package managers and the sub-commands that install, remove or upgrade packages.
constexpr std::array<Subcommands, 30> kInstallers = {{
    {"apt", " install reinstall remove purge upgrade full-upgrade dist-upgrade autoremove build-dep "},
    {"apt-get", " install reinstall remove purge upgrade dist-upgrade autoremove build-dep "},
    {"aptitude", " install reinstall remove purge upgrade safe-upgrade full-upgrade "},
    {"dpkg", " -i --install -r --remove -p --purge "},
    {"dnf", " install reinstall remove erase upgrade update downgrade groupinstall "},
    {"yum", " install reinstall remove erase upgrade update downgrade groupinstall localinstall "},
    {"zypper", " install in remove rm update up dist-upgrade dup "},
    {"rpm", " -i -u -e --install --upgrade --erase -ivh -uvh "},
    {"apk", " add del upgrade "},
    {"pacman", " -s -r -u -sy -syu -syyu --sync --remove --upgrade "},
    {"yay", " -s -r -sy -syu --sync --remove "},
    {"brew", " install reinstall uninstall remove rm upgrade tap "},
    {"port", " install uninstall upgrade "},
    {"snap", " install remove refresh "},
    {"flatpak", " install uninstall update "},
    {"pip", " install uninstall download "},
    {"pipx", " install uninstall upgrade inject "},
    {"npm", " install i add ci uninstall remove rm un update upgrade "},
    {"yarn", " add install remove upgrade global "},
    {"pnpm", " add install i remove rm update up "},
    {"bun", " add install i remove rm update "},
    {"gem", " install uninstall update "},
    {"cargo", " install uninstall "},
    {"go", " install get "},
    {"composer", " require install remove update global "},
    {"conda", " install remove uninstall update create "},
    {"poetry", " add remove install update "},
    {"choco", " install uninstall upgrade "},
    {"winget", " install uninstall upgrade "},
    {"scoop", " install uninstall update "},
}};

// Programs whose every use reaches another host unless the address is this machine's.
constexpr std::array<std::string_view, 19> kNetworkPrograms = {
    "curl", "wget", "ssh", "sftp", "ftp", "lftp", "telnet", "nc", "ncat", "netcat", "socat", "aria2c",
    "http", "https", "xh", "ping", "mosh", "ssh-copy-id", "invoke-webrequest",
};

// The git sub-commands that may contact another host; effects looks closer at clone, remote and
// submodule, which also have purely local uses.
constexpr std::array<std::string_view, 7> kGitRemoteCommands = {"clone", "fetch", "pull", "push", "ls-remote", "remote", "submodule"};

// git configuration keys whose values git runs as commands.
bool git_runs_value(std::string_view setting) {
    // The setting arrives in lower case as "key=value"; without "=" the whole text is the key.
    // Keys are judged by their ending, so "core.sshcommand" is caught whatever its section.
    std::string_view key = setting.substr(0, setting.find('='));
    std::string_view value = setting.find('=') == std::string_view::npos ? "" : setting.substr(setting.find('=') + 1);
    // Git hands an alias to a shell when its value begins with "!"; "alias.st=status" merely names
    // another git command.
    if (starts_with(key, "alias.")) return starts_with(value, "!");
    for (std::string_view end : {"command", "pager", "editor", "program", "helper", "hookspath", "fsmonitor", "textconv",
                                 "clean", "smudge", "process", "proxy", "askpass", "sshcommand"}) {
        if (key.ends_with(end)) return true;
    }
    return false;
}

// Walks one command line and gathers its findings in the judgement it was given. It keeps
// references to that judgement and to the context, so both must outlive it. The folder, remote and
// nesting members are shared by line, simple, inspect and effects, which call one another; whoever
// calls into a nested line must expect them to have changed on return.
class Collector {
public:
    Collector(CommandJudgement& out, const CommandContext& context) : out_(out), context_(context) {
        home_ = context.home ? context.home : expand_path_text("~");
        // An empty home folder is dropped rather than kept: where would otherwise turn "~/x" into
        // "/x". With no home folder, paths below "~" count as unknown.
        if (home_ && (home_->empty() || home_->find('\0') != std::string::npos)) home_.reset();
        if (home_) home_ = normal_path(*home_);
    }

    void line(std::string_view text, int nesting, bool remote = false) {
        // Depth 8 is still read and depth 9 is not. pattern_form relies on this by starting at the
        // limit, so that a pattern's nested line ends here as a problem.
        if (nesting > kMaxNesting) {
            problem("nesting too deep to judge");
            return;
        }
        // Both readings run and their findings add up, since one kind of quoting may hide a
        // command that the other shows. This is why findings can turn up twice and problem and
        // network drop repeats.
        for (ShellDialect dialect : {ShellDialect::posix, ShellDialect::cmd}) {
            // A nested line keeps the folder its caller has reached, so that `cd /etc && sh -c 'rm
            // x'` is judged in /etc.
            if (nesting == 0) {
                folder_ = Folder{};  // each reading of the line starts where the request does
                reading_cmd_ = dialect == ShellDialect::cmd;
            }
            // Set again for each reading, because a nested line met during the first one leaves
            // its own depth here.
            nested_ = nesting;
            SplitCommand split = split_command(text, dialect);
            for (const auto& p : split.problems) problem(p);
            for (const auto& command : split.commands) simple(command, nesting, remote);
        }
    }

    // What judge_command compares with the patterns: the segments of both readings in one list,
    // with a nested command ahead of the command that runs it.
    std::vector<Segment> segments;

private:
    // Where the line is after its `cd`s: the request's folder, a path (absolute, or relative to
    // the request's folder), or a folder the rules cannot know.
    struct Folder {
        // While false, the line is still in the request's own folder, and path has no meaning yet.
        bool moved = false;
        bool unknown = false;
        std::string path;
    };

    void problem(const std::string& text) {
        // The Windows reading of a POSIX script's quotes is no script at all; its words are
        // judged all the same.
        if (reading_cmd_ && nested_ > 0 && text == "unbalanced quotes") return;
        // The two readings usually meet the same problem, which should be listed once.
        if (std::find(out_.problems.begin(), out_.problems.end(), text) == out_.problems.end()) out_.problems.push_back(text);
    }

    void destructive(const std::string& what, const Segment& s) {
        // The first finding stays, so the reason and the segment shown with it belong together.
        if (out_.destructive) return;
        out_.destructive = what;
        out_.destructive_segment = s.text;
    }

    // The folder a path names, as far as the words tell: absolute with "~" for the home folder
    // resolved, or nullopt when a part of it is unknown here.
    std::optional<std::string> where(const Word& w) const {
        std::string path = normal_path(w.text);
        bool home_only = starts_with(path, "~") && (path.size() == 1 || path[1] == '/');
        // An expansion has an unknown value, except where it is the home folder spelt as a
        // variable, which normal_path has already turned into "~".
        if (w.expands && !home_only) return std::nullopt;
        if (!is_absolute_text(path)) {
            if (folder_.unknown) return std::nullopt;
            std::string base = folder_.moved ? folder_.path : (context_.cwd ? *context_.cwd : std::string());
            if (base.empty()) return std::nullopt;
            // Joined and cleaned in one go, so that steps upward take effect: from "/srv/app",
            // "../x" becomes "/srv/x".
            path = normal_path(base + "/" + path);
        }
        if (starts_with(path, "~")) {
            if (path.size() > 1 && path[1] != '/') return std::nullopt;  // ~user
            if (!home_) return std::nullopt;
            // Cleaned once more after the home folder is put in: with "/home/u", "~/.." becomes
            // "/home/u/.." and then "/home", which vital_folder recognises.
            path = normal_path(*home_ + path.substr(1));
        }
        return path;
    }

    // The root, a folder right below it (but /tmp), a drive, or the home folder or one that holds it.
    bool vital_folder(const std::string& path) const {
        std::string p = ascii_lower(path);
        std::replace(p.begin(), p.end(), '\\', '/');
        // The drive is taken off and the rest judged by its depth. "C:" becomes "/" and "C:\Users"
        // becomes "/users", each with one slash and so vital; "C:\Users\x" has two and is not.
        if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
            std::string rest = normal_path(p.size() == 2 ? "/" : p.substr(2));
            return rest == "." || std::count(rest.begin(), rest.end(), '/') <= 1;
        }
        if (p.empty() || p[0] != '/') return false;
        if (p == "/") return true;
        // The path comes cleaned, without trailing slashes, so a single slash means a folder
        // directly below the root: "/etc" counts, "/etc/ssl" does not.
        if (std::count(p.begin(), p.end(), '/') == 1 && p != "/tmp") return true;
        if (home_) {
            std::string home = ascii_lower(*home_);
            // Adding the slash compares whole steps: with the home folder "/data/home/u",
            // "/data/home" is vital and "/data/ho" is not.
            if (home == p || starts_with(home, p + "/")) return true;
        }
        return false;
    }

    // Records one file use after sorting out words that name no ordinary file. The order matters:
    // the home folder and the folder of an earlier cd are put into the path first, so that the
    // device tests see the place the command will really touch.
    void file(const Segment& s, const Word& w, FileUse use) {
        // The Windows command interpreter's devices.
        for (std::string_view device : {"nul", "con", "prn", "aux"}) {
            if (w.lower == device || w.lower == std::string(device) + ":") return;
        }
        CommandFile f{w.text, use, s.program, w.expands, false};
        std::string home_free = normal_path(w.text);
        // "$HOME/x" is known after all, so it is recorded as "~/x" and no longer as an expansion.
        if (w.expands && starts_with(home_free, "~") && (home_free.size() == 1 || home_free[1] == '/')) {
            f.expands = false;
            f.path = home_free;
        }
        if (!is_absolute_text(f.path) && folder_.moved) {
            // After `cd sub`, a file x is recorded as "sub/x". When the folder is lost, the path
            // stays relative and is flagged, and collect_command_files decides what that means.
            if (folder_.unknown) {
                f.folder_unknown = true;
            } else {
                f.path = folder_.path + "/" + f.path;
            }
        }
        // For the device tests alone; the recorded path keeps its case.
        std::string lower = ascii_lower(normal_path(f.path));
        if (use != FileUse::read && starts_with(lower, "/dev/")) {
            // Bash opens a network connection for these names instead of a file, so they are
            // recorded as a host reached, not as a path written.
            if (starts_with(lower, "/dev/tcp/") || starts_with(lower, "/dev/udp/")) {
                network(s.text.empty() ? lower : s.text);
                return;
            }
            if (harmless_device(lower)) return;
            // No return here: the device is recorded as a written file too, so the path rules see
            // it as well.
            destructive("writing to the device " + w.text, s);
        }
        if (use != FileUse::read && (starts_with(lower, "\\\\.\\") || starts_with(lower, "//./"))) {
            destructive("writing to the device " + w.text, s);
        }
        if (use == FileUse::read && (starts_with(lower, "/dev/tcp/") || starts_with(lower, "/dev/udp/"))) {
            network(lower);
            return;
        }
        // Placed after the device tests, so a command sent to another host can still be found
        // destructive there, while its paths stay out of this machine's file list.
        if (remote_) return;  // another host's files
        out_.files.push_back(std::move(f));
    }

    void network(const std::string& what) {
        if (std::find(out_.network.begin(), out_.network.end(), what) == out_.network.end()) out_.network.push_back(what);
    }

    // A recursive delete: destructive for the root and the home folder, held when its target is
    // unknown and may be either.
    void recursive_delete(const Segment& s, const Word& w) {
        auto path = where(w);
        if (path) {
            // A known target below the vital folders is no problem here; it has been recorded as a
            // removed file and is left to the path rules.
            if (vital_folder(*path)) destructive("deleting " + w.text + " with everything in it", s);
            return;
        }
        std::string written = normal_path(w.text);
        // Where the starting folder is unknown, these spellings may still lead to the root or the
        // home folder. `rm -r build` in such a folder is not held, because a named folder below is
        // neither; `rm -r "$D"` is held because it may be anything.
        bool upward = written == "." || written == ".." || starts_with(written, "../") || written == "~" || written == "/";
        if (w.expands || upward) problem("a recursive delete of a folder unknown here");
    }

    // Takes one simple command from its raw words to a finished segment: redirections, then the
    // wrappers in front, then the program with its arguments. Commands must come in the order of
    // the line, because the cd of one decides where the files of the next are.
    void simple(const SimpleCommand& command, int nesting, bool remote) {
        remote_ = remote;
        std::string all;
        for (const auto& w : command.words) {
            out_.words.push_back(w.text);
            if (!all.empty()) all += ' ';
            all += ascii_lower(w.text);
        }
        // Redirections are judged before a program is looked for, so a bare "> file" counts too,
        // and so `cd x > log` places the log in the folder before the move, as the shell does.
        Segment redirect_owner{"", {}, {}, all, false, {}};
        bool text_input = false;
        for (const auto& r : command.redirects) {
            // "2>&1" joins two streams and names no file.
            if (r.kind == RedirectKind::duplicate) continue;
            if (r.kind == RedirectKind::text_input) {
                // Remembered for inspect, where such text is code if the program turns out to be a
                // shell.
                text_input = true;
                continue;
            }
            out_.words.push_back(r.target);
            Word w{r.target, ascii_lower(r.target), r.expands};
            // Held for writing, where the target may be any file. A read goes on to file with its
            // expansion marked, and a path that begins at the home folder is known.
            if (w.expands && !starts_with(normal_path(w.text), "~") && r.kind != RedirectKind::read) {
                problem("a redirection to a file named by an expansion");
            }
            file(redirect_owner, w, r.kind == RedirectKind::read ? FileUse::read : FileUse::write);
        }

        std::size_t i = 0;
        bool more_args = false;
        std::vector<std::string> wrappers;
        const auto& words = command.words;
        auto skip_leading = [&] {
            while (i < words.size() && (one_of(kReservedWords, words[i].text) || is_assignment(words[i].text))) ++i;
        };
        skip_leading();
        // Peels off one wrapper per round. For "sudo -u web timeout -s KILL 5 rm -r x", sudo takes
        // "-u web", timeout takes "-s KILL" and its one positional "5", and rm is no wrapper, so
        // it ends the loop as the program with the wrappers sudo and timeout noted.
        while (i < words.size()) {
            // A word that expands cannot be looked up; the loop ends and the word is reported
            // below as an expansion in the program's position.
            const Wrapper* wrapper = words[i].expands ? nullptr : wrapper_of(program_name(words[i].text));
            if (!wrapper) break;
            // `command -v x` and `command -V x` only describe x.
            if (wrapper->name == "command" && i + 1 < words.size() && (words[i + 1].text == "-v" || words[i + 1].text == "-V")) break;
            wrappers.emplace_back(wrapper->name);
            if (wrapper->name == "xargs") more_args = true;
            if (wrapper->name == "env") {
                // Looks at env's options and assignments up to its first other word. With -S, env
                // builds the command out of one text, which these words do not show; the test is
                // in lower case and covers clusters such as "-iS".
                for (std::size_t j = i + 1; j < words.size(); ++j) {
                    std::string w = ascii_lower(words[j].text);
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
                // start takes options with a slash, and an empty word there is its empty quoted
                // title.
                bool windows_option = (wrapper->name == "start" && w.size() > 1 && w[0] == '/') ||
                                      (wrapper->name == "start" && w.empty()) || (wrapper->name == "wsl" && (w == "-e" || w == "--exec"));
                if ((w.size() > 1 && w[0] == '-') || windows_option) {
                    std::string option = ascii_lower(w);
                    bool takes_argument = wrapper->options_with_argument.find(" " + option + " ") != std::string_view::npos;
                    // This may step past the last word when an option's value is absent, so each
                    // later use of i tests it against the size first.
                    i += takes_argument ? 2 : 1;
                    continue;
                }
                if (positionals > 0) {
                    --positionals;
                    ++i;
                    continue;
                }
                // start takes a quoted first word as the window's title, which the words no longer
                // show: the command after it is judged too.
                if (wrapper->name == "start" && i + 1 < words.size() && nesting < kMaxNesting) {
                    // For `start "My title" del x` the words from "del" on are judged as a command
                    // of their own, and the title is then judged as a program as well. The
                    // redirections are left out because they were dealt with above.
                    SimpleCommand after_title{{words.begin() + static_cast<long>(i) + 1, words.end()}, {}};
                    simple(after_title, nesting + 1, remote);
                }
                break;
            }
            skip_leading();
        }
        // Assignments, reserved words or wrappers alone leave no program to judge, so no segment
        // is made; the words and redirections are already recorded.
        if (i >= words.size()) return;
        // What "$X file" runs depends on a value unknown here, so nothing can be compared and the
        // command is held.
        if (words[i].expands) {
            problem("variable expansion in the program's position");
            return;
        }
        Segment segment{program_name(words[i].text), std::move(wrappers), {}, all, more_args, {}};
        for (const auto& w : words) {
            segment.all_words.push_back(ascii_lower(w.text));
            // An expansion or a glob may stand for other words, whose letters start the same.
            std::size_t open = w.text.find_first_of(w.expands ? "$`%!*?[{" : "*?[{");
            // Keeps what is certain before the open part: "/etc/sha$X" and "/etc/sha*" both give
            // "/etc/sha", and "$X" alone gives an empty text. may_complete compares these
            // beginnings with the patterns.
            if (open != std::string::npos) segment.open_words.push_back(ascii_lower(w.text.substr(0, open)));
        }
        // A glob in the program's place runs whatever it matches ("/sbin/reb??t"), and braces
        // make words of their own ("{,}reboot" is "reboot reboot").
        const std::string& program_word = words[i].text;
        // "[" and "[[" are the shell's test commands, not globs, although they hold the same
        // character.
        if (program_word != "[" && program_word != "[[" && program_word.find_first_of("*?[") != std::string::npos) {
            problem("a pattern in the program's position");
        }
        // Braces make several words when they hold a comma ("{a,b}") or a range ("{1..3}"), hence
        // the search for either character and a closing brace after the opening one.
        if (auto open = program_word.find('{'); open != std::string::npos && program_word.find_first_of(",.", open) != std::string::npos &&
                                                program_word.find('}', open) != std::string::npos) {
            problem("braces in the program's position");
        }
        for (std::size_t j = i + 1; j < words.size(); ++j) {
            segment.args.push_back({words[j].text, ascii_lower(words[j].text), words[j].expands});
        }
        // inspect gets the raw words besides the segment because the script readers need them in
        // place. It runs before effects, so a nested line is judged in the folder this command
        // starts in.
        inspect(segment, words, i, nesting, text_input);
        remote_ = remote;  // a nested line may have been another host's
        effects(segment, nesting);
        // Moved away last, since both calls above read the segment.
        segments.push_back(std::move(segment));
        remote_ = remote;
    }

    // Programs that run code given as text, whose inside the rules cannot or do follow.
    void inspect(const Segment& s, const std::vector<ShellWord>& words, std::size_t program_at, int nesting, bool text_input) {
        const std::string& p = s.program;
        auto has_cluster_with = [&](char letter, std::string_view long_name = {}) {
            for (const auto& w : s.args) {
                const std::string& a = w.lower;
                if (!long_name.empty() && a == long_name) return true;
                // Compared in lower case, so the letter is found in either case and anywhere in a
                // cluster: "python -Bc" counts as -c. This holds a command too many rather than
                // one too few.
                if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(letter) != std::string::npos) return true;
            }
            return false;
        };
        // An interpreter with no script to run reads its code from standard input: a pipe, a
        // here-document or a here-string, none of which the rules follow.
        auto reads_code_from_input = [&](std::string_view options_with_argument) {
            // Asking for a version or for help runs no code, so these end the question before the
            // operands are counted.
            for (const auto& w : s.args) {
                if (w.lower == "--version" || w.lower == "-v" || w.lower == "--help" || w.lower == "-h" || w.lower == "-V") return false;
            }
            auto rest = operands(s, options_with_argument);
            // "python -W ignore" has no operand once the option's value is skipped, so the code
            // must come from input; "python x.py" has one and does not. A lone "-" asks for
            // standard input by name.
            return rest.empty() || rest.front()->text == "-";
        };
        if (p == "eval" || p == "iex" || p == "invoke-expression") problem("eval");
        // runas takes the command line to run as one word.
        if (p == "runas" && !s.args.empty() && !s.args.back().text.empty() && !is_option(s.args.back().text) &&
            s.args.back().text[0] != '/') {
            line(s.args.back().text, nesting + 1, remote_);
        }
        bool python = starts_with(p, "python") || p == "pypy" || p == "pypy3";
        if (python) {
            // -m names a module to run, so input is not read as code then.
            if (has_cluster_with('c')) problem("python -c");
            else if (!has_cluster_with('m') && reads_code_from_input(" -W -X -Q ")) problem("code for python from standard input");
        }
        if (p == "perl" || p == "ruby") {
            if (has_cluster_with('e')) problem(p + " -e");
            else if (reads_code_from_input(" -I -M -r ")) problem("code for " + p + " from standard input");
        }
        if (p == "node" || p == "nodejs" || p == "deno" || p == "bun") {
            // A letter in a cluster, a long option or a first word "eval" all hand over code as
            // text. The message says node for all four programs.
            if (has_cluster_with('e', "--eval") || has_cluster_with('p', "--print") ||
                (!s.args.empty() && s.args.front().lower == "eval")) {
                problem("node -e");
            } else if (p != "bun" && p != "deno" && reads_code_from_input(" -r --require --import --loader ")) {
                problem("code for node from standard input");
            }
        }
        if (p == "php" && has_cluster_with('r')) problem("php -r");
        if ((p == "lua" || p == "luajit" || p == "rscript" || p == "osascript" || p == "tclsh") && has_cluster_with('e')) problem(p + " -e");
        // These options name a file of commands or list, show and remove jobs; without any of them
        // the commands to run later come from input and cannot be seen.
        if ((p == "at" || p == "batch") && !has_option(s, {"--help", "--version"}, 'f') && !has_option(s, {}, 'l') &&
            !has_option(s, {}, 'c') && !has_option(s, {}, 'r') && !has_option(s, {}, 'd')) {
            problem("commands for " + p + " from standard input");
        }
        if (p == "awk" || p == "gawk" || p == "mawk" || p == "nawk") {
            for (const auto& w : s.args) {
                // awk can run commands through system() or a pipe inside its program text. The
                // text is not parsed, so a harmless "|" given as field separator is held too.
                if (w.lower.find("system") != std::string::npos || w.lower.find('|') != std::string::npos) {
                    problem("an awk program that runs commands");
                    break;
                }
            }
        }
        if (p == "git") {
            for (std::size_t j = 0; j + 1 < s.args.size(); ++j) {
                // The first form sets a key whose value git runs; the second takes the value from
                // an environment variable, which the words do not show.
                if ((s.args[j].lower == "-c" && git_runs_value(s.args[j + 1].lower)) || s.args[j].lower == "--config-env") {
                    problem("git -c with a setting that runs a command");
                }
            }
        }
        if (one_of(kShells, p)) {
            // With -c the script has already been followed as a nested line, so input is mere data
            // for it. Without -c, a here-document, -s or the lack of a script file means the input
            // is the code.
            bool has_c = shell_script(words, program_at, nesting);
            if (!has_c && text_input) {
                problem("a here-document into a shell");
            } else if (!has_c && (has_option(s, {}, 's') || reads_code_from_input(" -o +o -O +O --rcfile --init-file "))) {
                problem("code for a shell from standard input");
            }
        }
        if (p == "cmd") cmd_script(words, program_at, nesting);
        if (p == "powershell" || p == "pwsh") powershell_script(words, program_at, nesting);
        if (p == "su" || p == "runuser" || p == "flock" || p == "script" || p == "sg") {
            for (std::size_t j = 0; j + 1 < s.args.size(); ++j) {
                const std::string& a = s.args[j].lower;
                bool c_cluster = a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos;
                // These programs take a whole command line in the one word after the option, so
                // that word is split again; clusters such as "-lc" count too.
                if (c_cluster || a == "--command") line(s.args[j + 1].text, nesting + 1);
            }
        }
        // watch joins its words into a line for `sh -c`.
        if (p == "watch") {
            // The options and their values go first: "watch -n 2 rm x" leaves "rm x" to be judged
            // as a line.
            auto rest = operands(s, " -n -d --interval --differences -q --equexit ");
            std::string joined;
            for (const auto* w : rest) joined += (joined.empty() ? "" : " ") + w->text;
            if (!joined.empty()) line(joined, nesting + 1);
        }
        // ssh runs its words after the host as a line on that host.
        if (p == "ssh") {
            auto rest = operands(s, " -b -c -D -E -e -F -I -i -J -L -l -m -O -o -p -Q -R -S -W -w -B ");
            std::string joined;
            // Starts at 1 because the first operand is the host. The joined words are judged as
            // remote, so their paths do not enter this machine's file list.
            for (std::size_t k = 1; k < rest.size(); ++k) joined += (joined.empty() ? "" : " ") + rest[k]->text;
            if (!joined.empty()) line(joined, nesting + 1, true);
        }
    }

    // What the program does to files, hosts and packages.
    void effects(const Segment& s, int nesting) {
        // One branch for each family of programs. A branch that applies returns, so installs at
        // the end is reached by what no branch has claimed.
        const std::string& p = s.program;
        auto each = [&](const std::vector<const Word*>& ws, FileUse use) {
            for (const auto* w : ws) file(s, *w, use);
        };
        // The last operand (or the -t folder) receives; the others are read or moved away.
        auto copy_like = [&](std::string_view with_argument, FileUse sources) {
            auto rest = operands(s, with_argument);
            // With -t the receiving folder is named apart and each operand is a source. Otherwise
            // "cp a b dir" writes dir and treats a and b as sources; a single operand is taken as
            // the target.
            if (auto target = option_value(s, "--target-directory", "-t")) {
                file(s, *target, FileUse::write);
                each(rest, sources);
                return;
            }
            if (rest.empty()) return;
            file(s, *rest.back(), FileUse::write);
            rest.pop_back();
            each(rest, sources);
        };

        if (p == "cd" || p == "pushd" || p == "chdir" || p == "popd" || p == "set-location" || p == "sl") {
            auto rest = operands(s);
            // Set before where is asked, so a first relative cd is not joined to the request's
            // folder: `cd sub` finds an empty base, where gives up, and the later branch keeps
            // "sub". A following `cd x` then finds "sub" as its base and gives "sub/x".
            folder_.moved = true;
            if (p == "popd") {
                // The stack behind pushd and popd is not kept, so where popd leads is unknown.
                folder_.unknown = true;
            } else if (rest.empty()) {
                // cd without a folder goes home, which helps only if the home folder is known.
                folder_.unknown = !home_;
                folder_.path = home_ ? *home_ : "";
            } else if (rest.front()->text == "-" || rest.front()->text.find('%') != std::string::npos) {
                // Neither the previous folder behind "-" nor the value of a Windows variable is
                // known here.
                folder_.unknown = true;
            } else if (auto there = where(*rest.front())) {
                folder_.unknown = false;
                folder_.path = *there;
            } else if (!rest.front()->expands && !folder_.unknown) {
                // relative to a request folder unknown here
                folder_.path = normal_path((folder_.path.empty() ? "" : folder_.path + "/") + rest.front()->text);
            } else {
                // Once lost, the folder stays unknown until a cd to a place that can be resolved
                // without it.
                folder_.unknown = true;
            }
            return;
        }
        if (p == "rm" || p == "unlink" || p == "rmdir" || p == "del" || p == "erase" || p == "rd" || p == "remove-item" || p == "ri") {
            auto rest = operands(s);
            // The lower-case letter is tested for rm alone, because PowerShell writes whole words
            // after one dash: the "r" in "-Force" would make any remove-item look recursive.
            bool recursive = has_option(s, {"--recursive", "-recurse"}, p == "rm" ? 'r' : 0) || has_option(s, {}, 'R') ||
                             has_option(s, {"/s"});
            std::vector<const Word*> targets;
            for (const auto* w : rest) {
                // "/s" and "/q" are switches of the Windows programs and not targets; for rm, "/s"
                // is a path like any other.
                if (!(w->text.size() == 2 && w->text[0] == '/' && (p == "rd" || p == "del" || p == "erase"))) targets.push_back(w);
            }
            for (const auto* w : targets) {
                file(s, *w, FileUse::remove);
                // rmdir and rd go through the same test without any option, so naming a vital
                // folder is enough.
                if (recursive || p == "rmdir" || p == "rd") recursive_delete(s, *w);
            }
            return;
        }
        if (p == "shred") {
            auto rest = operands(s, " -n -s --iterations --size --random-source ");
            // shred overwrites the content in place and deletes the file afterwards when told to,
            // so the use depends on that option.
            each(rest, has_option(s, {"--remove"}, 'u') ? FileUse::remove : FileUse::write);
            return;
        }
        if (p == "wipefs") {
            // Without these options wipefs lists signatures and changes nothing; the no-act option
            // makes even the erasing form a trial.
            if (has_option(s, {"--all", "--offset"}, 'a') || has_option(s, {}, 'o')) {
                if (!has_option(s, {"--no-act"}, 'n')) destructive("wipefs erases the signatures of a disk", s);
            }
            return;
        }
        if (p == "blkdiscard") {
            destructive("blkdiscard discards everything on a device", s);
            return;
        }
        if (starts_with(p, "mkfs") || starts_with(p, "mke2fs") || p == "mkswap" || p == "mkntfs" || p == "mkdosfs" || p == "mkexfatfs" ||
            p == "mkudffs") {
            // A call without a device, such as one asking for the version, makes no file system.
            if (!operands(s).empty()) destructive(p + " makes a new file system on a device", s);
            return;
        }
        if (p == "fdisk" || p == "sfdisk" || p == "cfdisk" || p == "gdisk" || p == "sgdisk" || p == "parted" || p == "diskpart") {
            // These programs show and change partitions under one name, so the call counts as
            // destructive unless something marks it as a listing.
            bool listing = has_option(s, {"--list", "--dump", "--json", "--print", "--help", "--version", "-v"}, 'l');
            for (const auto& a : s.args) listing = listing || a.lower == "print" || a.lower == "-p" || a.lower == "-d";
            // diskpart takes its orders from a script or from input and needs no operand, so a
            // bare call counts as well.
            if (!listing && (p == "diskpart" || !operands(s).empty())) destructive(p + " changes the partitions of a disk", s);
            return;
        }
        if (p == "dd") {
            for (const auto& a : s.args) {
                // dd names its files inside the word, so the first three characters are cut off.
                // "of=/dev/sda" becomes "/dev/sda", which file reports as writing to a device;
                // "of=/dev/null" passes as harmless.
                if (starts_with(a.lower, "of=")) file(s, {a.text.substr(3), a.lower.substr(3), a.expands}, FileUse::write);
                if (starts_with(a.lower, "if=")) file(s, {a.text.substr(3), a.lower.substr(3), a.expands}, FileUse::read);
            }
            return;
        }
        if (p == "cp" || p == "install" || p == "copy" || p == "xcopy" || p == "robocopy") {
            // With -d, install creates each operand as a folder, so there is no source among them.
            if (p == "install" && has_option(s, {"--directory"}, 'd')) {
                each(operands(s, " -m -o -g -S -t --mode --owner --group --suffix "), FileUse::write);
                return;
            }
            copy_like(" -S -t -m -o -g --suffix --mode --owner --group ", FileUse::read);
            return;
        }
        if (p == "mv" || p == "move" || p == "ln") {
            // The sources of mv leave their place, so they count as written and need write_files;
            // those of ln are merely pointed to.
            copy_like(" -S -t --suffix ", p == "ln" ? FileUse::read : FileUse::write);
            return;
        }
        if (p == "tee" || p == "touch" || p == "truncate" || p == "mkdir" || p == "md" || p == "new-item") {
            // Options that take a value are listed so that a size, a date or a reference file is
            // not mistaken for a file being written.
            each(operands(s, " -s -r -d -t -m --size --reference --date --mode "), FileUse::write);
            return;
        }
        if (p == "chmod" || p == "chown" || p == "chgrp" || p == "setfacl") {
            auto rest = operands(s);
            // The first operand is the mode or owner, not a file, unless --reference supplies it.
            if (!has_option(s, {"--reference"}) && !rest.empty()) rest.erase(rest.begin());
            each(rest, FileUse::write);
            // "chmod -R 777 /etc" loses the mode, keeps "/etc", finds it directly below the root
            // and is destructive. Without -R the files count as written and nothing more.
            if (has_option(s, {"--recursive"}, 'R')) {
                for (const auto* w : rest) {
                    if (auto path = where(*w); path && vital_folder(*path)) destructive(p + " -R changes everything in " + w->text, s);
                }
            }
            return;
        }
        if (p == "sed" && (has_option(s, {"--in-place"}) || std::any_of(s.args.begin(), s.args.end(), [](const Word& a) {
                               // Any single-dash word with an "i" counts, so "-i.bak" and "-ni"
                               // are seen as in-place editing too. Without in-place editing, sed
                               // is not recorded as writing.
                               return a.text.size() > 1 && a.text[0] == '-' && a.text[1] != '-' && a.text.find('i') != std::string::npos;
                           }))) {
            auto rest = operands(s, " -e -f -l --expression --file --line-length ");
            // Without -e or -f the first operand is the script: "sed -i s/a/b/ f" writes f alone.
            bool script_given = has_option(s, {"--expression", "--file"}, 'e') || has_option(s, {}, 'f');
            if (!script_given && !rest.empty()) rest.erase(rest.begin());
            each(rest, FileUse::write);
            return;
        }
        if (p == "sort") {
            // -o may name any file, even one being sorted, so it is recorded as a write.
            if (auto out = option_value(s, "--output", "-o")) file(s, *out, FileUse::write);
            return;
        }
        if (p == "find") {
            find(s, nesting);
            return;
        }
        if (p == "rsync") {
            auto rest = operands(s, " -e -f --rsh --filter --exclude --include --exclude-from --include-from --files-from -T --temp-dir ");
            // Any option that begins with --delete makes rsync remove files the source lacks, so
            // the target is then judged like a recursive delete and not merely as written.
            bool deletes = std::any_of(s.args.begin(), s.args.end(), [](const Word& a) { return starts_with(a.lower, "--delete"); });
            for (const auto* w : rest) {
                if (remote_place(*w)) network(s.text);
            }
            if (rest.size() >= 2 && !remote_place(*rest.back())) {
                file(s, *rest.back(), deletes ? FileUse::remove : FileUse::write);
                if (deletes) recursive_delete(s, *rest.back());
            }
            return;
        }
        if (p == "scp") {
            auto rest = operands(s, " -c -F -i -J -l -o -P -S ");
            for (const auto* w : rest) {
                if (remote_place(*w)) network(s.text);
            }
            if (rest.size() >= 2 && !remote_place(*rest.back())) file(s, *rest.back(), FileUse::write);
            return;
        }
        if (one_of(kNetworkPrograms, p)) {
            auto rest = operands(s, " -o -O -P -H -d -X -x -u -A -e -T -b -w -p -l -i -c -s -D -F -L -R -W -J -m -E -I -Q -S ");
            // A terminal program's first operand is its host; the rest is what it runs there.
            bool host_first = p != "curl" && p != "wget" && p != "http" && p != "https" && p != "xh" && p != "aria2c" &&
                              p != "invoke-webrequest";
            // In "nc host 80" the second operand is no address; left in, it would make a local
            // call look like a remote one.
            if (host_first && rest.size() > 1) rest.erase(rest.begin() + 1, rest.end());
            bool all_local = std::all_of(rest.begin(), rest.end(), [](const Word* w) { return local_address(w->lower); });
            if (!rest.empty() && !all_local) network(s.text);
            if (p == "curl") {
                // The options are compared in their own case, which keeps wget's -O (the saved
                // document) apart from its -o (the log).
                if (auto out = option_value(s, "--output", "-o")) file(s, *out, FileUse::write);
            }
            if (p == "wget") {
                if (auto out = option_value(s, "--output-document", "-O")) file(s, *out, FileUse::write);
                if (auto out = option_value(s, "--directory-prefix", "-P")) file(s, *out, FileUse::write);
            }
            return;
        }
        if (p == "git") {
            auto rest = operands(s, " -c -C --git-dir --work-tree --namespace --exec-path ");
            if (!rest.empty() && one_of(kGitRemoteCommands, rest.front()->lower)) {
                std::string_view sub = rest.front()->lower;
                bool remote = true;
                // "git remote" alone lists and "git remote add" edits the local configuration; the
                // three named uses contact the other side.
                if (sub == "remote") remote = rest.size() > 1 && (rest[1]->lower == "update" || rest[1]->lower == "prune" || rest[1]->lower == "show");
                if (sub == "submodule") remote = rest.size() > 1 && (rest[1]->lower == "update" || rest[1]->lower == "add" || rest[1]->lower == "sync");
                // Cloning from a path or a file address stays on this machine.
                if (sub == "clone" && rest.size() > 1 && (is_absolute_text(rest[1]->text) || starts_with(rest[1]->text, ".") ||
                                                         starts_with(rest[1]->lower, "file://"))) {
                    remote = false;
                }
                if (remote) network(s.text);
            }
            return;
        }
        installs(s);
    }

    void installs(const Segment& s) {
        std::string program = s.program;
        std::vector<std::string> rest;
        for (const auto& a : s.args) rest.push_back(a.lower);
        // "python -m pip install" and "uv pip install" are pip's.
        if ((starts_with(program, "python") || program == "py" || program == "uv") && !rest.empty()) {
            // For "python -m pip install x" the position is 1, both leading words go and "install
            // x" is left for the pip entry; for "uv pip install x" it is 0 and one word goes. The
            // size test keeps the position within the list.
            std::size_t at = 0;
            if (rest[0] == "-m" && rest.size() > 1) at = 1;
            if (rest[at] == "pip") {
                program = "pip";
                rest.erase(rest.begin(), rest.begin() + static_cast<long>(at) + 1);
            } else if (program == "uv" && (rest[0] == "add" || rest[0] == "remove" || rest[0] == "sync" || rest[0] == "tool")) {
                out_.installs.push_back(s.text);
                return;
            }
        }
        // Brings versioned names such as "pip3" to the one entry in the table.
        if (starts_with(program, "pip")) program = "pip";
        // The project may stand between the two words, as in "dotnet add app.csproj package X",
        // where "package" is the third.
        if (program == "dotnet" && rest.size() > 1 && ((rest[0] == "add" && rest.size() > 2 && rest[2] == "package") || rest[0] == "tool")) {
            out_.installs.push_back(s.text);
            return;
        }
        for (const auto& installer : kInstallers) {
            if (installer.program != program) continue;
            if (program == "yarn" && rest.empty()) {
                out_.installs.push_back(s.text);  // bare yarn installs the project's packages
                return;
            }
            for (const auto& a : rest) {
                // Options are normally stepped over, so "npm -g install x" reaches "install". The
                // four programs named here use options as their sub-commands ("pacman -Syu"), so
                // for them options are looked up as well.
                if (!is_option(a) || program == "pacman" || program == "yay" || program == "dpkg" || program == "rpm") {
                    // The blanks make this a whole-word match. In "npm run install", "run" is not
                    // listed and ends the search, so the later "install" does not count.
                    if (installer.words.find(" " + a + " ") != std::string_view::npos) {
                        out_.installs.push_back(s.text);
                        return;
                    }
                    if (!is_option(a)) break;  // the first sub-command decides
                }
            }
            return;
        }
    }

    // find's start folders, what it deletes, writes and runs.
    void find(const Segment& s, int nesting) {
        std::vector<const Word*> starts;
        std::size_t j = 0;
        while (j < s.args.size() && is_option(s.args[j].text) && (s.args[j].text == "-H" || s.args[j].text == "-L" || s.args[j].text == "-P")) ++j;
        for (; j < s.args.size(); ++j) {
            const auto& a = s.args[j].text;
            // The start folders end where find's expression begins: at an option, a bracket or a
            // negation.
            if (a.empty() || a[0] == '-' || a == "(" || a == "!" || a == "\\(") break;
            starts.push_back(&s.args[j]);
        }
        Word here{".", ".", false};
        // Without a start folder find works in the current one. The word is a local that the list
        // points to, so it has to live as long as the list does.
        if (starts.empty()) starts.push_back(&here);
        for (; j < s.args.size(); ++j) {
            const std::string& a = s.args[j].lower;
            // The start folders stand for everything below them, whatever tests narrow the search:
            // "find /etc -name x -delete" counts as deleting /etc and is destructive.
            if (a == "-delete") {
                for (const auto* w : starts) {
                    file(s, *w, FileUse::remove);
                    recursive_delete(s, *w);
                }
            } else if ((a == "-fprint" || a == "-fprint0" || a == "-fls" || a == "-fprintf") && j + 1 < s.args.size()) {
                file(s, s.args[j + 1], FileUse::write);
            } else if (a == "-exec" || a == "-execdir" || a == "-ok" || a == "-okdir") {
                SimpleCommand run;
                // Gathers the command up to its ";" or "+". The loop moves j itself, so the outer
                // loop goes on behind the command.
                for (++j; j < s.args.size() && s.args[j].text != ";" && s.args[j].text != "+"; ++j) {
                    run.words.push_back({s.args[j].text, s.args[j].expands});
                }
                if (run.words.empty()) continue;
                std::string program = program_name(run.words.front().text);
                // The "{}" in such a command stands for files below the start folders, so the
                // deletion is charged to those folders.
                if (program == "rm" || program == "shred" || program == "unlink" || program == "rmdir") {
                    for (const auto* w : starts) {
                        file(s, *w, FileUse::remove);
                        recursive_delete(s, *w);
                    }
                }
                // The command is also judged on its own, so that a blocked pattern or a shell
                // inside it is found.
                simple(run, nesting + 1, remote_);
            }
        }
    }

    // sh -c SCRIPT: the first word after the options is the script. Returns whether -c was given.
    bool shell_script(const std::vector<ShellWord>& words, std::size_t at, int nesting) {
        bool has_c = false;
        for (std::size_t j = at + 1; j < words.size(); ++j) {
            std::string w = ascii_lower(words[j].text);
            // The next word is this option's value; read as the script, "pipefail" in "bash -o
            // pipefail -c x" would end the search too early.
            if (w == "-o" || w == "+o" || w == "--rcfile" || w == "--init-file") {
                ++j;
                continue;
            }
            if (w == "--") continue;
            if (!w.empty() && (w[0] == '-' || w[0] == '+')) {
                // The letter may sit in a cluster: "bash -lc 'rm x' name" notes the -c, then takes
                // "rm x" as the script; the words after it are the script's parameters.
                if (w.size() > 1 && w[1] != '-' && w.find('c') != std::string::npos) has_c = true;
                continue;
            }
            if (has_c) line(words[j].text, nesting + 1, remote_);
            // Without -c the first plain word is a script file, whose content is not read here.
            return has_c;
        }
        return has_c;
    }

    // cmd /c REST and cmd /k REST run the rest of the line.
    void cmd_script(const std::vector<ShellWord>& words, std::size_t at, int nesting) {
        for (std::size_t j = at + 1; j < words.size(); ++j) {
            std::string w = ascii_lower(words[j].text);
            if (starts_with(w, "/c") || starts_with(w, "/k") || starts_with(w, "/r")) {
                // The command may be glued to the switch: "/cdel x" gives "del" and then "del x".
                // From here on the words belong to the nested line, so the search ends.
                std::string rest = words[j].text.substr(2);
                for (std::size_t k = j + 1; k < words.size(); ++k) rest += " " + words[k].text;
                line(rest, nesting + 1, remote_);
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
                // For a lone "-", w[1] is the string's closing zero character, so the name comes
                // out empty and the word is skipped.
                std::string name = w.substr(w[1] == '-' ? 2 : 1);
                if (name.empty()) continue;
                // The typed name is the prefix here and the full parameter the text, so "-e" and
                // "-enc" both hit. Tested before the list above, because "-e" also begins
                // "executionpolicy" and holding the command is the stricter reading.
                if (starts_with("encodedcommand", name) || name == "ec") {
                    problem("an encoded PowerShell command");
                    return;
                }
                // The command is then a script file with its arguments, and the file is not read
                // here.
                if (starts_with("file", name)) return;
                if (!starts_with("command", name)) {
                    bool takes_argument = std::any_of(kWithArgument.begin(), kWithArgument.end(),
                                                      [&](std::string_view n) { return starts_with(n, name); });
                    // Steps over the value, so that "bypass" in "-ex bypass" is not taken for the
                    // command.
                    if (takes_argument) ++j;
                    continue;
                }
                start = j + 1;
            }
            // Starts behind -Command, or at the first plain word when no parameter introduces the
            // command.
            std::string rest;
            for (std::size_t k = start; k < words.size(); ++k) rest += (rest.empty() ? "" : " ") + words[k].text;
            if (rest == "-") problem("code for PowerShell from standard input");
            line(rest, nesting + 1, remote_);
            return;
        }
    }

    CommandJudgement& out_;
    const CommandContext& context_;
    std::optional<std::string> home_;
    // Moved by the cd branch of effects and read by where and file; line resets it at the start of
    // each outermost reading.
    Folder folder_;
    // True while the command being judged runs on another host; simple sets it and file reads it.
    bool remote_ = false;
    bool reading_cmd_ = false;  // the outermost line is read with the Windows interpreter's quoting
    // Depth of the line being split, which problem needs in order to pass over quoting trouble of
    // the second reading.
    int nested_ = 0;
};

// The pieces of a simple command that matching compares: its option letters as a set (long
// options of rm mapped to theirs) and its other words.
struct Shape {
    std::string program;
    std::vector<std::string> aliases;  // the wrappers that run it, and systemctl's verb
    // Taken from lower-case words, so "-R" and "-r" are the same letter, and "-rf", "-fr" and "-r
    // -f" give the same set.
    std::set<char> letters;
    std::vector<std::string> others;
    std::vector<std::string> all;  // every word of the simple command in order, assignments and wrappers too
    bool more_args = false;
    std::vector<std::string> open_words;
};

Shape shape_of(const Segment& s) {
    Shape shape{s.program, s.wrappers, {}, {}, s.all_words, s.more_args, s.open_words};
    for (const auto& w : s.args) {
        const std::string& a = w.lower;
        if (a == "--") continue;
        // Maps the long spellings to letters, so that "rm --recursive --force x" compares equal to
        // "rm -rf x".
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
        // The whole word stays in the list beside its pieces: "/s/q" leaves "/s/q", "/s" and "/q",
        // so a pattern matches either spelling.
        shape.others.push_back(a);
        // The Windows interpreter's programs take "/s/q" as "/s /q".
        if (a.size() > 2 && a[0] == '/' && a.find('/', 1) != std::string::npos) {
            for (std::size_t at = 0; at < a.size();) {
                std::size_t next = a.find('/', at + 1);
                std::string piece = a.substr(at, next == std::string::npos ? std::string::npos : next - at);
                if (piece.size() > 1) shape.others.push_back(piece);
                at = next == std::string::npos ? a.size() : next;
            }
        }
    }
    // `systemctl reboot` and `loginctl poweroff` are those commands.
    if ((s.program == "systemctl" || s.program == "loginctl") && !shape.others.empty()) shape.aliases.push_back(shape.others.front());
    return shape;
}

// A pattern's word against a command's: the same path however spelt, or, for a pattern word that
// ends in "/" or "=" (but the root itself), any word that goes on from it ("of=/dev/" and
// "of=/dev/sda").
bool word_matches(const std::string& pattern_word, const std::string& word) {
    std::string pattern = normal_path(pattern_word);
    if (normal_path(word) == pattern) return true;
    bool open_ended = !pattern_word.empty() && (pattern_word.back() == '/' || pattern_word.back() == '=') && pattern != "/";
    return open_ended && starts_with(word, pattern_word);
}

// A pattern with its program: the program (or a program of that family, "mkfs" for "mkfs.ext4")
// with at least the pattern's option letters and each of its other words.
bool program_matches(const std::string& pattern, const std::string& program) {
    if (program == pattern) return true;
    // The program is longer than the pattern at this point, being unequal and starting with it, so
    // the index is valid. "mkfs.ext4" has its dot right after "mkfs" and belongs to the family;
    // "mkfsx" does not.
    if (!starts_with(program, pattern) || program[pattern.size()] != '.') return false;
    // "format.sh" is a script of that name, not a member of the family.
    std::string_view suffix = std::string_view(program).substr(pattern.size() + 1);
    for (std::string_view script : {"sh", "bash", "py", "js", "mjs", "ts", "pl", "rb", "php", "bat", "cmd", "ps1", "lua", "jar"}) {
        if (suffix == script) return false;
    }
    return true;
}

// An expansion right after these letters may complete the pattern's word: unquoted, its value
// splits into words of its own ("sc delete$X" with X=" svc").
bool may_complete(const std::string& pattern_word, const std::vector<std::string>& open_words, bool need_letters) {
    return std::any_of(open_words.begin(), open_words.end(), [&](const std::string& before) {
        if (need_letters && before.empty()) return false;
        // Either may be the longer one: "/etc/sha" can grow into "/etc/shadow", and "svc1" already
        // goes beyond "svc". An empty beginning, from a word that is all expansion, fits anything
        // unless letters are required.
        return starts_with(before, pattern_word) || starts_with(pattern_word, before);
    });
}

// Whether the command is the pattern's program with its letters, but with words an expansion
// could turn into the pattern's other words.
bool shape_may_match(const Shape& pattern, const Shape& command) {
    if (pattern.program.empty() || !program_matches(pattern.program, command.program) || command.open_words.empty()) return false;
    // Both sets are sorted, as std::includes requires. Letters must really be present; an
    // expansion is not credited with them.
    if (!std::includes(command.letters.begin(), command.letters.end(), pattern.letters.begin(), pattern.letters.end())) {
        return false;
    }
    // One pattern word within reach of an expansion is enough. A pattern without other words gives
    // false here, having been settled by shape_matches.
    return std::any_of(pattern.others.begin(), pattern.others.end(),
                       [&](const std::string& p) { return may_complete(p, command.open_words, false); });
}

bool shape_matches(const Shape& pattern, const Shape& command) {
    if (pattern.program.empty()) return false;
    bool named = program_matches(pattern.program, command.program);
    bool alias = std::any_of(command.aliases.begin(), command.aliases.end(), [&](const std::string& a) { return a == pattern.program; });
    // A wrapper or systemctl verb answers to a bare pattern: "sudo" matches any command run by
    // sudo. A pattern with letters or words of its own needs the program itself.
    if (!named && !(alias && pattern.letters.empty() && pattern.others.empty())) return false;
    if (!named) return true;
    if (!std::includes(command.letters.begin(), command.letters.end(), pattern.letters.begin(), pattern.letters.end())) {
        return false;
    }
    // The words xargs will add cannot be seen, so the pattern's words are taken as present: "xargs
    // rm -rf" matches "rm -rf /".
    if (command.more_args) return true;
    return std::all_of(pattern.others.begin(), pattern.others.end(), [&](const std::string& p) {
        return std::any_of(command.others.begin(), command.others.end(), [&](const std::string& w) { return word_matches(p, w); });
    });
}

// A pattern that starts with an option or a path ("--no-preserve-root", "/etc/shadow") names a
// word wherever it stands: its words in a row anywhere in the command.
bool words_in_a_row(const std::vector<std::string>& pattern, const Shape& command) {
    const std::vector<std::string>& words = command.all;
    if (pattern.empty() || pattern.size() > words.size()) return false;
    // Slides the pattern along the command one word at a time. Wrappers and assignments are among
    // these words, so the position of a match does not matter.
    for (std::size_t start = 0; start + pattern.size() <= words.size(); ++start) {
        bool all = true;
        for (std::size_t k = 0; k < pattern.size() && all; ++k) all = word_matches(pattern[k], words[start + k]);
        if (all) return true;
    }
    return false;
}

std::string collapse_blanks(std::string_view text) {
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (blank) {
            // Writes one blank for a run of them and none at the start, where the output is still
            // empty: "  RM   -rf " becomes "rm -rf". Commands and patterns both pass through here,
            // which makes them comparable as text.
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// How one pattern is compared: as a command by its shape, as words wherever they stand, or (for a
// pattern that is no single simple command, such as a fork bomb or a pipeline) as text.
struct PatternForm {
    // At most one of shape and words is filled; when neither is, the text decides. The text is
    // filled in each case.
    std::optional<Shape> shape;
    std::vector<std::string> words;
    std::string text;
};

PatternForm pattern_form(const std::string& pattern) {
    PatternForm form;
    form.text = collapse_blanks(pattern);
    SplitCommand split = split_command(pattern, ShellDialect::posix);
    // Several commands, unbalanced quoting or a redirection cannot be expressed as one program
    // with its words, so just the text is compared.
    if (split.commands.size() != 1 || !split.problems.empty() || !split.commands[0].redirects.empty()) return form;
    const auto& words = split.commands[0].words;
    // A pattern with an expansion has no fixed words to compare.
    if (words.empty() || std::any_of(words.begin(), words.end(), [](const ShellWord& w) { return w.expands; })) return form;
    const std::string& first = words.front().text;
    bool word_like = is_option(first) || first.find('=') != std::string::npos || first.find('/') != std::string::npos ||
                     first.find('\\') != std::string::npos || starts_with(first, "~") || starts_with(first, ".");
    if (word_like) {
        // In lower case because the command's list of words is kept that way too.
        for (const auto& w : words) form.words.push_back(ascii_lower(w.text));
        return form;
    }
    // A lone wrapper ("sudo") is that program; a longer pattern is the command the wrappers run.
    if (words.size() == 1) {
        form.shape = shape_of(Segment{program_name(first), {}, {}, ascii_lower(first), false, {}});
        return form;
    }
    // The pattern's own findings go into a judgement that is thrown away; its problems and the
    // segments are what is used.
    CommandJudgement scratch;
    CommandContext none;
    Collector collector(scratch, none);
    collector.line(pattern, kMaxNesting);  // no recursion into the pattern's own arguments
    // A pattern that raises a problem itself, such as "sh -c x", whose script would lie beyond the
    // nesting limit, falls back to the comparison as text.
    if (collector.segments.empty() || !scratch.problems.empty()) return form;
    // Both readings add segments; the first comes from the POSIX one.
    form.shape = shape_of(collector.segments.front());
    return form;
}

}  // namespace

// Collects everything about the command first and compares it with the patterns afterwards, so
// files, hosts and problems are complete even when a pattern matches and ends the search. The
// patterns are tried in the order given, and the first that matches is the one reported.
CommandJudgement judge_command(std::string_view command, const std::vector<std::string>& patterns, const CommandContext& context) {
    CommandJudgement out;
    Collector collector(out, context);
    collector.line(command, 0);
    std::vector<Shape> shapes;
    shapes.reserve(collector.segments.size());
    // One shape for each segment at the same index, which the loop below relies on to name the
    // segment that matched.
    for (const auto& s : collector.segments) shapes.push_back(shape_of(s));
    std::string whole = collapse_blanks(command);
    bool completable = false;
    for (const auto& pattern : patterns) {
        PatternForm form = pattern_form(pattern);
        // A blank pattern would be found in every text and block every command.
        if (form.text.empty()) continue;
        if (!form.shape && form.words.empty()) {
            // Text patterns are looked for in the whole line, across pipes and separators, not in
            // single segments.
            if (whole.find(form.text) != std::string::npos) {
                out.blocked_pattern = pattern;
                out.blocked_segment = whole;
                return out;
            }
            continue;
        }
        for (std::size_t k = 0; k < collector.segments.size(); ++k) {
            bool hit = form.shape ? shape_matches(*form.shape, shapes[k]) : words_in_a_row(form.words, shapes[k]);
            if (hit) {
                out.blocked_pattern = pattern;
                out.blocked_segment = collector.segments[k].text;
                return out;
            }
            bool open = form.shape ? shape_may_match(*form.shape, shapes[k])
                                   : std::any_of(form.words.begin(), form.words.end(), [&](const std::string& w) {
                                         // Letters are required here because such a pattern may
                                         // stand anywhere; without that, each command with a bare
                                         // "$X" would be held for every pattern of this kind.
                                         return may_complete(w, shapes[k].open_words, true);
                                     });
            // Merely noted, because a later pattern may still match outright, and that is the
            // firmer answer.
            if (open) completable = true;
        }
    }
    // Added once, however many patterns are within reach, and not at all when one has matched.
    if (completable) out.problems.push_back("an expansion may complete a blocked pattern");
    return out;
}

}  // namespace tovu
