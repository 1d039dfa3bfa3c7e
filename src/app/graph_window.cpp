/*
 * Builds the dialog, starts the read as the constructor's last step, and turns what comes back
 * into either a drawn graph or a line of status text. Progress and outcome both go to the view
 * through set_status until a graph can replace them. After that the view drives the window: its
 * signals carry a node index, which is looked up in the view's own graph to fill the side list or
 * to name the note to open. Filter box and check box are wired straight to the view, so no copy of
 * their state is kept here.
 */
#include "app/graph_window.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/graph_view.hpp"

namespace tovu::app {

GraphWindow::GraphWindow(QWidget* parent, Reader read) : QDialog(parent) {
    setObjectName("graph_window");
    setWindowTitle("Graph view");
    resize(1100, 720);
    // The widgets below are mostly made without a parent. Adding them to layouts that end up in
    // this one makes the dialog their owner, so it deletes them.
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    filter_ = new QLineEdit;
    filter_->setObjectName("graph_filter");
    filter_->setPlaceholderText("Filter notes by name");
    filter_->setAccessibleName("Filter notes by name");
    top->addWidget(filter_, 1);
    others_ = new QCheckBox("Attachments and unresolved links");
    others_->setObjectName("graph_show_others");
    others_->setAccessibleName("Show attachments and unresolved links");
    others_->setChecked(true);
    top->addWidget(others_);
    stop_ = new QPushButton("Stop");
    stop_->setObjectName("graph_stop");
    stop_->setToolTip("Stop reading the vault");
    top->addWidget(stop_);
    layout->addLayout(top);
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
    connect(others_, &QCheckBox::toggled, view_, &GraphView::set_show_others);
    // A double-click opens the note in the vault's browser.
    connect(view_, &GraphView::node_double_clicked, this, [this](int node) {
        const auto& picked = view_->graph().nodes()[static_cast<std::size_t>(node)];
        // Attachments and unresolved targets have no note to open, so a double-click on them does
        // nothing.
        if (picked.note()) emit open_note(QString::fromStdString(picked.name));
    });
    connect(stop_, &QPushButton::clicked, this, [this] { job_.stop(); });

    // Written by the worker before it posts the outcome, read here only after.
    auto graph = std::make_shared<LinkGraph>();
    // Started last because the callbacks use view_, stop_ and filter_, which must exist by then.
    // The shared pointer keeps the graph alive for whichever of the two lambdas holding it goes
    // last.
    job_.start(
        this, [read = std::move(read), graph](const VaultRead& watch) { *graph = read(watch); },
        [this](const QString& progress) { view_->set_status(progress); },
        [this, graph](const JobOutcome& outcome) {
            stop_->hide();
            // Tested before the error, so a stopped read that also carries an error still shows as
            // stopped.
            if (outcome.stopped) {
                view_->set_status("Stopped: the vault was not read to its end.");
            } else if (!outcome.error.empty()) {
                view_->set_status(QString::fromStdString("Cannot read the vault: " + outcome.error));
            } else {
                view_->set_graph(std::move(*graph));
                // Runs after set_graph because matches depend on the nodes: text typed earlier was
                // matched against a view that had no graph yet.
                view_->set_filter(filter_->text());  // typed while the vault was read
            }
            emit read_finished();
        });
}

// Qt's accept, reject and the title bar's close button all come through here, so one override
// cancels the read on each of them.
void GraphWindow::done(int result) {
    job_.stop();
    QDialog::done(result);
}

void GraphWindow::show_links_of(int node) {
    const LinkGraph& graph = view_->graph();
    const auto& nodes = graph.nodes();
    const auto& picked = nodes[static_cast<std::size_t>(node)];
    selected_->setText(QString::fromStdString(picked.name + (picked.kind == LinkGraph::Kind::Unresolved   ? " (no such note)"
                                                             : picked.kind == LinkGraph::Kind::Attachment ? " (attachment)"
                                                                                                          : "") + "\n" +
                                              std::to_string(picked.backlinks) + " backlinks"));
    links_->clear();
    // Two passes over all links put the outgoing ones ahead of the incoming ones. A note that
    // links to itself appears once in each group.
    for (const auto& [from, to] : graph.links()) {
        if (static_cast<int>(from) == node) links_->addItem(QString::fromStdString("→ " + nodes[to].name));
    }
    for (const auto& [from, to] : graph.links()) {
        if (static_cast<int>(to) == node) links_->addItem(QString::fromStdString("← " + nodes[from].name));
    }
}

}  // namespace tovu::app
