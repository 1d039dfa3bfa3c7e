#pragma once
// The "Graph view" of a vault: its notes as dots sized by their backlinks, unresolved targets as
// hollow dots, links as lines. One widget paints everything; a spatial grid finds what lies under
// the pointer and what is in view, so a vault of 10,000 notes pans smoothly. The layout is
// computed on a worker thread; the widget shows "Laying out..." meanwhile, and before a graph is
// given, whatever its holder tells it (how far the vault's read has come, or why it failed).
#include <QPointF>
#include <QString>
#include <QWidget>

class QPainter;

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/graph_layout.hpp"
#include "tovu_client_sdk/vault/link_graph.hpp"

namespace tovu::app {

class GraphView : public QWidget {
    Q_OBJECT

public:
    explicit GraphView(QWidget* parent = nullptr);
    ~GraphView() override;

    // Shows the graph, laid out on a worker thread (two threads of layout).
    void set_graph(LinkGraph graph);
    // The line shown in place of the graph until one is given; set_graph clears it.
    void set_status(const QString& text);
    const QString& status() const { return status_; }
    // Highlights the nodes whose name holds the text (letter case ignored) and brings them into
    // view; "" highlights none.
    void set_filter(const QString& text);
    // Whether attachments and unresolved targets are drawn (and can be picked) beside the notes.
    void set_show_others(bool show);
    bool shows(std::uint32_t node) const { return show_others_ || graph_.nodes()[node].note(); }
    // The nodes whose names are drawn: the chosen note and its neighbours at any zoom, every node
    // in view when close up.
    std::vector<std::uint32_t> labelled() const;
    double scale() const { return scale_; }
    bool highlighted(std::uint32_t node) const { return filtering_ && matches_[node]; }

    bool laid_out() const { return laid_out_; }
    const LinkGraph& graph() const { return graph_; }
    // Where the node is drawn, in widget coordinates.
    QPointF screen_position(std::uint32_t node) const;
    // The node drawn under the point, or -1.
    int node_at(QPointF point) const;
    // Moves the view by that many pixels, as a drag does.
    void pan_by(QPointF pixels);

signals:
    void node_clicked(int node);
    void node_double_clicked(int node);
    void layout_finished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void take_layout(std::vector<GraphPoint> points);
    void fit();
    // Fits the view to the nodes (all when empty).
    void fit_to(const std::vector<std::uint32_t>& nodes);
    void paint_legend(QPainter& painter);
    std::vector<std::uint32_t> visible_nodes() const;
    void build_grid();
    float radius_of(std::uint32_t node) const;  // in world units
    QPointF to_world(QPointF screen) const;

    LinkGraph graph_;
    std::vector<GraphPoint> points_;
    bool laid_out_ = false;
    QString status_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::thread worker_;

    // World to screen: screen = (world - origin_) * scale_.
    QPointF origin_;
    double scale_ = 1;
    bool fitted_ = false;

    // Spatial grid over the world: cell (cx, cy) lists the nodes whose centre lies in it.
    float cell_ = 50;
    float min_x_ = 0, min_y_ = 0;
    int columns_ = 0, rows_ = 0;
    std::vector<std::vector<std::uint32_t>> cells_;

    std::vector<bool> matches_;
    bool filtering_ = false;
    bool show_others_ = true;
    int hovered_ = -1;
    int selected_ = -1;
    QPointF drag_from_;
    bool dragging_ = false;
    bool moved_ = false;
};

}  // namespace tovu::app
