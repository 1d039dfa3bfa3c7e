#pragma once
// The artifacts part of the right column: the run's artifacts, "Create Artifact" and the two
// exports. Artifacts live for the run only; each is also written to the artifacts folder.
#include <QWidget>

#include <functional>
#include <string>

#include "tovu_client_sdk/common/json.hpp"

class QListWidget;

namespace tovu::app {

struct PageContext;

class ArtifactsPanel : public QWidget {
    Q_OBJECT

public:
    // chat_text: the chat area's whole text at the moment an artifact is created.
    ArtifactsPanel(PageContext& context, std::function<std::string()> chat_text, QWidget* parent = nullptr);

    void _create_artifact();
    std::string _artifacts_dir();
    void _export(const std::string& fmt);

    // Refills the list box from the artifacts.
    void refresh();
    const Json& artifacts() const { return artifacts_; }

private:
    PageContext& context_;
    std::function<std::string()> chat_text_;
    Json artifacts_ = Json::array();
    QListWidget* artifacts_list_ = nullptr;
};

}  // namespace tovu::app
