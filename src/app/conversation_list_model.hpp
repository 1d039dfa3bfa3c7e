#pragma once
// ConversationListModel: the conversations list's rows. An entry shows the id shortened to its
// first eight characters and the title (the view elides it at its end); the tooltip holds the
// full "id | title"; the full id is kept in the model, and selection reads it from there, never
// from the shown text. Rows are read a page at a time as the view scrolls to them, so that a
// window over thousands of conversations starts as fast as one over a few.
#include <QAbstractListModel>

#include <functional>
#include <string>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu::app {

inline constexpr int kShortIdChars = 8;

class ConversationListModel : public QAbstractListModel {
    Q_OBJECT

public:
    static constexpr int IdRole = Qt::UserRole + 1;

    static constexpr int kPageRows = 200;
    // Reads at most `limit` conversations from row `offset` on, in the list's order.
    using PageReader = std::function<Json(int offset, int limit)>;

    using QAbstractListModel::QAbstractListModel;

    // Forgets every row and reads the first page again through `read_page`.
    void reset(PageReader read_page);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    // The row of that id, reading further pages until it is found; -1 when it is not listed.
    int row_of(const std::string& id);
    std::string id_at(int row) const;

private:
    struct Row {
        std::string id;
        std::string title;
    };
    void append_page(int limit);

    PageReader read_page_;
    std::vector<Row> rows_;
    bool exhausted_ = true;
};

}  // namespace tovu::app
