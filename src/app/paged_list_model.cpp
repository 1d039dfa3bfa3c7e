/*
 * Serves a Qt list from pages of rows that are read on first use and kept until the next reset.
 * Both data() and id_at() go through row(), which fills the page cache, while rowCount() answers
 * from the length counted in reset(). Until reset() supplies a source the list is empty.
 */
#include "app/paged_list_model.hpp"

#include <algorithm>

namespace tovu::app {

void PagedListModel::reset(Source source) {
    beginResetModel();
    source_ = std::move(source);
    pages_.clear();
    count_ = source_.count ? std::max(source_.count(), 0) : 0;
    endResetModel();
}

const PagedListModel::Row& PagedListModel::row(int index) const {
    static const Row kGone;
    // Row 130 is on page 2 at offset 2, so rows from 128 on are read. The returned reference holds
    // until the next reset, since adding pages to a map does not move the others.
    const int page = index / kPageRows;
    auto it = pages_.find(page);
    if (it == pages_.end()) {
        std::vector<Row> rows;
        if (source_.read_page && source_.row_from) {
            for (const auto& read : source_.read_page(page * kPageRows, kPageRows, count_)) rows.push_back(source_.row_from(read));
        }
        // An empty or short page is kept too, so a missing row does not cause a new read on each
        // paint.
        it = pages_.emplace(page, std::move(rows)).first;
    }
    const auto offset = static_cast<std::size_t>(index % kPageRows);
    return offset < it->second.size() ? it->second[offset] : kGone;
}

int PagedListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count_; }

QVariant PagedListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const Row& shown = row(index.row());
    switch (role) {
        case Qt::DisplayRole:
            return shown.shown;
        case Qt::ToolTipRole:
        case Qt::AccessibleTextRole:
            // Without one of its own the row shows the view's tooltip.
            return shown.tooltip.isEmpty() ? QVariant() : QVariant(shown.tooltip);
        case IdRole:
            return QString::fromStdString(shown.id);
        default:
            return {};
    }
}

int PagedListModel::row_of(const std::string& id) const {
    if (id.empty() || !source_.row_of) return -1;
    const int found = source_.row_of(id, count_);
    return found < count_ ? found : -1;
}

std::string PagedListModel::id_at(int index) const {
    if (index < 0 || index >= rowCount()) return "";
    return row(index).id;
}

}  // namespace tovu::app
