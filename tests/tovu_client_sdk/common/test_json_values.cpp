#include <gtest/gtest.h>

#include <limits>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu {
namespace {

TEST(JsonForms, FileAndColumnFormsKeepOrderAndNonAscii) {
    Json value = Json::parse(R"({"b": 1, "a": {"x": [1, "é"]}, "e": {}, "l": []})");
    // This one-line form puts a blank after each comma and colon, so it is not interchangeable
    // with the stream writer's compact form, which has none.
    EXPECT_EQ(to_column_json(value), R"({"b": 1, "a": {"x": [1, "é"]}, "e": {}, "l": []})");
    // Empty containers stay closed up as {} and [] even in the indented form.
    EXPECT_EQ(to_file_json(value),
              "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": [\n      1,\n      \"é\"\n    ]\n  },\n  \"e\": {},\n  \"l\": []\n}");
    EXPECT_EQ(to_column_json(Json::object()), "{}");
}

TEST(JsonForms, InvalidUtf8IsReplacedNotThrown) {
    // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would
    // be read as one number.
    Json value = {{"t", std::string("a\xff" "b")}};
    EXPECT_EQ(to_column_json(value), "{\"t\": \"a\xEF\xBF\xBD" "b\"}");
}

// Whatever the value and however small the pieces, the streamed text is the value's own text in
// the form shown to users (or on one line), undecodable bytes replaced as the library replaces them.
TEST(JsonStream, WritesTheTextOfTheWholeValue) {
    std::vector<Json> values = {
        Json::parse(R"({"b": 1, "a": {"x": [1, "é", -2.5, true, null]}, "e": {}, "l": [], "n": [[], [{}]]})"),
        Json::array(),
        Json::object(),
        Json("plain"),
        Json(std::string("quote\" back\\ \b\f\n\r\t \x01\x1f\x7f nul") + '\0'),
        Json({{"bad", std::string("cut \xe2\x82 then \xff, end \xf0\x9f")}, {"ok", "Привет 😀"}}),
        Json(42),
        Json::array({false, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0.1}),
    };
    // Each byte that needs escaping, and its neighbours that do not, at every place in a word.
    for (char c : {'"', '\\', '\n', '\x01', '\x1f', ' ', '!', '#', '[', ']', '\x7f'}) {
        // 17 letters make two eight-byte words and one byte over, so the special byte visits every
        // place in a word and also the tail.
        for (std::size_t at = 0; at < 17; ++at) {
            std::string text(17, 'a');
            text[at] = c;
            values.emplace_back(text);
            // The same positions again in a text that is not pure ASCII, so handling of longer
            // characters is tried next to each escape.
            values.emplace_back(text + "é");
        }
    }
    for (const Json& value : values) {
        // A buffer of one byte forces the text out in the smallest steps, while 64 KiB holds each
        // of these values whole.
        for (std::size_t buffer : {std::size_t{1}, std::size_t{64 * 1024}}) {
            for (const auto& [form, indent] : {std::pair{JsonStreamWriter::Form::indented, 2},
                                               std::pair{JsonStreamWriter::Form::compact, -1}}) {
                std::string text;
                JsonStreamWriter out([&](std::string_view piece) { text.append(piece); }, buffer, form);
                out.value(value);
                // Without the flush, whatever is still in the buffer would be missing from the
                // comparison.
                out.flush();
                // An indent of -1 means one line, and false leaves non-ASCII characters unescaped,
                // as the writer does.
                EXPECT_EQ(text, value.dump(indent, ' ', false, Json::error_handler_t::replace)) << value.dump();
            }
        }
    }
}

TEST(JsonStream, MembersWrittenOneByOneNestLikeTheValue) {
    std::string text;
    JsonStreamWriter out([&](std::string_view piece) { text.append(piece); });
    // The calls must nest like the value: a key before each member of an object, none before array
    // elements, and each end matching the latest open begin.
    out.begin_object();
    out.key("rows");
    out.begin_array();
    for (int i = 0; i < 2; ++i) out.value(Json{{"id", i}, {"tags", Json::array()}});
    out.end_array();
    out.key("count");
    out.number(2);
    out.end_object();
    EXPECT_TRUE(text.empty()) << "nothing reaches the sink before a buffer's worth or a flush";
    out.flush();
    // In brace lists the library turns a list of pairs that start with a text into an object and
    // any other list into an array, so "rows" is an array of two objects.
    const Json whole = {{"rows", {{{"id", 0}, {"tags", Json::array()}}, {{"id", 1}, {"tags", Json::array()}}}}, {"count", 2}};
    EXPECT_EQ(text, to_file_json(whole));
}

// What a reader hands over, as one line per member or element, for the text fed in pieces of
// `piece` bytes; "error: ..." when it refuses the text.
std::string read_in_pieces(const std::string& text, std::size_t piece, std::size_t max_bytes = 1 << 20) {
    std::string out;
    JsonObjectReader reader(
        "events", max_bytes, [&](const std::string& key, Json value) { out += key + "=" + value.dump() + ";"; },
        [&](Json element, std::size_t bytes) { out += "[" + element.dump() + " " + std::to_string(bytes) + "];"; });
    try {
        for (std::size_t i = 0; i < text.size(); i += piece) reader.feed(std::string_view(text).substr(i, piece));
        if (auto whole = reader.finish()) out += "whole=" + whole->dump();
    } catch (const ParseError& e) {
        out += std::string("error: ") + e.what();
    }
    return out;
}

// However the text is cut into pieces, the reader hands over the same members and elements, the
// listed member's elements one by one; the structure around them is checked as a parser would.
TEST(JsonObjectReader, HandsOverMembersAndElementsWhateverThePieces) {
    struct Case {
        const char* text;
        const char* read;
    };
    const Case cases[] = {
        {R"( {"a": 1, "events": [ {"x": "]}\"["}, 2 ,[3]] , "b": {"c": [true]}, "t": "x\"y"} )",
         R"(a=1;[{"x":"]}\"["} 14];[2 1];[[3] 3];b={"c":[true]};t="x\"y";)"},
        {R"({"events": []})", ""},
        {R"({"events": null, "has_more": false})", "events=null;has_more=false;"},
        {R"({"other": [1, 2]})", "other=[1,2];"},
        {"{}", ""},
        {"[1, 2]", "whole=[1,2]"},
        {" null ", "whole=null"},
        {"", "error: not JSON"},
        {"<html>", "error: not JSON"},
        {R"({"events": [1,]})", "[1 1];error: not JSON"},
        {R"({"events": [1 2]})", "[1 1];error: not JSON"},
        {R"({"a": 1,})", "a=1;error: not JSON"},
        {R"({"a" 1})", "error: not JSON"},
        {R"({"a": tru})", "error: not JSON"},
        {R"({"events": [{"a": "\xff"}]})", "error: not JSON"},
        {R"({"events": [[[1]]]} x)", "[[[1]] 5];error: not JSON"},
        {R"({"events": [1, 2)", "[1 1];error: not JSON: the text ends inside the object"},
        {R"({"a": 12)", "error: not JSON: the text ends inside the object"},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
            EXPECT_EQ(read_in_pieces(c.text, piece), c.read) << c.text << " in pieces of " << piece;
        }
    }
    // The parser would take a NUL byte for the end of the text and the number before it as whole.
    EXPECT_EQ(read_in_pieces(std::string("{\"a\": 2\0, \"b\": x}", 17), 4), "a=2;error: not JSON");
}

// The bound holds for each value, each element and a text that is no object; the error says
// which element it was and keeps the bytes it began with.
TEST(JsonObjectReader, RefusesAValueOverItsBound) {
    EXPECT_EQ(read_in_pieces(R"({"events": [1, "abcdefgh", 2]})", 4, 8), "[1 1];error: element 2 of 'events' is over 8 bytes");
    EXPECT_EQ(read_in_pieces(R"({"events": [1], "pad": "abcdefgh"})", 4, 8), "[1 1];error: a value is over 8 bytes");
    EXPECT_EQ(read_in_pieces(R"(["abcdefgh"])", 4, 8), "error: the text is over 8 bytes");
    EXPECT_EQ(read_in_pieces(R"({"events": ["abcdef"]})", 4, 8), R"(["abcdef" 8];)");

    JsonObjectReader reader("events", 16, [](const std::string&, Json) {}, [](Json, std::size_t) {});
    try {
        reader.feed(R"({"events": [{"event_id": "big", "text": "0123456789"}]})");
        FAIL() << "no error";
    } catch (const JsonValueTooLargeError& e) {
        EXPECT_EQ(e.element(), std::optional<std::size_t>(0));
        EXPECT_EQ(e.head().rfind(R"({"event_id": "big")", 0), 0u) << e.head();
    }
}

TEST(JsonParse, RefusesDeepNestingAndGarbage) {
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    EXPECT_THROW(parse_json(deep), ParseError);
    EXPECT_TRUE(try_parse_json(deep).is_discarded());
    EXPECT_TRUE(try_parse_json("{not json").is_discarded());
    EXPECT_THROW(parse_json("{not json"), ParseError);
    // Together with the refusal above, this puts the default limit somewhere from about 100 levels
    // up to below 10000. The size is 1 because the outermost array holds a single child.
    EXPECT_EQ(parse_json(std::string(100, '[') + std::string(100, ']')).size(), 1u);
    // The limit counts containers, not brackets inside texts, and holds exactly at its edge.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The outermost container is not counted against the limit: with 3, four levels pass and five
    // are refused.
    EXPECT_FALSE(try_parse_json(nested(4), 3).is_discarded());
    EXPECT_TRUE(try_parse_json(nested(5), 3).is_discarded());
    // The second text holds an escaped backslash and then an escaped quote. Misreading either
    // would end the text early and count the braces after it as containers.
    EXPECT_EQ(parse_json(R"([["[[[[", "\\\"{{{{"]])", 3)[0][1], "\\\"{{{{");
}

struct EmptyCase {
    const char* json;
    bool empty;
};

class EmptyRule : public ::testing::TestWithParam<EmptyCase> {};

// Null, false, zero and anything of length zero are empty. Containers are judged by their size and
// not their content, so [null] is not empty, and neither is a text of one blank.
TEST_P(EmptyRule, Table) { EXPECT_EQ(is_empty(Json::parse(GetParam().json)), GetParam().empty) << GetParam().json; }

INSTANTIATE_TEST_SUITE_P(Values, EmptyRule,
                         ::testing::Values(EmptyCase{"null", true}, EmptyCase{"false", true}, EmptyCase{"0", true},
                                           EmptyCase{"0.0", true}, EmptyCase{"\"\"", true}, EmptyCase{"[]", true},
                                           EmptyCase{"{}", true}, EmptyCase{"true", false}, EmptyCase{"-1", false},
                                           EmptyCase{"0.5", false}, EmptyCase{"\" \"", false},
                                           EmptyCase{"[null]", false}, EmptyCase{"{\"a\": null}", false}));

// A default-constructed Json is null, so it follows the same rule as the "null" row.
TEST(EmptyRule, AbsentMemberIsEmpty) { EXPECT_TRUE(is_empty(Json())); }

struct TextCase {
    const char* json;
    const char* text;
};

class TextForm : public ::testing::TestWithParam<TextCase> {};

// A text on its own comes out bare, but inside a container it gets single quotes with escapes, so
// it's becomes 'it\'s' and a line break stays visible as \n. Literals such as true and null keep
// their JSON spelling.
TEST_P(TextForm, Table) { EXPECT_EQ(to_text(Json::parse(GetParam().json)), GetParam().text) << GetParam().json; }

INSTANTIATE_TEST_SUITE_P(Values, TextForm,
                         ::testing::Values(TextCase{"\"plain 'text'\"", "plain 'text'"}, TextCase{"42", "42"},
                                           TextCase{"-7", "-7"}, TextCase{"true", "true"}, TextCase{"null", "null"},
                                           TextCase{"1.5", "1.5"},
                                           TextCase{R"({"a": 1, "b": null, "c": "it's"})", R"({'a': 1, 'b': null, 'c': 'it\'s'})"},
                                           TextCase{R"([1, "x", [true]])", "[1, 'x', [true]]"},
                                           TextCase{R"({"t": "line\nbreak"})", R"({'t': 'line\nbreak'})"}));

}  // namespace
}  // namespace tovu
