#pragma once
// SearchBox: the window's search over notes and conversations (Ctrl+K). Each pause in typing
// searches the full-text index on a worker (the window stays live; a search still running when the
// text changes again is followed by one for the newest text), and shows the best matches with their
// passage. Return or a double-click opens the note in the vault's browser, or the conversation at
// the match.
#include <QDialog>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "app/background_job.hpp"
#include "tovu_client_sdk/store/search_records.hpp"

class QLabel;
class QLineEdit;
class QListWidget;

namespace tovu {
class SearchIndex;
}

namespace tovu::app {

class SearchBox : public QDialog {
    Q_OBJECT

public:
    SearchBox(QWidget* parent, std::shared_ptr<SearchIndex> index);

    // Shows the box with its field focused and its text selected.
    void open_box();
    // Searches for the field's text now (typing waits for a pause).
    void search_now();
    bool searching() const { return job_.running(); }
    const std::vector<SearchHit>& hits() const { return hits_; }
    // Opens the hit of that row.
    void open_hit(int row);

    // The first word a passage marks as matched ("**word**"), "" when none.
    static std::string marked_word(const std::string& snippet);
    // A passage on one line as the list shows it: rich text with the matched words bold, or
    // plain text without the marks (what the row reads out and copies).
    static QString passage(const std::string& snippet, bool rich);
    // The role under which a row keeps its rich form.
    static constexpr int kRichRole = Qt::UserRole + 1;

signals:
    void note_chosen(const QString& vault_root, const QString& rel_path);
    void message_chosen(const QString& conversation_id, const QString& word);

private:
    void show_hits(const Json& result);

    std::shared_ptr<SearchIndex> index_;
    QLineEdit* field_ = nullptr;
    QListWidget* results_ = nullptr;
    QLabel* status_ = nullptr;
    QTimer pause_;
    std::vector<SearchHit> hits_;
    bool again_ = false;  // the text changed while a search ran
    BackgroundJob job_;   // last: its end waits for the worker
};

}  // namespace tovu::app
