#pragma once
// JSON text written piece by piece, for documents too large to build as one value first (a vault's
// link graph, long lists of rows). The text is byte for byte what the whole value would give in
// the form shown to users: two-space indentation, ": " after keys, non-ASCII unescaped,
// undecodable bytes written as U+FFFD; or, in the compact form, on one line as the value's
// dump(-1) gives it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tovu
