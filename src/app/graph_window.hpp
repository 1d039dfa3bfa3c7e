#pragma once
// The window of the "Graph view" button: a filter box, the graph, and the links and backlinks of
// the note last clicked. It opens at once: the graph is read on a worker while the window shows
// how far the read has come, and appears when read. A read error shows in the window; Stop or
// closing the window cancels the read.
#include <QDialog>

#include <functional>

#include "app/vault_read_job.hpp"
#include "tovu_client_sdk/vault/link_graph.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace tovu::app {

class GraphView;

class GraphWindow : public QDialog {
    Q_OBJECT

public:
    // Reads the graph through `read` on a worker thread, at once.
    using Reader = std::function<LinkGraph(const VaultRead&)>;
    GraphWindow(QWidget* parent, Reader read);

    GraphView* view() const { return view_; }
    bool reading() const { return job_.running(); }

    // Closing cancels a read still running.
    void done(int result) override;

signals:
    // The read has ended: with the graph shown, an error shown, or stopped.
    void read_finished();
    // A note was double-clicked: its path in the vault.
    void open_note(const QString& rel_path);

private:
    void show_links_of(int node);

    GraphView* view_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QCheckBox* others_ = nullptr;
    QPushButton* stop_ = nullptr;
    QLabel* selected_ = nullptr;
    QListWidget* links_ = nullptr;
    VaultReadJob job_;
};

}  // namespace tovu::app
