/*
 * Keeps a list model filled page by page from a reader callback, so a view can show a long list
 * before all of it is read. Both the view's scrolling, through canFetchMore and fetchMore, and the
 * search by id end in append_page, which asks for rows from the current row count on. The flag
 * exhausted_ stops all further reading until reset supplies a reader again.
 */
#include "app/conversation_list_model.hpp"

#include <algorithm>

#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu::app {

void ConversationListModel::reset(PageReader read_page) {
    beginResetModel();
    read_page_ = std::move(read_page);
    rows_.clear();
    // An empty reader counts as an exhausted list, so append_page returns before calling it and
    // the model simply stays empty.
    exhausted_ = !read_page_;
    endResetModel();
    // Must follow endResetModel: append_page announces its rows with an insertion of its own, and
    // Qt does not allow that inside a reset.
    append_page(kPageRows);
}

void ConversationListModel::append_page(int limit) {
    if (exhausted_) return;
    Json page = read_page_(static_cast<int>(rows_.size()), limit);
    // A short page is the end of the list; rows added later come with the next reset.
    if (static_cast<int>(page.size()) < limit) exhausted_ = true;
    // An empty page has no last row to announce: the range below would end before it starts.
    if (page.empty()) return;
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(page.size()) - 1);
    for (const auto& conversation : page) {
        rows_.push_back({conversation.contains("id") ? to_text(conversation["id"]) : "",
                         conversation.contains("title") ? to_text(conversation["title"]) : ""});
    }
    endInsertRows();
}

bool ConversationListModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && !exhausted_;
}

void ConversationListModel::fetchMore(const QModelIndex& parent) {
    if (!parent.isValid()) append_page(kPageRows);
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

int ConversationListModel::row_of(const std::string& id) {
    if (id.empty()) return -1;
    std::size_t from = 0;
    while (true) {
        for (std::size_t i = from; i < rows_.size(); ++i) {
            if (rows_[i].id == id) return static_cast<int>(i);
        }
        if (exhausted_) return -1;
        // Rows already compared are skipped in the next pass. Starting from 200 rows, the reads
        // ask for 200, 400 and then 800 more.
        from = rows_.size();
        // Growing pages keep a conversation deep in the list to a few reads.
        append_page(std::max<int>(kPageRows, static_cast<int>(rows_.size())));
    }
}

std::string ConversationListModel::id_at(int row) const {
    if (row < 0 || row >= rowCount()) return "";
    return rows_[static_cast<std::size_t>(row)].id;
}

}  // namespace tovu::app
