/*
 * Writes JSON text into a buffer and hands it to a sink whenever a finished value leaves the
 * buffer at or above its limit. A stack of open containers decides which comma, line break and
 * indentation go before the next value, and a flag set by key() suppresses them for that member's
 * value. Callers must pair each begin with its end, follow each key with one value, and finish
 * with flush(), which delivers the remainder.
 */
#include "tovu_client_sdk/common/json_stream.hpp"

#include <cstring>

#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

constexpr std::size_t kIndent = 2;

bool needs_escape(unsigned char c) { return (c < 0x20) | (c == '"') | (c == '\\'); }

struct TextScan {
    bool ascii;
    bool plain;  // nothing to escape
};

// Eight bytes at a time, since most texts (ids, times, names, paths) need no escaping: a byte
// below 0x20 and a byte equal to '"' or '\\' are found with the word tricks that find a zero byte.
TextScan scan(std::string_view text) {
    // Multiplying kOnes by a byte value repeats that value in all eight bytes of the word.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Flags the high bit of bytes smaller than n. A borrow can wrongly flag a higher byte, but
    // only when a lower byte was rightly flagged, so the zero or non-zero outcome is exact for the
    // word as a whole.
    const auto below = [](std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kHighs; };
    std::uint64_t high = 0;
    std::uint64_t special = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        // memcpy allows any alignment of the text. Byte order does not matter, since only the
        // presence of a flagged byte counts, not its position.
        std::memcpy(&w, text.data() + i, sizeof w);
        high |= w;
        // XOR turns a byte equal to the sought character into zero, the only value below 1.
        special |= below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1);
    }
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
    // The limit is checked after appending, so the buffer runs past it; the slack absorbs short
    // overshoots without a reallocation.
    buffer_.reserve(limit_ + 256);
}

// Called once a value or closing bracket is complete. One long string is therefore buffered whole,
// whatever the limit.
void JsonStreamWriter::spill() {
    if (buffer_.size() >= limit_) flush();
}

void JsonStreamWriter::flush() {
    if (buffer_.empty()) return;
    // The view points into buffer_, which is cleared next, so the sink must use or copy the text
    // before returning.
    sink_(buffer_);
    buffer_.clear();
}

// Writes what separates a value from the text before it. A value after a key needs nothing more,
// and neither does one outside any container.
void JsonStreamWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (compact_) {
        if (!level.empty) buffer_ += ',';
    } else {
        buffer_ += level.empty ? "\n" : ",\n";
        // Two open containers give four spaces.
        buffer_.append(levels_.size() * kIndent, ' ');
    }
    level.empty = false;
}

void JsonStreamWriter::open(char bracket, bool object) {
    // Must run before the push, so that the bracket is separated and indented as a member of the
    // enclosing container.
    before_value();
    buffer_ += bracket;
    levels_.push_back({object, true});
}

// Needs an open container, as back() on an empty stack is undefined. Popping before indenting
// lines the bracket up with the line that opened it; an empty container stays closed up as {} or
// [].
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
    // Makes before_value() skip its separator once, keeping the value on the key's line.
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
    // For a"b the quote at index 1 copies a, writes the escape and sets run to 2; the append after
    // the loop adds b.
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

// Recurses once per nesting level of v, so stack use grows with its depth.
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
        // An unsigned number above the int64_t maximum would come out negative if read as signed.
        buffer_ += v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
        spill();
    } else if (v.is_null() || v.is_boolean()) {
        before_value();
        buffer_ += v.is_null() ? "null" : v.get<bool>() ? "true" : "false";
        spill();
    } else {
        before_value();
        buffer_ += v.dump(-1, ' ', false, Json::error_handler_t::replace);
        spill();
    }
}

}  // namespace tovu
