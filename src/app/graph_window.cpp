#include "app/graph_window.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

#include "app/graph_view.hpp"

namespace tovu::app {

GraphWindow::GraphWindow(QWidget* parent, LinkGraph graph) : QDialog(parent) {
    setObjectName("graph_window");
    setWindowTitle("Graph view");
    resize(1100, 720);
    auto* layout = new QVBoxLayout(this);
    filter_ = new QLineEdit;
    filter_->setObjectName("graph_filter");
    filter_->setPlaceholderText("Filter notes by name");
    layout->addWidget(filter_);
    auto* row = new QHBoxLayout;
    view_ = new GraphView;
    row->addWidget(view_, 1);
    auto* side = new QVBoxLayout;
    selected_ = new QLabel("Click a note to list its links");
    selected_->setObjectName("graph_selected");
    selected_->setWordWrap(true);
    side->addWidget(selected_);
    links_ = new QListWidget;
    links_->setObjectName("graph_links");
    side->addWidget(links_, 1);
    auto* side_widget = new QWidget;
    side_widget->setLayout(side);
    side_widget->setFixedWidth(280);
    row->addWidget(side_widget);
    layout->addLayout(row, 1);

    connect(filter_, &QLineEdit::textChanged, view_, &GraphView::set_filter);
    connect(view_, &GraphView::node_clicked, this, &GraphWindow::show_links_of);
    view_->set_graph(std::move(graph));
}

void GraphWindow::show_links_of(int node) {
    const LinkGraph& graph = view_->graph();
    const auto& nodes = graph.nodes();
    const auto& picked = nodes[static_cast<std::size_t>(node)];
    selected_->setText(QString::fromStdString(picked.name + (picked.note ? "" : " (no such note)") + "\n" +
                                              std::to_string(picked.backlinks) + " backlinks"));
    links_->clear();
    for (const auto& [from, to] : graph.links()) {
        if (static_cast<int>(from) == node) links_->addItem(QString::fromStdString("→ " + nodes[to].name));
    }
    for (const auto& [from, to] : graph.links()) {
        if (static_cast<int>(to) == node) links_->addItem(QString::fromStdString("← " + nodes[from].name));
    }
}

}  // namespace tovu::app
