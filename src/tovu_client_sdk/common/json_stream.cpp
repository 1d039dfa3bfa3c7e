/*
 * Writes JSON text through a buffer and reads a JSON object from text that arrives in pieces. On
 * the writing side each key and value first passes before_value(), which derives commas, line
 * breaks and indentation from the stack of open levels, and the buffer goes to the sink once it
 * reaches its limit. On the reading side feed() steps a state machine that finds where a key,
 * value or list element ends, gathers its text in piece_, parses it and calls a handler. A writer
 * needs key() before each member's value, matching end calls and a last flush(); a reader needs
 * finish() after the last feed() to learn whether the text was complete.
 */
#include "tovu_client_sdk/common/json_stream.hpp"

#include <algorithm>
#include <cstring>

#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

constexpr std::size_t kIndent = 2;

// Agrees with the word tests in scan(), which look for the same three cases. The single | avoids
// branches; bytes from 0x80 up never need an escape.
bool needs_escape(unsigned char c) { return (c < 0x20) | (c == '"') | (c == '\\'); }

struct TextScan {
    bool ascii;
    bool plain;  // nothing to escape
};

// Eight bytes at a time, since most texts (ids, times, names, paths) need no escaping: a byte
// below 0x20 and a byte equal to '"' or '\\' are found with the word tricks that find a zero byte.
TextScan scan(std::string_view text) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // The subtraction sets a byte's high bit when it borrows, and ~w drops bytes that already had
    // that bit. With n = 0x20, 0x1F becomes 0xFF and is flagged, while 0x20 becomes 0 and is not.
    // A borrow can also flag the byte above a true match, so the result says whether a word holds
    // a match, not where.
    const auto below = [](std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kHighs; };
    std::uint64_t high = 0;
    std::uint64_t special = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        // memcpy rather than a pointer cast, because the text may start at an unaligned address.
        std::memcpy(&w, text.data() + i, sizeof w);
        high |= w;
        special |= below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1);
    }
    // The last zero to seven bytes go one by one. Each lands in the lowest byte of `high`, whose
    // top bit kHighs also covers.
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        high |= c;
        special |= needs_escape(c) ? 1 : 0;
    }
    return {(high & kHighs) == 0, special == 0};
}

}  // namespace

JsonStreamWriter::JsonStreamWriter(Sink sink, std::size_t buffer_bytes, Form form)
    : sink_(std::move(sink)), limit_(buffer_bytes), compact_(form == Form::compact) {
    // The buffer passes its limit before spill() empties it, so the extra room lets a short last
    // piece fit without a reallocation.
    buffer_.reserve(limit_ + 256);
}

// Called after a finished scalar or a closing bracket, never after a key or an opening bracket.
// The limit is thus a threshold and not a cap: one long string is buffered whole before it is
// handed on.
void JsonStreamWriter::spill() {
    if (buffer_.size() >= limit_) flush();
}

// Has to be the caller's last call, since text below the limit stays in the buffer and no
// destructor hands it over. The sink gets a view of buffer_, which is cleared right after, so a
// sink that keeps the text must copy it.
void JsonStreamWriter::flush() {
    if (buffer_.empty()) return;
    sink_(buffer_);
    buffer_.clear();
}

void JsonStreamWriter::before_value() {
    // key() has already written the comma and indentation for the whole member, so its value
    // follows on the same line and just uses up the flag.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // The outermost value has no enclosing level, hence no separator or indentation.
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (compact_) {
        if (!level.empty) buffer_ += ',';
    } else {
        buffer_ += level.empty ? "\n" : ",\n";
        buffer_.append(levels_.size() * kIndent, ' ');
    }
    level.empty = false;
}

void JsonStreamWriter::open(char bracket, bool object) {
    before_value();
    buffer_ += bracket;
    // Pushed after before_value(), so that the bracket is placed by the parent's level and the
    // contents by the new one.
    levels_.push_back({object, true});
}

// Needs an open level: back() on an empty stack is undefined. The level is popped before
// indenting, which puts the bracket at the parent's depth, and an empty container stays on one
// line as {} or [].
void JsonStreamWriter::close(char bracket) {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    if (!empty && !compact_) {
        buffer_ += '\n';
        buffer_.append(levels_.size() * kIndent, ' ');
    }
    buffer_ += bracket;
    spill();
}

void JsonStreamWriter::begin_object() { open('{', true); }
void JsonStreamWriter::end_object() { close('}'); }
void JsonStreamWriter::begin_array() { open('[', false); }
void JsonStreamWriter::end_array() { close(']'); }

void JsonStreamWriter::key(std::string_view name) {
    before_value();
    escaped(name);
    buffer_ += compact_ ? ":" : ": ";
    after_key_ = true;
}

void JsonStreamWriter::string(std::string_view text) {
    before_value();
    escaped(text);
    spill();
}

void JsonStreamWriter::number(std::int64_t n) {
    before_value();
    buffer_ += std::to_string(n);
    spill();
}

void JsonStreamWriter::escaped(std::string_view text) {
    const TextScan seen = scan(text);
    // Undecodable text goes through the library's own writer, which decides how many bytes each
    // replacement character stands for.
    if (!seen.ascii && !is_valid_utf8(text)) {
        buffer_ += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    buffer_ += '"';
    if (seen.plain) {
        buffer_.append(text);
        buffer_ += '"';
        return;
    }
    // Runs between the characters that need escaping are copied whole.
    std::size_t run = 0;
    // `run` is the start of the text not yet copied. For a"b, the quote at 1 copies a, writes \"
    // and sets run to 2; the append after the loop then copies b.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c)) continue;
        buffer_.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': buffer_ += "\\\""; break;
            case '\\': buffer_ += "\\\\"; break;
            case '\b': buffer_ += "\\b"; break;
            case '\f': buffer_ += "\\f"; break;
            case '\n': buffer_ += "\\n"; break;
            case '\r': buffer_ += "\\r"; break;
            case '\t': buffer_ += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                buffer_ += "\\u00";
                buffer_ += kHex[c >> 4];
                buffer_ += kHex[c & 0xF];
            }
        }
    }
    buffer_.append(text.data() + run, text.size() - run);
    buffer_ += '"';
}

// Recurses once for each level of nesting, so the stack depth follows the value's depth.
// Containers and strings use the public calls and so share their separators and spilling.
void JsonStreamWriter::value(const Json& v) {
    if (v.is_object()) {
        begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            key(it.key());
            value(it.value());
        }
        end_object();
    } else if (v.is_array()) {
        begin_array();
        for (const auto& item : v) value(item);
        end_array();
    } else if (v.is_string()) {
        string(v.get_ref<const std::string&>());
    } else if (v.is_number_integer()) {
        // Also unsigned ones: to_string writes what the library's writer would, without its locale.
        before_value();
        // number() takes a signed value, so it can't serve here: 18446744073709551615 has to stay
        // unsigned or it would come out as -1.
        buffer_ += v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
        spill();
    } else if (v.is_null() || v.is_boolean()) {
        before_value();
        buffer_ += v.is_null() ? "null" : v.get<bool>() ? "true" : "false";
        spill();
    } else {
        before_value();
        // Floating-point numbers end up here, as their shortest text is the library's to choose.
        buffer_ += v.dump(-1, ' ', false, Json::error_handler_t::replace);
        spill();
    }
}

}  // namespace tovu

namespace tovu {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes of numbers and of true, false and null.
bool scalar_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

// Uses MiB just for exact multiples, so the message never rounds the bound: 8388608 gives "8 MiB",
// 1572864 gives "1572864 bytes".
std::string size_words(std::size_t bytes) {
    if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// How much of the start of an oversized value its error carries.
constexpr std::size_t kHeadBytes = 4096;

// Where the next quote or backslash is from `i` on (text.size() when none is): the texts of notes
// are long runs without either, crossed eight bytes at a time with the zero-byte word trick.
std::size_t string_special(std::string_view text, std::size_t i) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto has_zero_byte = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
    const std::size_t n = text.size();
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, sizeof w);
        // The word test says that a match is among these eight bytes; the byte loop below finds
        // which one, and also covers a tail shorter than a word.
        if (has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'))) break;
    }
    while (i < n && text[i] != '"' && text[i] != '\\') ++i;
    return i;
}

}  // namespace

JsonObjectReader::JsonObjectReader(std::string list_key, std::size_t max_value_bytes, MemberHandler on_member,
                                   ElementHandler on_element)
    : list_key_(std::move(list_key)),
      max_bytes_(max_value_bytes),
      on_member_(std::move(on_member)),
      on_element_(std::move(on_element)) {}

void JsonObjectReader::not_json() const { throw ParseError("not JSON"); }

// Has to run before collect() sees a new value, because collect() takes an empty piece_ to mean
// that text[0] is the first byte. feed() leaves that byte untaken when it calls this.
void JsonObjectReader::begin_value() {
    piece_.clear();
    depth_ = 0;
    in_string_ = false;
    escape_ = false;
    scalar_ = false;
}

// Also refuses an empty piece, since an empty text is no JSON value.
Json JsonObjectReader::parsed_piece() {
    Json value = try_parse_json(piece_);
    if (value.is_discarded()) not_json();
    return value;
}

// Only the structure is followed here (strings, escapes, brackets); whether the collected text is
// JSON is for the parser to say, once the value is whole.
bool JsonObjectReader::collect(std::string_view text, std::size_t& used) {
    // Everything needed to resume lies in members, so a value may be split at any byte. With
    // {"a":"}"} the brace inside the string is skipped and the last one brings depth_ from 1 to 0.
    // Bracket kinds are not compared: [} ends here and is then refused by the parser.
    const std::size_t n = text.size();
    std::size_t i = 0;
    bool done = false;
    if (piece_.empty() && n > 0) {
        const char first = text[0];
        if (first == '"') {
            in_string_ = true;
        } else if (first == '{' || first == '[') {
            depth_ = 1;
        } else if (!scalar_byte(first)) {
            not_json();
        } else {
            scalar_ = true;
        }
        i = 1;
    }
    while (i < n && !done) {
        if (in_string_) {
            // The byte after a backslash is skipped whatever it is, even when it comes with the
            // next piece of text; otherwise an escaped quote would end the string.
            if (escape_) {
                escape_ = false;
                ++i;
                continue;
            }
            i = string_special(text, i);
            if (i == n) break;
            if (text[i] == '\\') {
                escape_ = true;
            } else {
                in_string_ = false;
                // A closing quote completes the value just when the string is the value itself,
                // not when it lies inside a container.
                done = depth_ == 0;
            }
            ++i;
            continue;
        }
        const char c = text[i];
        if (scalar_) {
            // A number or a literal ends at the first byte that cannot belong to one, which is the
            // enclosing level's to judge (the parser would stop at a NUL byte and take the rest
            // for the end of the text).
            if (!scalar_byte(c)) {
                // The ending byte is not taken. For 12, two bytes are used and the comma goes to
                // separator(). If 12 ended the previous piece of text, this call takes no bytes
                // and still reports the value complete.
                done = true;
                break;
            }
            ++i;
            continue;
        }
        ++i;
        if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            done = --depth_ == 0;
        }
    }
    // Checked before appending, so piece_ never grows past the bound. The head joins what was
    // collected earlier with new text: 4000 bytes held leave room for 96 more.
    if (piece_.size() + i > max_bytes_) {
        std::string head = piece_.substr(0, kHeadBytes);
        head.append(text.substr(0, std::min(i, kHeadBytes - head.size())));
        const bool element = state_ == State::element;
        // The message counts elements from 1 and the error's index from 0: with two elements
        // handed over, it says element 3 and carries 2.
        throw JsonValueTooLargeError(
            (element ? "element " + std::to_string(elements_ + 1) + " of '" + list_key_ + "'" : "a value") +
                " is over " + size_words(max_bytes_),
            std::move(head), element ? std::optional<std::size_t>(elements_) : std::nullopt);
    }
    piece_.append(text.data(), i);
    used = i;
    return done;
}

// What may follow a value inside an object or a list: blanks, a comma before the next one, or the
// closing bracket. Every such character is taken.
std::size_t JsonObjectReader::separator(char c, char close, State next, State closed) {
    if (c == ',') {
        state_ = next;
    } else if (c == close) {
        state_ = closed;
    } else if (!blank(c)) {
        not_json();
    }
    return 1;
}

void JsonObjectReader::feed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        switch (state_) {
            case State::start:
                if (blank(c)) {
                    ++i;
                } else if (c == '{') {
                    state_ = State::key_or_end;
                    ++i;
                } else {
                    // The byte is left untaken, so that the next round adds it to the whole text.
                    // Blanks before it are already dropped.
                    state_ = State::whole;
                }
                break;
            case State::whole:
                if (piece_.size() + (text.size() - i) > max_bytes_) {
                    throw JsonValueTooLargeError("the text is over " + size_words(max_bytes_),
                                                 piece_.substr(0, kHeadBytes), std::nullopt);
                }
                piece_.append(text.substr(i));
                return;
            case State::key_or_end:
            case State::key_start:
                if (blank(c)) {
                    // A closing brace is accepted right after the opening one but not after a
                    // comma, so {} passes and {"a":1,} is refused.
                    ++i;
                } else if (c == '}' && state_ == State::key_or_end) {
                    state_ = State::end;
                    ++i;
                } else if (c == '"') {
                    begin_value();
                    state_ = State::key;
                } else {
                    not_json();
                }
                break;
            case State::key: {
                std::size_t used = 0;
                const bool done = collect(text.substr(i), used);
                i += used;
                if (done) {
                    // Parsing decodes escapes, so the name is compared with list_key_ in its
                    // decoded form. A key's text counts against the same bound as a value's.
                    key_ = parsed_piece().get<std::string>();
                    state_ = State::colon;
                }
                break;
            }
            case State::colon:
                if (blank(c)) {
                    ++i;
                } else if (c == ':') {
                    state_ = State::value_start;
                    ++i;
                } else {
                    not_json();
                }
                break;
            case State::value_start:
                if (blank(c)) {
                    // Streaming needs both the name and an opening bracket: if the named member
                    // holds something other than a list, it is collected and goes to on_member_
                    // like the rest. A member of that name deeper inside another value is part of
                    // that value's text and is not streamed.
                    ++i;
                } else if (c == '[' && key_ == list_key_) {
                    state_ = State::element_or_end;
                    ++i;
                } else {
                    begin_value();
                    state_ = State::value;
                }
                break;
            case State::value: {
                std::size_t used = 0;
                const bool done = collect(text.substr(i), used);
                i += used;
                if (done) {
                    Json value = parsed_piece();
                    // The reader is moved past the value before the handler runs, so a handler
                    // that throws doesn't leave a finished piece behind.
                    piece_.clear();
                    state_ = State::after_value;
                    on_member_(key_, std::move(value));
                }
                break;
            }
            case State::after_value:
                i += separator(c, '}', State::key_start, State::end);
                break;
            case State::element_or_end:
            case State::element_start:
                if (blank(c)) {
                    // An empty list goes straight on to after_value. After a comma a closing
                    // bracket falls through to collect(), which refuses it, so [1,] is not
                    // accepted.
                    ++i;
                } else if (c == ']' && state_ == State::element_or_end) {
                    state_ = State::after_value;
                    ++i;
                } else {
                    begin_value();
                    state_ = State::element;
                }
                break;
            case State::element: {
                std::size_t used = 0;
                const bool done = collect(text.substr(i), used);
                i += used;
                if (done) {
                    Json element = parsed_piece();
                    // The length is read before piece_ is cleared, and the count is raised before
                    // the handler runs, so elements() already includes the element being handled.
                    const std::size_t bytes = piece_.size();
                    piece_.clear();
                    state_ = State::after_element;
                    ++elements_;
                    on_element_(std::move(element), bytes);
                }
                break;
            }
            case State::after_element:
                i += separator(c, ']', State::element_start, State::after_value);
                break;
            case State::end:
                // After the object's closing brace just blanks may follow; a second value is an
                // error.
                if (!blank(c)) not_json();
                ++i;
                break;
        }
    }
}

std::optional<Json> JsonObjectReader::finish() {
    if (state_ == State::end) return std::nullopt;
    // Text of nothing but blanks is still in the start state with an empty piece, which
    // parsed_piece() refuses.
    if (state_ == State::start || state_ == State::whole) return parsed_piece();
    // A scalar value is complete only when something follows it; an object never ends on one.
    throw ParseError("not JSON: the text ends inside the object");
}

}  // namespace tovu
