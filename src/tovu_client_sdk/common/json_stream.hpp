#pragma once
// JSON text written piece by piece, for documents too large to build as one value first (a vault's
// link graph, long lists of rows). The text is byte for byte what the whole value would give in
// the form shown to users: two-space indentation, ": " after keys, non-ASCII unescaped,
// undecodable bytes written as U+FFFD; or, in the compact form, on one line as the value's
// dump(-1) gives it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

class JsonStreamWriter {
public:
    // Receives the text in pieces of about buffer_bytes, and the rest at flush().
    using Sink = std::function<void(std::string_view)>;

    enum class Form { indented, compact };

    explicit JsonStreamWriter(Sink sink, std::size_t buffer_bytes = 64 * 1024, Form form = Form::indented);
    JsonStreamWriter(const JsonStreamWriter&) = delete;
    JsonStreamWriter& operator=(const JsonStreamWriter&) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next member's name; its value follows with any of the calls here.
    void key(std::string_view name);
    void string(std::string_view text);
    void number(std::int64_t n);
    // Any value, nested at the current depth.
    void value(const Json& v);
    // Hands everything written so far to the sink.
    void flush();

private:
    void before_value();
    void open(char bracket, bool object);
    void close(char bracket);
    void escaped(std::string_view text);
    void spill();

    struct Level {
        bool object;
        bool empty;
    };
    Sink sink_;
    std::size_t limit_;
    std::string buffer_;
    std::vector<Level> levels_;
    bool after_key_ = false;
    bool compact_ = false;
};


// A value of a read JSON text that passed its bound; the bytes it began with say what it was.
class JsonValueTooLargeError : public ParseError {
public:
    JsonValueTooLargeError(const std::string& message, std::string head, std::optional<std::size_t> element)
        : ParseError(message), head_(std::move(head)), element_(element) {}
    const std::string& head() const { return head_; }
    // Which element of the list it was (from 0); nothing for a member's value.
    std::optional<std::size_t> element() const { return element_; }

private:
    std::string head_;
    std::optional<std::size_t> element_;
};

// A JSON object read as its text arrives, for replies too long to hold whole: each member's value
// is handed over whole, except that the elements of the list named `list_key` are handed over one
// by one, so that memory holds one element and never the list. Every value and element is parsed
// as parse_json parses (nesting and UTF-8 checked) and may hold at most max_value_bytes of text.
// Text that is not an object is kept whole, within the same bound, and given by finish().
class JsonObjectReader {
public:
    using MemberHandler = std::function<void(const std::string& key, Json value)>;
    // The element and the length of its text.
    using ElementHandler = std::function<void(Json element, std::size_t text_bytes)>;

    JsonObjectReader(std::string list_key, std::size_t max_value_bytes, MemberHandler on_member,
                     ElementHandler on_element);
    JsonObjectReader(const JsonObjectReader&) = delete;
    JsonObjectReader& operator=(const JsonObjectReader&) = delete;

    // Reads the next piece of the text; the handlers run from here, and what they throw passes
    // through. Throws ParseError when the text stops being JSON, JsonValueTooLargeError when a
    // value or an element passes the bound; what was handed over before stays handed over.
    void feed(std::string_view text);
    // The text ended: nothing when it was an object, every part of it handed over; otherwise the
    // value the whole text holds. Throws ParseError for an object cut short or text not JSON.
    std::optional<Json> finish();
    // Elements of the list handed over so far.
    std::size_t elements() const { return elements_; }

private:
    enum class State {
        start, whole, key_or_end, key_start, key, colon, value_start, value, after_value,
        element_or_end, element_start, element, after_element, end
    };
    // Collects the text of one value; true when it is complete (`used` bytes of text taken).
    bool collect(std::string_view text, std::size_t& used);
    void begin_value();
    std::size_t separator(char c, char close, State next, State closed);
    [[noreturn]] void not_json() const;
    Json parsed_piece();

    std::string list_key_;
    std::size_t max_bytes_;
    MemberHandler on_member_;
    ElementHandler on_element_;
    State state_ = State::start;
    std::string piece_;  // the value (or key) being collected
    std::string key_;
    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escape_ = false;
    bool scalar_ = false;
    std::size_t elements_ = 0;
};

}  // namespace tovu
