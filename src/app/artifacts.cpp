#include "app/artifacts.hpp"

#include <QPlainTextEdit>

#include <filesystem>

#include "app/busy_cursor.hpp"
#include "app/prompts.hpp"
#include "app/workspace_app.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::app {

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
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
        if (!first) out += "\n\n";
        first = false;
        out += "# " + text_or(artifact, "title") + "\n\n" + text_or(artifact, "content");
    }
    return out;
}

std::string artifacts_html(const Json& artifacts) {
    std::string out = "<html><body>";
    for (const auto& artifact : artifacts) {
        out += "<h2>" + html_escape(text_or(artifact, "title")) + "</h2><pre>" +
               html_escape(text_or(artifact, "content")) + "</pre>";
    }
    return out + "</body></html>";
}

std::string WorkspaceApp::_artifacts_dir() {
    fs::path base = current_project().empty() ? fs::current_path() : path_from_text(current_project());
    fs::path dir = base / ".tovu" / "artifacts";
    fs::create_directories(dir);
    return path_text(dir);
}

void WorkspaceApp::_create_artifact() {
    std::string content = trim(chat->toPlainText().toStdString());
    if (content.empty()) {
        prompts_.warning(this, "Workspace", "Chat is empty.");
        return;
    }
    std::string title = "artifact-" + std::to_string(artifacts.size() + 1);
    artifacts.push_back(Json{{"title", title}, {"content", content}});
    write_text_file(path_from_text(_artifacts_dir()) / (title + ".md"), content);
    _refresh_lists();
}

void WorkspaceApp::_export(const std::string& fmt) {
    if (artifacts.empty()) {
        prompts_.warning(this, "Workspace", "No artifacts to export.");
        return;
    }
    auto path = prompts_.pick_save_file(this, "." + fmt);
    if (!path) return;
    std::string content = fmt == "html" ? artifacts_html(artifacts) : artifacts_markdown(artifacts);
    write_text_file(path_from_text(*path), content);
    prompts_.information(this, "Workspace", "Exported to " + *path);
}

void WorkspaceApp::_open_module(const std::string& module_id) {
    Json payload = current_project().empty() ? Json::object() : Json{{"project_path", current_project()}};
    Json result;
    {
        BusyCursor busy;
        result = sdk.modules->launch_module(module_id, payload);
    }
    if (is_empty(result.is_object() && result.contains("success") ? result["success"] : Json(nullptr))) {
        Json error = result.is_object() && result.contains("error") ? result["error"] : Json(nullptr);
        prompts_.error(this, "Workspace", is_empty(error) ? "Failed to launch module" : to_text(error));
    }
}

}  // namespace tovu::app
