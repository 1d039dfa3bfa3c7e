// Fuzzes the JSON object reader that takes a sync pull's reply as it arrives: the input is cut into
// pieces of a size its first byte chooses and fed piece by piece, and the outcome is held against a
// parse of the whole text. Text the reader takes whole is JSON, and what it handed over makes up
// the same value; text the whole parse refuses, the reader refuses too (or finds a value over its
// bound first), apart from a NUL byte, which the parser takes for the end of the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"

namespace {

using tovu::Json;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// The value without its member order and with duplicate members as the whole parse keeps them.
nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Whether the word stands twice in the text (then two lists may have been read as one).
bool twice(std::string_view text, std::string_view word) {
    const auto first = text.find(word);
    return first != std::string_view::npos && text.find(word, first + 1) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 16 + 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    Json rebuilt = Json::object();
    std::size_t handed = 0;   // members handed over whole, the list counting once
    bool list_seen = false;
    tovu::JsonObjectReader reader(
        "events", 4096,
        [&](const std::string& key, Json value) {
            rebuilt[key] = std::move(value);
            ++handed;
        },
        [&](Json element, std::size_t bytes) {
            if (bytes == 0) fail("an element of no text", text);
            if (!list_seen || !rebuilt["events"].is_array()) {
                rebuilt["events"] = Json::array();
                ++handed;
            }
            list_seen = true;
            rebuilt["events"].push_back(std::move(element));
        });
    enum class Outcome { object, whole, refused, too_large } outcome = Outcome::object;
    std::optional<Json> whole;
    try {
        for (std::size_t i = 0; i < text.size(); i += piece) reader.feed(text.substr(i, piece));
        whole = reader.finish();
        if (whole) outcome = Outcome::whole;
    } catch (const tovu::JsonValueTooLargeError&) {
        outcome = Outcome::too_large;
    } catch (const tovu::ParseError&) {
        outcome = Outcome::refused;
    }

    // Each piece nests at most as deep as the parser allows; the whole text two levels more.
    const Json parsed = tovu::try_parse_json(text, tovu::kMaxJsonDepth + 2);
    switch (outcome) {
        case Outcome::refused:
            // The parser takes a NUL byte for the end of the text; the reader refuses it.
            if (!tovu::try_parse_json(text).is_discarded() && text.find('\0') == std::string_view::npos) {
                fail("refused JSON text", text);
            }
            break;
        case Outcome::too_large: break;
        case Outcome::whole:
            if (parsed.is_discarded() || parsed.is_object()) fail("took a text whole that it should not", text);
            if (plain(parsed) != plain(*whole)) fail("whole value differs", text);
            break;
        case Outcome::object:
            if (parsed.is_discarded() || !parsed.is_object()) fail("took a text that is no JSON object", text);
            // An empty list hands nothing over; duplicate members are kept as the parse keeps them.
            if (!list_seen && parsed.contains("events") && parsed["events"] == Json::array()) rebuilt["events"] = Json::array();
            if (handed == parsed.size() && !twice(text, "\"events\"") && plain(parsed) != plain(rebuilt)) {
                fail("handed-over members differ", text);
            }
            break;
    }
    return 0;
}
