/*
 * Turns a run's artifacts, a JSON array of maps, into one string for export, as Markdown or as a
 * single HTML page. Both forms walk the array in order and read the fields through text_or; titles
 * and contents are escaped in the HTML form alone, since the Markdown form copies them as they
 * stand.
 */
#include "app/artifacts.hpp"

#include "tovu_client_sdk/common/values.hpp"

namespace tovu::app {

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an entity just written is not escaped again; "&lt;"
    // in the input becomes "&amp;lt;" and shows as typed.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string artifacts_markdown(const Json& artifacts) {
    std::string out;
    bool first = true;
    for (const auto& artifact : artifacts) {
        // The blank line goes between artifacts, so nothing trails the last one and an empty array
        // gives an empty string.
        if (!first) out += "\n\n";
        first = false;
        out += "# " + text_or(artifact, "title") + "\n\n" + text_or(artifact, "content");
    }
    return out;
}

std::string artifacts_html(const Json& artifacts) {
    // Declares its encoding: without it a browser guesses, and every non-ASCII letter may break.
    std::string out = "<html><head><meta charset=\"utf-8\"></head><body>";
    for (const auto& artifact : artifacts) {
        out += "<h2>" + html_escape(text_or(artifact, "title")) + "</h2><pre>" +
               html_escape(text_or(artifact, "content")) + "</pre>";
    }
    return out + "</body></html>";
}

}  // namespace tovu::app
