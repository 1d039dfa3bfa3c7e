/*
 * Draws a link graph that can be panned, zoomed, filtered and clicked. set_graph starts
 * force_layout on a worker thread, which hands its points to take_layout on the widget's own
 * thread; that builds a grid over them, fits the view and emits layout_finished. The same node
 * index is used in graph_.nodes(), points_, matches_ and the grid cells, so these have to change
 * together. Painting and hit testing look nodes up through the grid and convert between world and
 * screen with origin_, the world point at the widget's top left corner, and scale_, the pixels per
 * world unit.
 */
#include "app/graph_view.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace tovu::app {
namespace {

// Below this many pixels per world unit, names are not drawn and links are drawn faintly.
constexpr double kLabelScale = 1.5;
// With more nodes than this in view, labelled() leaves out their names altogether instead of
// picking some; the chosen note and its neighbours keep theirs.
constexpr int kMaxLabels = 400;
constexpr std::size_t kMaxFarLinks = 4000;

}  // namespace

// Mouse tracking delivers moves with no button held, which hovering depends on. The opaque
// attribute stops Qt from clearing the background first, so paintEvent must fill the whole
// rectangle itself.
GraphView::GraphView(QWidget* parent) : QWidget(parent) {
    setObjectName("graph_view");
    setMouseTracking(true);
    setMinimumSize(480, 360);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// The worker's lambda holds `this`, so the thread has to end before the members go. Setting the
// flag first keeps the join short, because the layout looks at it between steps.
GraphView::~GraphView() {
    if (cancel_) cancel_->store(true);
    if (worker_.joinable()) worker_.join();
}

// Replaces the graph and resets what belonged to the old one: status, selection, filter and
// positions. Until the new layout arrives points_ is empty while graph_ is already filled, so code
// that indexes points_ must check laid_out_ or the grid first.
void GraphView::set_graph(LinkGraph graph) {
    if (cancel_) cancel_->store(true);
    // Assigning to a std::thread that is still joinable ends the program, so the old worker is
    // joined before worker_ is set again below.
    if (worker_.joinable()) worker_.join();
    graph_ = std::move(graph);
    status_.clear();
    laid_out_ = false;
    fitted_ = false;
    selected_ = hovered_ = -1;
    points_.clear();
    matches_.assign(graph_.nodes().size(), false);
    filtering_ = false;
    // A new flag for each run, since the old one stays set. The lambda shares its ownership, and
    // force_layout gets a bare pointer to it.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    auto cancel = cancel_;
    const std::size_t count = graph_.nodes().size();
    // The worker gets its own copy of the links, so it never reads graph_ while the widget's
    // thread uses it.
    auto links = graph_.links();
    worker_ = std::thread([this, cancel, count, links = std::move(links)] {
        auto points = force_layout(count, links, {.threads = 2, .cancel = cancel.get()});
        // A cancelled layout returns half-settled positions, which are dropped here.
        if (cancel->load()) return;
        // The queued connection runs take_layout from the event loop of the widget's thread, the
        // one on which widgets may be touched.
        QMetaObject::invokeMethod(this, [this, points = std::move(points)]() mutable { take_layout(std::move(points)); },
                                  Qt::QueuedConnection);
    });
    update();
}

// A text that is not empty is painted in place of the graph, until an empty one is set or
// set_graph clears it.
void GraphView::set_status(const QString& text) {
    status_ = text;
    update();
}

// The grid comes before the fit, because fit() takes the graph's extent from the grid's corner,
// columns and rows.
void GraphView::take_layout(std::vector<GraphPoint> points) {
    points_ = std::move(points);
    laid_out_ = true;
    build_grid();
    fit();
    update();
    emit layout_finished();
}

// Sorts the nodes into square cells stored row by row, so that a lookup by place need not go
// through all nodes.
void GraphView::build_grid() {
    cells_.clear();
    if (points_.empty()) return;
    float max_x = points_[0].x, max_y = points_[0].y;
    min_x_ = max_x, min_y_ = max_y;
    for (const auto& p : points_) {
        min_x_ = std::min(min_x_, p.x), max_x = std::max(max_x, p.x);
        min_y_ = std::min(min_y_, p.y), max_y = std::max(max_y, p.y);
    }
    // About four nodes a cell on average.
    const float area = std::max(1.0f, (max_x - min_x_) * (max_y - min_y_));
    // For example, 100 nodes over 100 by 100 units give sqrt(10000 * 4 / 100) = 20 units a cell.
    // The lower bound of 5 keeps crowded graphs from getting tiny cells.
    cell_ = std::max(5.0f, std::sqrt(area * 4 / static_cast<float>(points_.size())));
    // The extra column and row hold the nodes on the far edge: with an extent of 100 and cells of
    // 20, a node at 100 falls in column 5, the sixth.
    columns_ = static_cast<int>((max_x - min_x_) / cell_) + 1;
    rows_ = static_cast<int>((max_y - min_y_) / cell_) + 1;
    cells_.assign(static_cast<std::size_t>(columns_) * rows_, {});
    for (std::uint32_t n = 0; n < points_.size(); ++n) {
        const int cx = static_cast<int>((points_[n].x - min_x_) / cell_);
        const int cy = static_cast<int>((points_[n].y - min_y_) / cell_);
        cells_[static_cast<std::size_t>(cy) * columns_ + cx].push_back(n);
    }
}

// Centres the whole grid with a tenth of the tighter dimension left free. A grid of 120 by 120
// units in a widget of 480 by 360 gets min(4, 3) * 0.9 = 2.7 pixels per unit. Without points or
// width it returns with fitted_ unchanged, so a later resize can try again.
void GraphView::fit() {
    if (points_.empty() || width() <= 0) return;
    const double w = columns_ * cell_, h = rows_ * cell_;
    scale_ = std::min(width() / std::max(1.0, w), height() / std::max(1.0, h)) * 0.9;
    origin_ = QPointF(min_x_ + w / 2 - width() / 2.0 / scale_, min_y_ + h / 2 - height() / 2.0 / scale_);
    fitted_ = true;
}

// Centres the view on the given nodes, or on the whole graph when there are none. The indices must
// be valid in points_.
void GraphView::fit_to(const std::vector<std::uint32_t>& nodes) {
    if (nodes.empty() || points_.empty() || width() <= 0) return fit();
    float x0 = points_[nodes[0]].x, x1 = x0, y0 = points_[nodes[0]].y, y1 = y0;
    for (const auto n : nodes) {
        x0 = std::min(x0, points_[n].x), x1 = std::max(x1, points_[n].x);
        y0 = std::min(y0, points_[n].y), y1 = std::max(y1, points_[n].y);
    }
    // A single match is shown close enough for its name to be read.
    const double w = std::max(1.0f, x1 - x0) + 20, h = std::max(1.0f, y1 - y0) + 20;
    // One node gives a box of 21 by 21 units, which in 480 by 360 pixels would ask for a scale of
    // about 13.7; the cap makes it 4, still above kLabelScale.
    scale_ = std::clamp(std::min(width() / w, height() / h) * 0.8, 0.005, 4.0);
    origin_ = QPointF((x0 + x1) / 2 - width() / 2.0 / scale_, (y0 + y1) / 2 - height() / 2.0 / scale_);
    fitted_ = true;
}

// In world units. The square root makes the dot's area, not its width, grow roughly with the
// backlinks: none gives 0.8, nine give 2.6.
float GraphView::radius_of(std::uint32_t node) const {
    return 0.8f + 0.6f * std::sqrt(static_cast<float>(graph_.nodes()[node].backlinks));
}

QPointF GraphView::screen_position(std::uint32_t node) const {
    return (QPointF(points_[node].x, points_[node].y) - origin_) * scale_;
}

QPointF GraphView::to_world(QPointF screen) const { return screen / scale_ + origin_; }

// Returns the node whose centre is nearest among those within reach of the point, or -1. It looks
// through the point's cell and the eight around it, and skips nodes that are not shown.
int GraphView::node_at(QPointF point) const {
    if (!laid_out_ || cells_.empty()) return -1;
    const QPointF w = to_world(point);
    // A dot is at least a few pixels wide on screen, so a near miss still hits it.
    const double slack = 4 / scale_;
    // A plain cast rounds towards zero and would put a point just left of the grid in column 0;
    // floor gives -1.
    const int cx = static_cast<int>(std::floor((w.x() - min_x_) / cell_));
    const int cy = static_cast<int>(std::floor((w.y() - min_y_) / cell_));
    int best = -1;
    double best_d2 = 0;
    for (int y = cy - 1; y <= cy + 1; ++y) {
        for (int x = cx - 1; x <= cx + 1; ++x) {
            if (x < 0 || y < 0 || x >= columns_ || y >= rows_) continue;
            for (const std::uint32_t n : cells_[static_cast<std::size_t>(y) * columns_ + x]) {
                if (!shows(n)) continue;
                const double dx = points_[n].x - w.x(), dy = points_[n].y - w.y();
                const double reach = radius_of(n) + slack;
                const double d2 = dx * dx + dy * dy;
                if (d2 <= reach * reach && (best < 0 || d2 < best_d2)) best = static_cast<int>(n), best_d2 = d2;
            }
        }
    }
    return best;
}

// Matches names without regard to case and moves the view to the matches that are shown. An empty
// text ends filtering and leaves the view where it is, as does a text that matches nothing. Before
// the layout is there, the matches are only recorded.
void GraphView::set_filter(const QString& text) {
    filtering_ = !text.isEmpty();
    std::vector<std::uint32_t> found;
    for (std::uint32_t n = 0; n < matches_.size(); ++n) {
        matches_[n] = filtering_ && QString::fromStdString(graph_.nodes()[n].name).contains(text, Qt::CaseInsensitive);
        if (matches_[n] && shows(n)) found.push_back(n);
    }
    if (laid_out_ && filtering_ && !found.empty()) fit_to(found);
    update();
}

void GraphView::set_show_others(bool show) {
    show_others_ = show;
    // labelled() adds the chosen node without asking shows(), so a node that is now hidden must
    // not stay chosen.
    if (selected_ >= 0 && !shows(static_cast<std::uint32_t>(selected_))) selected_ = -1;
    update();
}

std::vector<std::uint32_t> GraphView::visible_nodes() const {
    std::vector<std::uint32_t> visible;
    if (cells_.empty()) return visible;
    // The grid cells in view, with a margin of one cell.
    const QPointF top_left = to_world(QPointF(0, 0)), bottom_right = to_world(QPointF(width(), height()));
    // Clamping to the grid also covers a view panned right off the graph: the first column then
    // exceeds the last and the loops do not run.
    const int x0 = std::max(0, static_cast<int>((top_left.x() - min_x_) / cell_) - 1);
    const int y0 = std::max(0, static_cast<int>((top_left.y() - min_y_) / cell_) - 1);
    const int x1 = std::min(columns_ - 1, static_cast<int>((bottom_right.x() - min_x_) / cell_) + 1);
    const int y1 = std::min(rows_ - 1, static_cast<int>((bottom_right.y() - min_y_) / cell_) + 1);
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            for (const auto n : cells_[static_cast<std::size_t>(y) * columns_ + x]) {
                if (shows(n)) visible.push_back(n);
            }
        }
    }
    return visible;
}

// Returns the nodes to name, in index order and without repeats.
std::vector<std::uint32_t> GraphView::labelled() const {
    std::vector<std::uint32_t> out;
    if (!laid_out_) return out;
    if (selected_ >= 0) {
        out.push_back(static_cast<std::uint32_t>(selected_));
        for (const auto& [from, to] : graph_.links()) {
            if (static_cast<int>(from) == selected_ && shows(to)) out.push_back(to);
            if (static_cast<int>(to) == selected_ && shows(from)) out.push_back(from);
        }
    }
    if (scale_ >= kLabelScale) {
        const auto visible = visible_nodes();
        if (static_cast<int>(visible.size()) <= kMaxLabels) out.insert(out.end(), visible.begin(), visible.end());
    }
    // A node can be added more than once, as a neighbour linked in both directions or as one that
    // is also in view.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void GraphView::paint_legend(QPainter& painter) {
    struct Entry {
        const char* text;
        QColor colour;
        int shape;  // 0 dot, 1 ring, 2 square
    };
    std::vector<Entry> entries{{"note (larger: more backlinks)", QColor("#38bdf8"), 0}};
    if (show_others_) {
        entries.push_back({"attachment (image, PDF, ...)", QColor("#4ade80"), 2});
        entries.push_back({"unresolved link target", QColor("#f472b6"), 1});
    }
    if (filtering_) entries.push_back({"matches the filter", QColor("#facc15"), 0});
    const int line = fontMetrics().height() + 2;
    // The box grows upwards from 8 pixels above the bottom edge: four entries of 18 pixels make it
    // 80 high, with its top at height() - 88.
    const QRect box(8, height() - 8 - line * static_cast<int>(entries.size()) - 8, 250,
                    line * static_cast<int>(entries.size()) + 8);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QColor("#334155"));
    painter.setBrush(QColor("#0b1220"));
    painter.drawRect(box);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const QPointF at(box.left() + 14, box.top() + 4 + line * (static_cast<double>(i) + 0.5));
        const Entry& e = entries[i];
        painter.setPen(e.shape == 1 ? QPen(e.colour, 1.5) : QPen(Qt::NoPen));
        painter.setBrush(e.shape == 1 ? QBrush(Qt::NoBrush) : QBrush(e.colour));
        if (e.shape == 2) {
            painter.drawRect(QRectF(at.x() - 4, at.y() - 4, 8, 8));
        } else {
            painter.drawEllipse(at, 4.5, 4.5);
        }
        painter.setPen(QColor("#cbd5e1"));
        painter.drawText(QPointF(at.x() + 12, at.y() + fontMetrics().ascent() / 2.0 - 1), e.text);
    }
}

void GraphView::pan_by(QPointF pixels) {
    // Moving the origin back moves the picture forward: at scale 2, a drag of 10 pixels to the
    // right lowers origin_ by 5 units.
    origin_ -= pixels / scale_;
    update();
}

// Paints from back to front: links, the chosen note's links, nodes, names, legend.
void GraphView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor("#0f172a"));
    if (!status_.isEmpty() || !laid_out_ || points_.empty()) {
        painter.setPen(QColor("#cbd5e1"));
        painter.drawText(rect().adjusted(20, 20, -20, -20), Qt::AlignCenter | Qt::TextWordWrap,
                         !status_.isEmpty()        ? status_
                         : graph_.nodes().empty() ? QString("No notes")
                                                  : QString("Laying out..."));
        return;
    }
    // Smooth edges only up close, where few shapes are in view.
    painter.setRenderHint(QPainter::Antialiasing, scale_ >= kLabelScale);
    const std::vector<std::uint32_t> visible = visible_nodes();
    std::vector<bool> shown(points_.size(), false);
    for (const auto n : visible) shown[n] = true;

    // Links with an end in view, in an opaque colour: blending thousands of lines costs twenty
    // times as much. Zoomed out, where links are many, only the short ones are drawn; the long
    // ones appear as the view closes in. The chosen note's links are always drawn, brighter.
    const bool close_up = scale_ >= kLabelScale;
    // Compared with squared lengths in pixels, which saves a root per link: 60 by 50 gives 6100
    // and is drawn, 60 by 60 gives 7200 and is not. The close-up value is in effect no limit.
    const double longest = close_up ? 1e12 : 80.0 * 80.0;
    painter.setPen(QPen(close_up ? QColor("#64748b") : QColor("#2a3649"), 0));
    std::vector<QLineF> lines;
    std::vector<QLineF> chosen;
    for (const auto& [from, to] : graph_.links()) {
        if (!shows(from) || !shows(to)) continue;
        const bool picked = static_cast<int>(from) == selected_ || static_cast<int>(to) == selected_;
        if (!picked && !shown[from] && !shown[to]) continue;
        const QLineF line(screen_position(from), screen_position(to));
        if (picked) {
            chosen.push_back(line);
        } else if (line.dx() * line.dx() + line.dy() * line.dy() <= longest) {
            lines.push_back(line);
        }
    }
    // Beyond a few thousand lines a zoomed-out view shows no more structure, only costs more:
    // every so many is drawn, the same ones from frame to frame.
    if (!close_up && lines.size() > kMaxFarLinks) {
        // Rounded up so that the limit holds: 9000 lines give a stride of 3 and 3000 kept. Moving
        // them down in place works because `kept` never passes `i`.
        const std::size_t stride = (lines.size() + kMaxFarLinks - 1) / kMaxFarLinks;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < lines.size(); i += stride) lines[kept++] = lines[i];
        lines.resize(kept);
    }
    painter.drawLines(lines.data(), static_cast<int>(lines.size()));
    painter.setPen(QPen(QColor("#f8fafc"), 0));
    painter.drawLines(chosen.data(), static_cast<int>(chosen.size()));

    const QColor note_colour("#38bdf8"), match_colour("#facc15"), dim_colour("#334155"), hollow_colour("#f472b6"),
        file_colour("#4ade80");
    for (const auto n : visible) {
        const QPointF at = screen_position(n);
        // Keeps a dot at least a pixel in radius, however far out the view is.
        const double r = std::max(1.0, radius_of(n) * scale_);
        const auto kind = graph_.nodes()[n].kind;
        QColor colour = kind == LinkGraph::Kind::Note         ? note_colour
                        : kind == LinkGraph::Kind::Attachment ? file_colour
                                                              : hollow_colour;
        // Later choices win: the filter's colours replace those of the kind, and white for the
        // chosen or hovered node replaces both.
        if (filtering_) colour = matches_[n] ? match_colour : dim_colour;
        if (static_cast<int>(n) == selected_ || static_cast<int>(n) == hovered_) colour = QColor("#ffffff");
        if (kind == LinkGraph::Kind::Unresolved) {
            painter.setPen(QPen(colour, 1.2));
            painter.setBrush(Qt::NoBrush);
        } else {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
        }
        if (kind == LinkGraph::Kind::Attachment) {
            painter.drawRect(QRectF(at.x() - r, at.y() - r, 2 * r, 2 * r));
        } else {
            painter.drawEllipse(at, r, r);
        }
    }
    // Names: the chosen note and its neighbours at any zoom, on a dark band so that they read over
    // the lines; every name in view when close up.
    const QFontMetrics metrics = fontMetrics();
    for (const auto n : labelled()) {
        const QPointF at = screen_position(n) + QPointF(radius_of(n) * scale_ + 3, 4);
        const QString name = QString::fromStdString(graph_.nodes()[n].name);
        const bool picked = static_cast<int>(n) == selected_;
        if (!close_up || picked) {
            painter.fillRect(QRectF(at.x() - 2, at.y() - metrics.ascent(), metrics.horizontalAdvance(name) + 4,
                                    metrics.height()),
                             QColor(15, 23, 42, 220));
        }
        painter.setPen(picked ? QColor("#ffffff") : QColor("#e2e8f0"));
        painter.drawText(at, name);
    }
    paint_legend(painter);
}

// Qt sends press, release, double click, release, so a listener normally gets node_clicked before
// this signal and once more after it.
void GraphView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const int node = node_at(event->position());
    if (node >= 0) emit node_double_clicked(node);
}

void GraphView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    dragging_ = true;
    moved_ = false;
    drag_from_ = event->position();
}

void GraphView::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) {
        const QPointF delta = event->position() - drag_from_;
        // drag_from_ stays put until the pointer is more than 2 pixels away, so a shaky click
        // remains a click. Steps of 1 pixel add up to 3, and the pan then starts with all 3.
        if (std::abs(delta.x()) + std::abs(delta.y()) > 2) moved_ = true;
        if (moved_) {
            pan_by(delta);
            drag_from_ = event->position();
        }
        return;
    }
    const int node = node_at(event->position());
    if (node != hovered_) {
        hovered_ = node;
        update();
    }
    if (node >= 0) {
        QToolTip::showText(event->globalPosition().toPoint(), QString::fromStdString(graph_.nodes()[node].name), this);
    } else {
        QToolTip::hideText();
    }
}

// A release after a pan chooses nothing. A click on an empty spot clears the selection and emits
// no signal.
void GraphView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    dragging_ = false;
    if (moved_) return;
    const int node = node_at(event->position());
    selected_ = node;
    update();
    if (node >= 0) emit node_clicked(node);
}

void GraphView::wheelEvent(QWheelEvent* event) {
    const QPointF anchor = event->position();
    const QPointF before = to_world(anchor);
    // A usual wheel notch of 120 zooms by about 1.2, and the same notch back undoes it.
    const double factor = std::pow(1.0015, event->angleDelta().y());
    scale_ = std::clamp(scale_ * factor, 0.005, 50.0);
    // Solves to_world(anchor) == before for the new scale, so the spot under the pointer stays
    // there. It uses the clamped scale, so the view does not slide at the zoom limits.
    origin_ = before - anchor / scale_;
    update();
}

// Fits only when no fit has succeeded for this graph yet, so resizing does not undo the user's own
// pan and zoom.
void GraphView::resizeEvent(QResizeEvent*) {
    if (laid_out_ && !fitted_) fit();
}

}  // namespace tovu::app
