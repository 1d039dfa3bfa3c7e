/*
 * Turns one shell line into a flat list of simple commands, each with its words and redirections,
 * plus a list of reasons why the line is hard to judge. A cursor moves through the text under
 * POSIX or Windows cmd rules and collects characters into a word. A finished word joins the
 * current command or becomes the target of a waiting redirection, and a separator moves the
 * command to the result. Substitutions in POSIX text are split by a further instance one level
 * deeper that writes to the same result, so an inner command is listed before the command that
 * contains it.
 */
#include "tovu_client_sdk/command_split.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace tovu {
namespace {

// Deeper nesting than this is not something a person writes; it is refused to be judged rather
// than risking the stack on hostile input.
constexpr int kMaxDepth = 16;

// The cast matters because the character functions are undefined for negative values, which a
// plain char can hold for bytes above 127.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Empty text is not a number, so an empty redirect target does not pass for a file descriptor.
bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// One instance serves one text at one nesting level. Word and command state belong to the
// instance, while the result is shared by reference with the nested ones.
class Splitter {
public:
    // The text is only viewed and the result only referenced, so both must outlive run().
    Splitter(std::string_view text, ShellDialect dialect, SplitCommand& out, int depth)
        : s_(text), dialect_(dialect), out_(out), depth_(depth) {}

    void run() {
        if (dialect_ == ShellDialect::posix) {
            posix();
        } else {
            cmd();
        }
        // The last command usually has no separator after it, so it is closed here.
        end_command();
    }

private:
    // Reading past the end gives a NUL, so lookahead such as at(i_ + 2) needs no bounds check of
    // its own.
    char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
    bool more() const { return i_ < s_.size(); }

    // Nested instances report into the same list, so a text already present is not added twice.
    void problem(const std::string& text) {
        if (std::find(out_.problems.begin(), out_.problems.end(), text) == out_.problems.end()) {
            out_.problems.push_back(text);
        }
    }

    void add(char c) {
        word_.text += c;
        in_word_ = true;
    }
    // The expansion stays in the word as written and the word is flagged. "$HOME/x" therefore
    // remains one word with that text and expands set.
    void add_expansion(std::string_view written) {
        word_.text.append(written);
        word_.expands = true;
        in_word_ = true;
    }

    // Whether a word exists is decided by in_word_ and not by its text, so '' or "" still yields
    // an empty word. If a redirection waits for its target, the word goes there and is not listed
    // among the command's words.
    void end_word() {
        if (!in_word_) return;
        if (redirect_kind_) {
            RedirectKind kind = *redirect_kind_;
            // ">&file" sends both streams to a file; only a number or "-" names a descriptor.
            if (kind == RedirectKind::duplicate && !all_digits(word_.text) && word_.text != "-") kind = RedirectKind::write;
            current_.redirects.push_back({word_.text, kind, word_.expands});
            // The delimiter is stored after quote removal, so <<'END' is later compared with lines
            // as END.
            if (heredoc_next_) heredocs_.push_back({word_.text, heredoc_dash_});
            redirect_kind_.reset();
            heredoc_next_ = false;
        } else {
            current_.words.push_back(word_);
        }
        word_ = {};
        in_word_ = false;
    }

    // The word is closed first so that it still belongs to this command. Empty commands, such as
    // the one between the two characters of ";;", are dropped.
    void end_command() {
        end_word();
        // An operator left without a target must not carry over: in "cat > ; ls" the word ls would
        // otherwise become the target of the redirection.
        redirect_kind_.reset();
        heredoc_next_ = false;
        if (!current_.words.empty() || !current_.redirects.empty()) out_.commands.push_back(std::move(current_));
        // A moved-from object has no guaranteed content, so the next command starts from a fresh
        // one.
        current_ = {};
    }

    void nested(std::string_view inner, ShellDialect dialect) {
        // The outer line has depth 0, so sixteen levels below it are still split. At the next one
        // the text is skipped and a problem recorded instead.
        if (depth_ >= kMaxDepth) {
            problem("nesting too deep to judge");
            return;
        }
        Splitter(inner, dialect, out_, depth_ + 1).run();
    }

    // The digits of "2>" name a file descriptor, not a word.
    void start_redirect(RedirectKind kind) {
        // "echo 2>log" drops the 2, while "echo 2 >log" keeps it, because the blank has already
        // ended that word. In "echo2>log" the text is not all digits and stays a word.
        if (in_word_ && !word_.expands && all_digits(word_.text)) {
            word_ = {};
            in_word_ = false;
        } else {
            end_word();
        }
        // Set only after end_word(), which would otherwise hand the preceding word to this new
        // redirection.
        redirect_kind_ = kind;
    }

    // The lines after a line that opened here-documents are their text, up to each delimiter.
    void skip_heredoc_bodies() {
        // Bodies follow each other in the order their operators were written, so with "<<A <<B"
        // the text up to A is skipped first and then the text up to B.
        for (const auto& [delimiter, strip_tabs] : heredocs_) {
            while (more()) {
                std::size_t end = s_.find('\n', i_);
                if (end == std::string_view::npos) end = s_.size();
                std::string_view body_line = s_.substr(i_, end - i_);
                if (!body_line.empty() && body_line.back() == '\r') body_line.remove_suffix(1);
                if (strip_tabs) {
                    while (!body_line.empty() && body_line.front() == '\t') body_line.remove_prefix(1);
                }
                // The cursor moves on before the comparison, so the delimiter line is skipped as
                // well. Without a delimiter the body runs to the end of the text, and the clamp
                // covers a last line that has no line end.
                i_ = std::min(end + 1, s_.size());
                if (body_line == delimiter) break;
            }
        }
        heredocs_.clear();
    }

    // The index of the ")" that closes a "(" just before `from`; npos when there is none.
    std::size_t closing_paren(std::size_t from) const {
        // The opening parenthesis is already behind `from`, hence the start at 1. Quoted parts are
        // jumped over, so the quoted parenthesis in $(echo ")") does not close the substitution.
        int depth = 1;
        for (std::size_t i = from; i < s_.size(); ++i) {
            char c = s_[i];
            if (c == '\\') {
                ++i;
            } else if (c == '\'') {
                // Backslashes have no meaning inside single quotes, so a plain search for the next
                // quote is enough.
                i = s_.find('\'', i + 1);
                if (i == std::string_view::npos) return i;
            } else if (c == '"' || c == '`') {
                for (++i; i < s_.size() && s_[i] != c; ++i) {
                    if (s_[i] == '\\') ++i;
                }
                if (i >= s_.size()) return std::string_view::npos;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return i;
            }
        }
        return std::string_view::npos;
    }

    // Handles characters outside quotes; the helpers take over quoted text, expansions and
    // redirections and leave the cursor behind what they used. A new case must advance the cursor
    // too, or the loop does not end.
    void posix() {
        while (more()) {
            char c = s_[i_];
            switch (c) {
                case '\r':
                    // A shell reads a carriage return as a letter of the word; before a line end it
                    // is taken as part of that line end.
                    if (at(i_ + 1) != '\n') {
                        add(c);
                        ++i_;
                        break;
                    }
                    [[fallthrough]];
                case ' ':
                case '\t':
                    end_word();
                    ++i_;
                    break;
                case '\n':
                    // The command must be closed before the bodies are skipped, because closing
                    // the last word is what records a delimiter standing at the end of the line.
                    end_command();
                    ++i_;
                    skip_heredoc_bodies();
                    break;
                case ';':
                    end_command();
                    ++i_;
                    break;
                case '&':
                    if (at(i_ + 1) == '>') {  // &> and &>> redirect both streams
                        bool append = at(i_ + 2) == '>';
                        i_ += append ? 3 : 2;
                        start_redirect(append ? RedirectKind::append : RedirectKind::write);
                        break;
                    }
                    end_command();
                    // How two commands are joined is not kept: "a && b" and "a & b" both give the
                    // commands a and b.
                    i_ += at(i_ + 1) == '&' ? 2 : 1;
                    break;
                case '|':
                    end_command();
                    i_ += (at(i_ + 1) == '|' || at(i_ + 1) == '&') ? 2 : 1;
                    break;
                // A word ending in "=" before the parenthesis, as in a=(1 2), is an array
                // assignment and is not reported.
                case '(':
                    // "name()" defines a function, whose body may run under any name later.
                    if (in_word_ && !word_.text.empty() && word_.text.back() != '=') problem("a function definition");
                    end_command();
                    ++i_;
                    break;
                case ')':
                    end_command();
                    ++i_;
                    break;
                case '<':
                case '>':
                    posix_redirect();
                    break;
                case '\\':
                    escape();
                    break;
                case '\'':
                    single_quote();
                    break;
                case '"':
                    double_quote();
                    break;
                case '`':
                    backtick();
                    break;
                case '$':
                    dollar(false);
                    break;
                default:
                    add(c);
                    ++i_;
            }
        }
    }

    // The escape character (\ or ^) takes the next one literally, and a line end out of the line.
    void escape() {
        // A removed line end does not close the word, so "shut", a backslash, a line end and
        // "down" give the single word shutdown.
        if (at(i_ + 1) == '\n') {
            i_ += 2;
        } else if (i_ + 1 < s_.size()) {
            add(s_[i_ + 1]);
            i_ += 2;
        } else {
            ++i_;
        }
    }

    void posix_redirect() {
        char c = s_[i_];
        char next = at(i_ + 1);
        if (next == '(') {  // <( ) and >( ) run a command of their own
            // Only the word ends here, not the command. For "diff <(a) <(b)" the result holds a,
            // then b, then diff.
            end_word();
            substitution(i_ + 2);
            return;
        }
        if (c == '<' && next == '<') {
            // "<<<" passes its word as the input itself and has no body lines to skip, whereas
            // "<<" and "<<-" announce a body after the current line.
            bool here_string = at(i_ + 2) == '<';
            bool strip_tabs = !here_string && at(i_ + 2) == '-';
            i_ += here_string || strip_tabs ? 3 : 2;
            // The two flags below must be set after this call. In "<<A<<B" it closes the word A,
            // which still needs the flags of the first operator, and then clears heredoc_next_.
            start_redirect(RedirectKind::text_input);
            heredoc_next_ = !here_string;
            heredoc_dash_ = strip_tabs;
            return;
        }
        start_redirect(redirect_operator(true));
    }

    // The operator at i_ (<, >, >>, >&, <&, and for POSIX >| and <>), taken; what it does.
    RedirectKind redirect_operator(bool posix) {
        char c = s_[i_++];
        if (c == '>' && at(i_) == '>') {
            ++i_;
            return RedirectKind::append;
        }
        // This kind is provisional, since the target is not read yet; end_word() turns it into a
        // write when the target is neither a number nor "-".
        if (at(i_) == '&') {
            ++i_;
            return RedirectKind::duplicate;
        }
        // "<>" opens a file for both reading and writing and is counted as a write.
        if (posix && (at(i_) == '|' || (c == '<' && at(i_) == '>'))) {
            ++i_;
            return RedirectKind::write;
        }
        return c == '<' ? RedirectKind::read : RedirectKind::write;
    }

    // The body of $( ), <( ) or $(( )) starting at `from`; split as commands of their own.
    void substitution(std::size_t from) {
        std::size_t close = closing_paren(from);
        if (close == std::string_view::npos) {
            problem("unbalanced parentheses");
            // The rest is still split after the problem is recorded, so that commands in an
            // unclosed substitution are found too.
            nested(s_.substr(std::min(from, s_.size())), ShellDialect::posix);
            i_ = s_.size();
            return;
        }
        // For $((1+2)) the body is "(1+2)", whose parentheses are then handled like those of a
        // subshell.
        nested(s_.substr(from, close - from), ShellDialect::posix);
        i_ = close + 1;
    }

    void single_quote() {
        // Set even when nothing stands between the quotes, so that '' counts as an argument.
        in_word_ = true;
        std::size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) {
            problem("unbalanced quotes");
            word_.text.append(s_.substr(i_ + 1));
            i_ = s_.size();
            return;
        }
        // With the quotes at 0 and 3, as in 'ab', the length is 3 - 0 - 1 = 2.
        word_.text.append(s_.substr(i_ + 1, close - i_ - 1));
        i_ = close + 1;
    }

    // Starts on the opening quote. The word stays open after the closing one, so "a"b becomes the
    // single word ab.
    void double_quote() {
        in_word_ = true;
        ++i_;
        while (more()) {
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                return;
            }
            if (c == '\\') {
                char next = at(i_ + 1);
                if (next == '\n') {
                    i_ += 2;
                } else if (next == '$' || next == '`' || next == '"' || next == '\\') {
                    add(next);
                    i_ += 2;
                } else {
                    // Before other characters the backslash is kept, so "a\d" stays a\d; the next
                    // character is read on the following turn.
                    add(c);
                    ++i_;
                }
            } else if (c == '$') {
                // Inside double quotes $' is no quote of its own, which the argument passes on.
                dollar(true);
            } else if (c == '`') {
                backtick();
            } else {
                add(c);
                ++i_;
            }
        }
        problem("unbalanced quotes");
    }

    // One level of escaping is removed before the inner text is split. An escaped backtick thus
    // becomes a plain one, and the nested instance finds the inner substitution.
    void backtick() {
        std::string inner;
        std::size_t i = i_ + 1;
        for (; i < s_.size() && s_[i] != '`'; ++i) {
            if (s_[i] == '\\' && (at(i + 1) == '`' || at(i + 1) == '\\' || at(i + 1) == '$')) ++i;
            inner += s_[i];
        }
        if (i >= s_.size()) problem("unbalanced quotes");
        nested(inner, ShellDialect::posix);
        // The output of the command is unknown here, so a placeholder marked as an expansion takes
        // its place in the word.
        add_expansion("``");
        i_ = std::min(i + 1, s_.size());
    }

    void dollar(bool in_double_quotes) {
        char next = at(i_ + 1);
        if (next == '(') {
            add_expansion("$()");
            substitution(i_ + 2);
        } else if (next == '{') {
            std::size_t close = s_.find('}', i_ + 2);
            if (close == std::string_view::npos) {
                problem("unbalanced braces");
                // Treating the end of the text as the brace keeps the rest as part of the
                // expansion, and the body is still searched for commands.
                close = s_.size();
            }
            std::string_view body = s_.substr(i_ + 2, close - i_ - 2);
            // ${x:-$(cmd)} runs cmd; the body is judged like a command line of its own.
            if (body.find("$(") != std::string_view::npos || body.find('`') != std::string_view::npos) {
                nested(body, ShellDialect::posix);
            }
            add_expansion("${" + std::string(body) + "}");
            i_ = std::min(close + 1, s_.size());
        } else if (next == '\'' && !in_double_quotes) {
            ansi_c_quote();
        } else if (next == '"' && !in_double_quotes) {
            // $"..." is a translated string in bash and is read as an ordinary double-quoted one.
            // The step puts the cursor on the quote, where double_quote() expects it.
            ++i_;
            double_quote();
        } else if (is_name_start(next)) {
            std::size_t end = i_ + 1;
            while (end < s_.size() && is_name_char(s_[end])) ++end;
            add_expansion(s_.substr(i_, end - i_));
            i_ = end;
        } else if (next != '\0' && std::string_view("0123456789@*#?$!-").find(next) != std::string_view::npos) {
            // These parameters take one character only, so $12 is $1 followed by a literal 2.
            add_expansion(s_.substr(i_, 2));
            i_ += 2;
        } else {
            // A dollar sign that starts no expansion, as in "a$ b", is an ordinary character.
            add('$');
            ++i_;
        }
    }

    // $'...' spells characters through escapes ($'\x73hutdown'), so they are decoded here.
    void ansi_c_quote() {
        in_word_ = true;
        i_ += 2;
        while (more() && s_[i_] != '\'') {
            char c = s_[i_];
            if (c != '\\' || i_ + 1 >= s_.size()) {
                add(c);
                ++i_;
                continue;
            }
            char e = s_[i_ + 1];
            i_ += 2;
            // Reads up to max_digits digits from the cursor and leaves it on the first character
            // not used. For \x73 the value is 7 * 16 + 3 = 115, the letter s.
            auto number = [&](int base, std::size_t max_digits) {
                int value = 0;
                std::size_t digits = 0;
                while (digits < max_digits && more()) {
                    char d = s_[i_];
                    int v = std::isdigit(static_cast<unsigned char>(d)) ? d - '0'
                            : (base == 16 && std::isxdigit(static_cast<unsigned char>(d)))
                                ? std::tolower(static_cast<unsigned char>(d)) - 'a' + 10
                                : 99;
                    // The 99 given to a character that is no digit exceeds both bases and stops
                    // the loop. An 8 stops an octal number too, so \18 is the byte 1 followed by a
                    // literal 8.
                    if (v >= base) break;
                    value = value * base + v;
                    ++digits;
                    ++i_;
                }
                return static_cast<char>(value);
            };
            switch (e) {
                case 'n': add('\n'); break;
                case 't': add('\t'); break;
                case 'r': add('\r'); break;
                case 'a': add('\a'); break;
                case 'b': add('\b'); break;
                case 'e':
                case 'E': add('\x1b'); break;
                case 'f': add('\f'); break;
                case 'v': add('\v'); break;
                case 'x': add(number(16, 2)); break;
                case 'u':
                case 'U':
                case 'c':
                    // These escapes are not decoded; the characters after them are then read as
                    // ordinary text.
                    problem("an escape that cannot be judged");
                    break;
                default:
                    if (e >= '0' && e <= '7') {
                        // The first octal digit has already been taken as e, so the cursor goes
                        // back to it. \163 gives 1 * 64 + 6 * 8 + 3 = 115, again an s.
                        --i_;
                        add(number(8, 3));
                    } else {
                        // Quotes, backslashes and unlisted letters stand for themselves.
                        add(e);
                    }
            }
        }
        if (!more()) problem("unbalanced quotes");
        i_ = std::min(i_ + 1, s_.size());
    }

    // Percent and exclamation marks are tested before the quote state because both expand inside
    // double quotes as well. Single quotes and backslashes are ordinary characters here, and no
    // nested instance is started.
    void cmd() {
        bool quoted = false;
        while (more()) {
            char c = s_[i_];
            if (c == '%') {
                percent();
                continue;
            }
            if (c == '!') {
                delayed();
                continue;
            }
            if (c == '\r' || c == '\n') {
                // A quote does not reach past its line, so an unclosed one cannot hide the
                // commands on the next line.
                quoted = false;
                end_command();
                ++i_;
                continue;
            }
            if (quoted) {
                if (c == '"') {
                    quoted = false;
                } else {
                    // Separators, redirections and the caret lose their meaning inside quotes and
                    // become part of the word.
                    add(c);
                }
                ++i_;
                continue;
            }
            switch (c) {
                case ' ':
                case '\t':
                case ',':
                case ';':
                case '=':  // "shutdown=/s" runs shutdown
                case '\v':
                case '\f':
                    end_word();
                    ++i_;
                    break;
                case '&':
                case '|':
                    end_command();
                    // Only a doubled character counts as one operator, so "&&" and "||" take two
                    // characters.
                    i_ += at(i_ + 1) == c ? 2 : 1;
                    break;
                case '(':
                case ')':
                    end_command();
                    ++i_;
                    break;
                case '<':
                case '>':
                    start_redirect(redirect_operator(false));
                    break;
                case '^':
                    escape();
                    break;
                case '"':
                    quoted = true;
                    // The quotes themselves are dropped, and this keeps "" as an empty word.
                    in_word_ = true;
                    ++i_;
                    break;
                default:
                    add(c);
                    ++i_;
            }
        }
    }

    // %NAME%, %NAME:~0,4% and batch parameters (%1, %~dp0) expand; %% is a literal percent sign.
    void percent() {
        char next = at(i_ + 1);
        if (next == '%') {
            add('%');
            i_ += 2;
            return;
        }
        if (std::isdigit(static_cast<unsigned char>(next)) || next == '~' || next == '*') {
            // For %~dp0 only "%~" is taken here. The letters dp0 follow as plain characters of the
            // same word, which is already flagged as an expansion.
            add_expansion(s_.substr(i_, 2));
            i_ += 2;
            return;
        }
        std::size_t close = s_.find_first_of("%\n", i_ + 1);
        // Without a closing percent sign on the same line, as in "echo 50% done", the sign is
        // literal.
        if (close == std::string_view::npos || s_[close] != '%' || close == i_ + 1) {
            add('%');
            ++i_;
            return;
        }
        // Both percent signs are included: for %TEMP% at index 0 the closing one is at 5, which
        // gives 6 characters.
        add_expansion(s_.substr(i_, close + 1 - i_));
        i_ = close + 1;
    }

    // !NAME! expands when delayed expansion is on, which the policy cannot know.
    void delayed() {
        std::size_t end = i_ + 1;
        while (end < s_.size() && (is_name_char(s_[end]) || s_[end] == ':' || s_[end] == '~')) ++end;
        // At least one character must stand between the marks, so "!!" gives two literal
        // exclamation marks.
        if (end < s_.size() && s_[end] == '!' && end > i_ + 1) {
            add_expansion(s_.substr(i_, end + 1 - i_));
            i_ = end + 1;
        } else {
            add('!');
            ++i_;
        }
    }

    std::string_view s_;
    ShellDialect dialect_;
    SplitCommand& out_;
    int depth_;
    // Index of the next unread character; helpers that run to the end set it to the size of the
    // text at most.
    std::size_t i_ = 0;
    SimpleCommand current_;
    ShellWord word_;
    bool in_word_ = false;
    // Holds a value from a redirection operator until its target word ends or the command is
    // closed.
    std::optional<RedirectKind> redirect_kind_;
    bool heredoc_next_ = false;  // the pending redirection opens a here-document
    bool heredoc_dash_ = false;  // <<- : its lines may be indented by tabs
    std::vector<std::pair<std::string, bool>> heredocs_;  // delimiters opened on the current line
};

}  // namespace

// Starts at depth 0 with an empty result. "echo $(ls) > x" returns ls first, then echo with the
// word "$()" and a write to x.
SplitCommand split_command(std::string_view line, ShellDialect dialect) {
    SplitCommand out;
    Splitter(line, dialect, out, 0).run();
    return out;
}

}  // namespace tovu
