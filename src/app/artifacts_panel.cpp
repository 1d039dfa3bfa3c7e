/*
 * Takes snapshots of the chat text, lists them and exports them together as one file. The
 * artifacts_ array is the source of the list: _create_artifact appends to it, refresh() redraws
 * the list box from it, and _export turns the whole array into Markdown or HTML. Creating an
 * artifact also records it for sync and writes it into the artifacts folder, so its number is
 * first checked against the files there.
 */
#include "app/artifacts_panel.hpp"

#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include <filesystem>

#include "app/artifacts.hpp"
#include "app/page_context.hpp"
#include "app/prompts.hpp"
#include "app/style.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/sync/artifact_records.hpp"

namespace tovu::app {

ArtifactsPanel::ArtifactsPanel(PageContext& context, std::function<std::string()> chat_text, QWidget* parent)
    : QWidget(parent), context_(context), chat_text_(std::move(chat_text)) {
    setObjectName("artifacts_panel");
    auto* layout = style::stacked_layout(this);
    style::add_padded(layout, new QLabel("Artifacts"), 10, 10, 4, 0, Qt::AlignLeft);
    artifacts_list_ = new QListWidget;
    artifacts_list_->setObjectName("artifacts_list");
    artifacts_list_->setAccessibleName("Artifacts");
    style::add_padded(layout, artifacts_list_, 10, 0, 0, 1);
    auto& prompts = context_.prompts;
    style::add_padded(layout, guarded_button(prompts, this, "create_artifact_button", "Create Artifact",
                                             ButtonTone::Accent, [this] { _create_artifact(); }),
                      10, 6, 6);
    style::add_padded(layout, guarded_button(prompts, this, "export_md_button", "Export MD", ButtonTone::Accent,
                                             [this] { _export("md"); }),
                      10, 3, 3);
    style::add_padded(layout, guarded_button(prompts, this, "export_html_button", "Export HTML", ButtonTone::Accent,
                                             [this] { _export("html"); }),
                      10, 3, 3);
}

void ArtifactsPanel::refresh() {
    artifacts_list_->clear();
    for (const auto& artifact : artifacts_) {
        artifacts_list_->addItem(QString::fromStdString(text_or(artifact, "title", "artifact")));
    }
}

// Falls back to the process's current directory when the current project is empty. The folder is
// created on each call, so merely asking for the path can change the disk, and a folder that
// cannot be made throws.
std::string ArtifactsPanel::_artifacts_dir() {
    std::string project = context_.current_project();
    fs::path base = project.empty() ? fs::current_path() : path_from_text(project);
    fs::path dir = base / ".tovu" / "artifacts";
    fs::create_directories(dir);
    return path_text(dir);
}

void ArtifactsPanel::_create_artifact() {
    std::string content = trim(chat_text_());
    // The trimmed text is what gets stored, so a chat of nothing but blanks counts as empty.
    if (content.empty()) {
        context_.prompts.warning(window(), "Workspace", "Chat is empty.");
        return;
    }
    // Numbering goes on from the run's count, but past any file an earlier run left in the folder:
    // a new artifact never replaces one. A folder that cannot be made or read still leaves the
    // artifact in the list, without its file.
    std::size_t number = artifacts_.size() + 1;
    // Reads number by reference, so it has to run after the search below has ended. With one
    // artifact listed and artifact-2.md and artifact-3.md in the folder, number starts at 2 and
    // ends at 4, and title and file name both carry 4.
    auto add = [&] {
        const std::string title = "artifact-" + std::to_string(number);
        artifacts_.push_back(Json{{"title", title}, {"content", content}});
        // The file stays in this project's folder; the record carries the body to the other devices.
        record_artifact(*context_.sdk.sync, {.title = title, .body = content});
    };
    fs::path dir;
    try {
        dir = path_from_text(_artifacts_dir());
        std::error_code ec;
        while (fs::exists(dir / ("artifact-" + std::to_string(number) + ".md"), ec)) ++number;
        // Given an error code, exists() returns false instead of throwing, which ends the loop
        // just as a free name does; only ec tells the two apart.
        if (ec) throw Error("cannot look into the artifacts folder " + path_text(dir) + ": " + ec.message());
    } catch (...) {
        add();
        refresh();
        throw;
    }
    add();
    write_text_file(dir / ("artifact-" + std::to_string(number) + ".md"), content);
    refresh();
}

void ArtifactsPanel::_export(const std::string& fmt) {
    if (artifacts_.empty()) {
        context_.prompts.warning(window(), "Workspace", "No artifacts to export.");
        return;
    }
    auto path = context_.prompts.pick_save_file(window(), "." + fmt);
    if (!path) return;
    // A fmt other than "html" gives Markdown, while the suffix offered above is still made from
    // fmt.
    std::string content = fmt == "html" ? artifacts_html(artifacts_) : artifacts_markdown(artifacts_);
    write_text_file(path_from_text(*path), content);
    context_.prompts.information(window(), "Workspace", "Exported to " + *path);
}

}  // namespace tovu::app
