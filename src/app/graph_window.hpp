#pragma once
// The window of the "Graph view" button: a filter box, the graph, and the links and backlinks of
// the note last clicked.
#include <QDialog>

#include "tovu_client_sdk/vault/link_graph.hpp"

class QLabel;
class QLineEdit;
class QListWidget;

namespace tovu::app {

class GraphView;

class GraphWindow : public QDialog {
    Q_OBJECT

public:
    GraphWindow(QWidget* parent, LinkGraph graph);

    GraphView* view() const { return view_; }

private:
    void show_links_of(int node);

    GraphView* view_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QLabel* selected_ = nullptr;
    QListWidget* links_ = nullptr;
};

}  // namespace tovu::app
