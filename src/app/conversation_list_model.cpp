#include "app/conversation_list_model.hpp"

#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu::app {

void ConversationListModel::reset(const Json& conversations) {
    beginResetModel();
    rows_.clear();
    for (const auto& conversation : conversations) {
        rows_.push_back({conversation.contains("id") ? to_text(conversation["id"]) : "",
                         conversation.contains("title") ? to_text(conversation["title"]) : ""});
    }
    endResetModel();
}

int ConversationListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ConversationListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(utf8_prefix(row.id, kShortIdChars) + " | " + row.title);
        case Qt::ToolTipRole:
        case Qt::AccessibleTextRole:
            return QString::fromStdString(row.id + " | " + row.title);
        case IdRole:
            return QString::fromStdString(row.id);
        default:
            return {};
    }
}

int ConversationListModel::row_of(const std::string& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].id == id) return static_cast<int>(i);
    }
    return -1;
}

std::string ConversationListModel::id_at(int row) const {
    if (row < 0 || row >= rowCount()) return "";
    return rows_[static_cast<std::size_t>(row)].id;
}

}  // namespace tovu::app
