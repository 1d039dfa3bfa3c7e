#pragma once
// ConversationListModel: the conversations list's rows. An entry shows the id shortened to its
// first eight characters and the title (the view elides it at its end); the tooltip holds the
// full "id | title"; the full id is kept in the model, and selection reads it from there, never
// from the shown text.
#include <QAbstractListModel>

#include <string>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu::app {

inline constexpr int kShortIdChars = 8;

class ConversationListModel : public QAbstractListModel {
    Q_OBJECT

public:
    static constexpr int IdRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;

    // Replaces every row with the conversations' (id, title), in their order.
    void reset(const Json& conversations);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // The row of that id; -1 when it is not listed.
    int row_of(const std::string& id) const;
    std::string id_at(int row) const;

private:
    struct Row {
        std::string id;
        std::string title;
    };
    std::vector<Row> rows_;
};

}  // namespace tovu::app
