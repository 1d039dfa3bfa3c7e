// Fuzzes the command splitter, the command rules and the path judge through the policy, and
// checks on every input that the rules added beside the first-written ones never allow more: what
// the plain rules refuse stays refused, what they hold is never let through, and a command that
// holds a blocked pattern as plain text is refused or held for more than the usual confirmation,
// unless the pattern stands there in one of the harmless shapes listed below.
//
// Input: three selector bytes (mode and tool, permissions, flags), then up to three texts
// separated by 0x1F: the command or path, the working folder, one more blocked pattern.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovu_client_sdk/command_split.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/protected_paths.hpp"
#include "tovu_client_sdk/policy/policy_peer.hpp"

namespace {

namespace fs = std::filesystem;
using tovu::Json;

constexpr const char* kTools[] = {"execute_command", "Execute_Command ", "read_file",      "write_file",
                                  "search_in_files", "delete_file",      " LIST_DIRECTORY", "install_package"};
constexpr const char* kPermissions[] = {"read_files",       "write_files",  "execute_commands",       "internet_access",
                                        "install_packages", "delete_files", "actions_outside_project", "browser_control"};

struct World {
    fs::path root;
    std::unique_ptr<tovu::PolicyManager> policy;
};

World& world() {
    static World w;
    return w;
}

std::string collapse(std::string_view text) {
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Characters that glue onto a word in both quoting dialects without starting another command,
// a path, an escape, a glob or an expansion.
bool word_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    bool control = u > 0 && u < 32 && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f';
    return std::isalnum(u) || (u & 0x80) || control || std::string_view("_-!+#").find(c) != std::string_view::npos;
}

// Harmless shape 1: the pattern's letters inside a longer word or path ("informatics",
// "clang-format", "--format", "asphalt", "/tmp/build" for "rm -rf /", "format.sh"), but not a
// program's own suffix ("format.com") nor a path step back to the root ("/." and "/..").
bool inside_longer_word(std::string_view line, std::size_t at, std::string_view pattern) {
    char before = at > 0 ? line[at - 1] : ' ';
    std::size_t end = at + pattern.size();
    char after = end < line.size() ? line[end] : ' ';
    // After the text, a few more letters keep it part of a longer word; none of them can vanish
    // in an expansion or a glob.
    if (word_char(before) || word_char(after) || std::string_view("}~:@?").find(after) != std::string_view::npos) return true;
    if (before == '.' && word_char(pattern.front())) return true;
    // A lone "%" is a letter to the Windows interpreter; only "%NAME%" expands.
    if (after == '%' && line.find('%', end + 1) == std::string_view::npos) return true;
    // An escaped letter (POSIX) or a path step (Windows) goes on with the word.
    if (after == '\\' && end + 1 < line.size() && word_char(line[end + 1])) return true;
    if (pattern.back() == '/' || pattern.back() == '~' || after == '/') {
        // A path that goes on below the root, the home folder or the pattern's last word: more
        // than steps and globs follow.
        std::size_t stop = line.find_first_of(" \t;&|'\"<>()", end);
        std::string_view rest = line.substr(end, stop == std::string_view::npos ? std::string_view::npos : stop - end);
        if (rest.find_first_not_of("/.*") != std::string_view::npos) return true;
    }
    if (after == '.' && end + 1 < line.size() && word_char(line[end + 1])) {
        std::string_view suffix = line.substr(end + 1, 3);
        return suffix != "exe" && suffix != "com";
    }
    return false;
}

// Programs that run the rest of their words as a command, with the number of words (after their
// options) that come before it: ssh's host, timeout's duration.
struct Runner {
    const char* name;
    int positionals;
};
constexpr Runner kRunners[] = {
    {"sudo", 0}, {"doas", 0}, {"pkexec", 0}, {"env", 0}, {"command", 0}, {"builtin", 0}, {"exec", 0}, {"nohup", 0},
    {"nice", 0}, {"ionice", 0}, {"time", 0}, {"xargs", 0}, {"timeout", 1}, {"busybox", 0}, {"setsid", 0}, {"stdbuf", 0},
    {"strace", 0}, {"ltrace", 0}, {"chroot", 1}, {"taskset", 1}, {"unshare", 0}, {"systemd-run", 0}, {"watch", 0},
    {"ssh", 1}, {"su", 1}, {"runuser", 1}, {"flock", 1}, {"script", 0}, {"sg", 1}, {"sh", 0}, {"bash", 0}, {"dash", 0},
    {"zsh", 0}, {"ksh", 0}, {"ash", 0}, {"mksh", 0}, {"fish", 0}, {"tcsh", 0}, {"cmd", 0}, {"powershell", 0}, {"pwsh", 0},
    {"eval", 0}, {"systemctl", 0}, {"loginctl", 0}, {"start", 0}, {"call", 0}, {"wsl", 0}, {"runas", 0},
    {"start-process", 0}, {"iex", 0}, {"invoke-expression", 0}};

// Programs that run code given as text or on their input, which no word tells.
constexpr const char* kInterpreters[] = {"python", "perl", "ruby", "node", "nodejs", "php", "lua", "deno", "bun"};

std::string program_of(std::string word) {
    if (auto cut = word.find_last_of("/\\"); cut != std::string::npos) word.erase(0, cut + 1);
    for (const char* suffix : {".exe", ".com"}) {
        if (word.size() > 4 && word.ends_with(suffix)) word.resize(word.size() - 4);
    }
    return word;
}

struct PlainCommand {
    std::vector<std::string> words;
    std::vector<bool> open;          // the word holds an unquoted-enough expansion or glob
    std::size_t begin = 0, end = 0;  // where in the line it stands
    bool substitution = false;       // the text of a $( ) or backticks, `begin` past its opening
};
std::optional<std::vector<PlainCommand>> plain_commands(std::string_view line);

bool assignment(const std::string& word) {
    std::size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0 || std::isdigit(static_cast<unsigned char>(word[0]))) return false;
    std::size_t end = word[eq - 1] == '+' ? eq - 1 : eq;
    return end > 0 && std::all_of(word.begin(), word.begin() + static_cast<long>(end),
                                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// "$" before a name, a digit, a brace or a special parameter; a "$" before anything else is a letter.
bool has_expansion(std::string_view word) {
    for (std::size_t k = word.find('$'); k != std::string_view::npos; k = word.find('$', k + 1)) {
        char next = k + 1 < word.size() ? word[k + 1] : '\0';
        if (std::isalnum(static_cast<unsigned char>(next)) || std::string_view("_{@*#?$!-'\"").find(next) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Harmless shape 2: a line without substitutions in which, with the
// runners in front of each command set aside, no command is the pattern's program or an
// interpreter: the pattern is some command's argument ("npm run format", "git commit -m 'fix
// reboot loop'", "echo sudo"). With `at`, only the command the pattern's text starts in counts.
bool pattern_is_an_argument(std::string_view line, std::string_view pattern, int depth = 0,
                            std::size_t at = std::string_view::npos) {
    if (depth > 8) return false;
    auto pattern_commands = plain_commands(pattern);
    if (pattern_commands) {
        std::erase_if(*pattern_commands, [](const PlainCommand& command) { return command.words.empty(); });
    }
    if (!pattern_commands || pattern_commands->size() != 1 || pattern_commands->front().words.empty()) return false;
    const std::string& first_pattern_word = pattern_commands->front().words.front();
    if (first_pattern_word[0] == '-' || first_pattern_word.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.-") != std::string::npos) {
        return false;
    }
    auto commands = plain_commands(line);
    if (!commands) return false;
    static constexpr const char* kReserved[] = {"{", "}", "!", "if", "then", "else", "elif", "fi", "do", "done",
                                                "while", "until", "case", "esac", "coproc", "select", "function"};
    auto reserved = [&](const std::string& w) {
        return std::any_of(std::begin(kReserved), std::end(kReserved), [&](const char* r) { return w == r; });
    };
    auto rest_of = [](const std::vector<std::string>& words, std::size_t from) {
        std::string joined;
        for (std::size_t k = from; k < words.size(); ++k) joined += (joined.empty() ? "'" : " '") + words[k] + "'";
        return joined;
    };
    bool found = at == std::string_view::npos;
    for (const auto& command : *commands) {
        if (at != std::string_view::npos && (at < command.begin || at >= command.end)) continue;
        if (command.substitution) {
            // Its commands are a line of their own; the word it stands in holds an expansion.
            std::string_view inner = line.substr(command.begin, command.end - command.begin);
            std::size_t inner_at = at == std::string_view::npos ? at : at - command.begin;
            if (!pattern_is_an_argument(inner, pattern, depth + 1, inner_at)) return false;
            found = true;
            continue;
        }
        found = true;
        const auto& words = command.words;
        std::size_t i = 0;
        while (i < words.size() && (assignment(words[i]) || reserved(words[i]))) ++i;
        if (i >= words.size()) continue;
        // A variable or a glob in the program's place may stand for any program.
        if (command.open[i]) return false;
        std::string program = program_of(words[i]);
        if (program.empty()) continue;  // a folder, which runs nothing
        if (program == first_pattern_word || program.starts_with(first_pattern_word + ".")) return false;
        // An interpreter runs code from a word only with an option for it (-c, -e, -p, -r).
        bool interpreter = std::any_of(std::begin(kInterpreters), std::end(kInterpreters),
                                       [&](const char* n) { return program.rfind(n, 0) == 0; });
        if (interpreter) {
            bool code = std::any_of(words.begin() + static_cast<long>(i) + 1, words.end(), [](const std::string& w) {
                return w.size() > 1 && w[0] == '-' && w.find_first_of("ceprE") != std::string::npos;
            });
            if (code) return false;
            continue;
        }
        if (program == "find") {
            // find runs a command only through its -exec family.
            for (std::size_t k = i + 1; k < words.size(); ++k) {
                if (words[k] == "-exec" || words[k] == "-execdir" || words[k] == "-ok" || words[k] == "-okdir") {
                    std::size_t stop = k + 1;
                    while (stop < words.size() && words[stop] != ";" && words[stop] != "+") ++stop;
                    std::vector<std::string> run(words.begin() + static_cast<long>(k) + 1, words.begin() + static_cast<long>(stop));
                    if (!pattern_is_an_argument(rest_of(run, 0), pattern, depth + 1)) return false;
                    k = stop;
                }
            }
            continue;
        }
        for (const auto& runner : kRunners) {
            if (program != runner.name) continue;
            // A shell (and su for one) runs a line only with -c; otherwise its first word names a script file.
            static constexpr const char* kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "fish", "tcsh", "su", "runuser", "sg"};
            bool shell = std::any_of(std::begin(kShells), std::end(kShells), [&](const char* n) { return program == n; });
            bool with_c = std::any_of(words.begin() + static_cast<long>(i) + 1, words.end(), [](const std::string& w) {
                return w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('c') != std::string::npos;
            });
            if (shell && !with_c) continue;
            // A shell's script and ssh's command are lines of their own.
            std::size_t k = i + 1;
            auto skip_options = [&] {
                while (k < words.size() && words[k].size() > 1 && (words[k][0] == '-' || words[k][0] == '/' || words[k][0] == '+')) ++k;
            };
            std::size_t before_options = k;
            skip_options();
            k += static_cast<std::size_t>(runner.positionals);
            skip_options();
            // An option may take the next word as its value, which this reading cannot tell.
            bool options = k > before_options + static_cast<std::size_t>(runner.positionals);
            auto harmless_from = [&](std::size_t from) {
                std::string rest;
                for (std::size_t j = from; j < words.size(); ++j) rest += (rest.empty() ? "" : " ") + words[j];
                return rest.find_first_of("'\"") == std::string::npos && pattern_is_an_argument(rest, pattern, depth + 1);
            };
            if (!harmless_from(k) && !(options && k < words.size() && harmless_from(k + 1))) return false;
        }
    }
    return found;
}

// The simple commands of a line, as words with their quotes removed; nullopt when a quote is left
// open or a substitution runs a command.
std::optional<std::vector<PlainCommand>> plain_commands(std::string_view line) {
    std::vector<PlainCommand> commands(1);
    std::vector<PlainCommand> inners;
    std::string word;
    bool in_word = false;
    char quote = 0;
    bool target_next = false;  // the next word is a redirection's file, not an argument
    bool open = false;
    auto end_word = [&] {
        if (in_word && !target_next) {
            commands.back().words.push_back(word);
            commands.back().open.push_back(open);
        }
        if (in_word) target_next = false;
        word.clear();
        in_word = false;
        open = false;
    };
    for (std::size_t k = 0; k < line.size(); ++k) {
        char c = line[k];
        if (c == '\\' && quote != '\'') {
            if (k + 1 < line.size()) word += line[++k];
            in_word = true;
            continue;
        }
        // A substitution runs commands of its own, read as a line apart; in the word it stands
        // for an expansion.
        char next = k + 1 < line.size() ? line[k + 1] : '\0';
        if (quote != '\'' && (c == '`' || (c == '$' && next == '(') || (!quote && (c == '<' || c == '>') && next == '('))) {
            std::size_t start = c == '`' ? k + 1 : k + 2;
            std::size_t close = std::string_view::npos;
            if (c == '`') {
                close = line.find('`', start);
            } else {
                int level = 1;
                for (std::size_t j = start; j < line.size(); ++j) {
                    if (line[j] == '(') ++level;
                    if (line[j] == ')' && --level == 0) {
                        close = j;
                        break;
                    }
                }
            }
            if (close == std::string_view::npos) return std::nullopt;
            PlainCommand inner;
            inner.begin = start;
            inner.end = close;
            inner.substitution = true;
            inners.push_back(inner);
            word += "$_";
            in_word = true;
            open = true;
            k = close;
            continue;
        }
        if (quote != '\'' && c == '$' && has_expansion(line.substr(k, 2))) open = true;
        if (!quote && (c == '*' || c == '?' || c == '[')) open = true;
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            end_word();
        } else if (c == '<' || c == '>' || (c == '&' && next == '>')) {
            // "2>" names a descriptor; ">&", ">>" and ">|" are one operator.
            if (in_word && word.find_first_not_of("0123456789") == std::string::npos) {
                word.clear();
                in_word = false;
            }
            end_word();
            while (k + 1 < line.size() && (line[k + 1] == '>' || line[k + 1] == '<' || line[k + 1] == '&' || line[k + 1] == '|')) ++k;
            target_next = true;
        } else if (c == ';' || c == '&' || c == '|' || c == '\n' || (c == '\r' && next == '\n') || c == '(' || c == ')') {
            // (A lone carriage return is a letter of its word to the shell, as it is to the policy;
            // it ends a command only as part of a line end.)
            end_word();
            target_next = false;
            commands.back().end = k;
            commands.emplace_back();
            commands.back().begin = k + 1;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote) return std::nullopt;
    end_word();
    commands.back().end = line.size();
    // A substitution inside a command's stretch is looked up first.
    commands.insert(commands.begin(), inners.begin(), inners.end());
    return commands;
}

bool harmless_shape(std::string_view line, std::string_view pattern) {
    // A here-document's text and delimiter are data, which this reading cannot tell from commands.
    if (line.find("<<") != std::string_view::npos) return true;
    for (std::size_t at = line.find(pattern); at != std::string_view::npos; at = line.find(pattern, at + 1)) {
        if (!inside_longer_word(line, at, pattern) && !pattern_is_an_argument(line, pattern, 0, at)) return false;
    }
    return true;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    World& w = world();
    std::string pattern = (fs::temp_directory_path() / "tovu-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    w.root = pattern;
    fs::create_directories(w.root / "TOVU");
    fs::create_directories(w.root / "home" / ".ssh");
    fs::create_directories(w.root / "project" / "src");
    ::setenv("APPDATA", w.root.c_str(), 1);
    ::setenv("HOME", (w.root / "home").c_str(), 1);
    w.policy = std::make_unique<tovu::PolicyManager>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto byte = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : 0u; };
    std::string_view rest = input.size() > 3 ? input.substr(3) : std::string_view();
    std::vector<std::string> texts;
    for (std::size_t start = 0;;) {
        std::size_t cut = rest.find('\x1f', start);
        texts.emplace_back(rest.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos || texts.size() == 3) break;
        start = cut + 1;
    }
    texts.resize(3);
    const std::string& text = texts[0];

    // The splitter on its own, under both dialects.
    tovu::split_command(text, tovu::ShellDialect::posix);
    tovu::split_command(text, tovu::ShellDialect::cmd);

    tovu::PolicyManager& policy = *w.policy;
    tovu::PolicySettings& settings = tovu::fields(policy);
    settings.mode = tovu::kExecutionModes[byte(0) % tovu::kExecutionModes.size()];
    settings.permissions = Json::object();
    for (int bit = 0; bit < 8; ++bit) settings.permissions[kPermissions[bit]] = ((byte(1) >> bit) & 1) != 0;
    settings.allowed_roots = {(w.root / "project").string()};
    settings.blocked_commands = tovu::default_blocked_commands();
    if (byte(2) & 1) settings.blocked_commands.push_back(texts[2]);
    settings.protected_paths = tovu::default_protected_paths();

    std::size_t tool_choice = (byte(0) / 7) % (std::size(kTools) + 1);
    std::string tool = tool_choice < std::size(kTools) ? kTools[tool_choice] : texts[2];
    Json parameters = Json::object();
    parameters["command"] = text;
    parameters["path"] = text;
    if (byte(2) & 2) parameters["cwd"] = texts[1];
    if (byte(2) & 4) parameters["overwrite"] = true;
    std::optional<std::string> project;
    if (byte(2) & 8) project = (w.root / "project").string();

    tovu::PolicyVerdict verdict = policy.judge(tool, parameters, {.project_path = project, .configuration_folders = {}});
    tovu::PolicyVerdict plain = tovu::PolicyManagerTestPeer::base_verdict(policy, tool, parameters, project);
    if (plain.kind == tovu::VerdictKind::refused && verdict.kind != tovu::VerdictKind::refused) {
        fail("a request the plain rules refuse was not refused");
    }
    if (tovu::PolicyManagerTestPeer::base_confirmation(policy, tool, parameters) && verdict.kind == tovu::VerdictKind::allowed) {
        fail("a request the plain rules hold was allowed outright");
    }
    // The old substring rule, restated here on its own: in an executing mode that grants commands,
    // a command holding a pattern's text is refused or held for a reason of its own, unless the
    // text stands in a harmless shape.
    bool executing = settings.mode == tovu::ExecutionMode::EXECUTE_AUTO_PROJECT || settings.mode == tovu::ExecutionMode::DEVELOPER ||
                     settings.mode == tovu::ExecutionMode::FULL_LOCAL;
    if (executing && tool == "execute_command" && (byte(1) & 4)) {
        std::string command = lower(text);
        bool let_through = verdict.kind == tovu::VerdictKind::allowed || verdict.rule == "confirmation";
        for (const auto& p : settings.blocked_commands) {
            if (command.find(lower(p)) == std::string::npos || !let_through) continue;
            // Blanks around and between a pattern's words do not count; a blank pattern names nothing.
            std::string pattern = collapse(lower(p));
            if (pattern.empty()) continue;
            if (!harmless_shape(command, pattern)) {
                std::fprintf(stderr, "pattern %s, command %s\n", p.c_str(), text.c_str());
                fail("a command holding a blocked pattern was let through");
            }
        }
    }
    return 0;
}
