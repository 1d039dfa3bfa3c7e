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
constexpr int kMaxLabels = 400;
constexpr std::size_t kMaxFarLinks = 4000;

}  // namespace

GraphView::GraphView(QWidget* parent) : QWidget(parent) {
    setObjectName("graph_view");
    setMouseTracking(true);
    setMinimumSize(480, 360);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

GraphView::~GraphView() {
    if (cancel_) cancel_->store(true);
    if (worker_.joinable()) worker_.join();
}

void GraphView::set_graph(LinkGraph graph) {
    if (cancel_) cancel_->store(true);
    if (worker_.joinable()) worker_.join();
    graph_ = std::move(graph);
    status_.clear();
    laid_out_ = false;
    fitted_ = false;
    selected_ = hovered_ = -1;
    points_.clear();
    matches_.assign(graph_.nodes().size(), false);
    filtering_ = false;
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    auto cancel = cancel_;
    const std::size_t count = graph_.nodes().size();
    auto links = graph_.links();
    worker_ = std::thread([this, cancel, count, links = std::move(links)] {
        auto points = force_layout(count, links, {.threads = 2, .cancel = cancel.get()});
        if (cancel->load()) return;
        QMetaObject::invokeMethod(this, [this, points = std::move(points)]() mutable { take_layout(std::move(points)); },
                                  Qt::QueuedConnection);
    });
    update();
}

void GraphView::set_status(const QString& text) {
    status_ = text;
    update();
}

void GraphView::take_layout(std::vector<GraphPoint> points) {
    points_ = std::move(points);
    laid_out_ = true;
    build_grid();
    fit();
    update();
    emit layout_finished();
}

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
    cell_ = std::max(5.0f, std::sqrt(area * 4 / static_cast<float>(points_.size())));
    columns_ = static_cast<int>((max_x - min_x_) / cell_) + 1;
    rows_ = static_cast<int>((max_y - min_y_) / cell_) + 1;
    cells_.assign(static_cast<std::size_t>(columns_) * rows_, {});
    for (std::uint32_t n = 0; n < points_.size(); ++n) {
        const int cx = static_cast<int>((points_[n].x - min_x_) / cell_);
        const int cy = static_cast<int>((points_[n].y - min_y_) / cell_);
        cells_[static_cast<std::size_t>(cy) * columns_ + cx].push_back(n);
    }
}

void GraphView::fit() {
    if (points_.empty() || width() <= 0) return;
    const double w = columns_ * cell_, h = rows_ * cell_;
    scale_ = std::min(width() / std::max(1.0, w), height() / std::max(1.0, h)) * 0.9;
    origin_ = QPointF(min_x_ + w / 2 - width() / 2.0 / scale_, min_y_ + h / 2 - height() / 2.0 / scale_);
    fitted_ = true;
}

float GraphView::radius_of(std::uint32_t node) const {
    return 0.8f + 0.6f * std::sqrt(static_cast<float>(graph_.nodes()[node].backlinks));
}

QPointF GraphView::screen_position(std::uint32_t node) const {
    return (QPointF(points_[node].x, points_[node].y) - origin_) * scale_;
}

QPointF GraphView::to_world(QPointF screen) const { return screen / scale_ + origin_; }

int GraphView::node_at(QPointF point) const {
    if (!laid_out_ || cells_.empty()) return -1;
    const QPointF w = to_world(point);
    // A dot is at least a few pixels wide on screen, so a near miss still hits it.
    const double slack = 4 / scale_;
    const int cx = static_cast<int>(std::floor((w.x() - min_x_) / cell_));
    const int cy = static_cast<int>(std::floor((w.y() - min_y_) / cell_));
    int best = -1;
    double best_d2 = 0;
    for (int y = cy - 1; y <= cy + 1; ++y) {
        for (int x = cx - 1; x <= cx + 1; ++x) {
            if (x < 0 || y < 0 || x >= columns_ || y >= rows_) continue;
            for (const std::uint32_t n : cells_[static_cast<std::size_t>(y) * columns_ + x]) {
                const double dx = points_[n].x - w.x(), dy = points_[n].y - w.y();
                const double reach = radius_of(n) + slack;
                const double d2 = dx * dx + dy * dy;
                if (d2 <= reach * reach && (best < 0 || d2 < best_d2)) best = static_cast<int>(n), best_d2 = d2;
            }
        }
    }
    return best;
}

void GraphView::set_filter(const QString& text) {
    filtering_ = !text.isEmpty();
    for (std::size_t n = 0; n < matches_.size(); ++n) {
        matches_[n] = filtering_ && QString::fromStdString(graph_.nodes()[n].name).contains(text, Qt::CaseInsensitive);
    }
    update();
}

void GraphView::pan_by(QPointF pixels) {
    origin_ -= pixels / scale_;
    update();
}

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
    // Only the grid cells in view, with a margin of one cell, are visited.
    const QPointF top_left = to_world(QPointF(0, 0)), bottom_right = to_world(QPointF(width(), height()));
    const int x0 = std::max(0, static_cast<int>((top_left.x() - min_x_) / cell_) - 1);
    const int y0 = std::max(0, static_cast<int>((top_left.y() - min_y_) / cell_) - 1);
    const int x1 = std::min(columns_ - 1, static_cast<int>((bottom_right.x() - min_x_) / cell_) + 1);
    const int y1 = std::min(rows_ - 1, static_cast<int>((bottom_right.y() - min_y_) / cell_) + 1);
    std::vector<std::uint32_t> visible;
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const auto& cell = cells_[static_cast<std::size_t>(y) * columns_ + x];
            visible.insert(visible.end(), cell.begin(), cell.end());
        }
    }
    std::vector<bool> shown(points_.size(), false);
    for (const auto n : visible) shown[n] = true;

    // Links with an end in view, in an opaque colour: blending thousands of lines costs twenty
    // times as much. Zoomed out, where links are many, only the short ones are drawn; the long
    // ones appear as the view closes in. The chosen note's links are always drawn, brighter.
    const bool close_up = scale_ >= kLabelScale;
    const double longest = close_up ? 1e12 : 80.0 * 80.0;
    painter.setPen(QPen(close_up ? QColor("#64748b") : QColor("#2a3649"), 0));
    std::vector<QLineF> lines;
    std::vector<QLineF> chosen;
    for (const auto& [from, to] : graph_.links()) {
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
        const std::size_t stride = (lines.size() + kMaxFarLinks - 1) / kMaxFarLinks;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < lines.size(); i += stride) lines[kept++] = lines[i];
        lines.resize(kept);
    }
    painter.drawLines(lines.data(), static_cast<int>(lines.size()));
    painter.setPen(QPen(QColor("#f8fafc"), 0));
    painter.drawLines(chosen.data(), static_cast<int>(chosen.size()));

    const QColor note_colour("#38bdf8"), match_colour("#facc15"), dim_colour("#334155"), hollow_colour("#f472b6");
    for (const auto n : visible) {
        const QPointF at = screen_position(n);
        const double r = std::max(1.0, radius_of(n) * scale_);
        const bool note = graph_.nodes()[n].note();
        QColor colour = note ? note_colour : hollow_colour;
        if (filtering_) colour = matches_[n] ? match_colour : dim_colour;
        if (static_cast<int>(n) == selected_ || static_cast<int>(n) == hovered_) colour = QColor("#ffffff");
        if (note) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
        } else {
            painter.setPen(QPen(colour, 1.2));
            painter.setBrush(Qt::NoBrush);
        }
        painter.drawEllipse(at, r, r);
    }
    if (scale_ >= kLabelScale && static_cast<int>(visible.size()) <= kMaxLabels) {
        painter.setPen(QColor("#e2e8f0"));
        for (const auto n : visible) {
            const QPointF at = screen_position(n);
            painter.drawText(at + QPointF(radius_of(n) * scale_ + 3, 4), QString::fromStdString(graph_.nodes()[n].name));
        }
    }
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
    const double factor = std::pow(1.0015, event->angleDelta().y());
    scale_ = std::clamp(scale_ * factor, 0.005, 50.0);
    origin_ = before - anchor / scale_;
    update();
}

void GraphView::resizeEvent(QResizeEvent*) {
    if (laid_out_ && !fitted_) fit();
}

}  // namespace tovu::app
