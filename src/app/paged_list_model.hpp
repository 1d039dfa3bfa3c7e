#pragma once
// PagedListModel: a list read from the store a page at a time. The model knows the list's length
// from the start but reads a row's page only when a view shows it, so that a window over
// thousands of conversations or projects starts as fast as one over a few, and opening at a row
// far down the list reads that one page. A page is about two screens of rows, so that the first
// paint reads little more than it shows. Each row keeps an id (what selection reads, never the
// shown text), the text shown and a tooltip.
#include <QAbstractListModel>
#include <QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu::app {

class PagedListModel : public QAbstractListModel {
    Q_OBJECT

public:
    static constexpr int IdRole = Qt::UserRole + 1;
    static constexpr int kPageRows = 64;

    struct Row {
        std::string id;
        QString shown;
        QString tooltip;
    };
    // Where the rows come from, all in the list's order. The page and the row are told the length
    // counted at the reset, so that neither counts the list again.
    struct Source {
        std::function<int()> count;
        // At most `limit` rows from row `offset` on.
        std::function<Json(int offset, int limit, int counted)> read_page;
        // The row of that id, -1 when it is not listed.
        std::function<int(const std::string& id, int counted)> row_of;
        // What a read row shows.
        std::function<Row(const Json& read)> row_from;
    };

    using QAbstractListModel::QAbstractListModel;

    // Forgets every row read and counts the list again.
    void reset(Source source);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // The row of that id, -1 when it is not listed (or is beyond the rows counted at the reset).
    int row_of(const std::string& id) const;
    std::string id_at(int row) const;
    // How many pages have been read since the reset.
    int pages_read() const { return static_cast<int>(pages_.size()); }

private:
    // The row, reading its page first when it has not been read; a row gone since the count is empty.
    const Row& row(int index) const;

    Source source_;
    int count_ = 0;
    mutable std::map<int, std::vector<Row>> pages_;
};

}  // namespace tovu::app
