/*
 * Searches the index on a worker and lists the matches with their marked words in bold. A change
 * of text restarts a short timer, which leads to search_now(); the worker hands its hits back as
 * JSON, and show_hits() turns them into list rows and the hits_ vector. Row n of the list is
 * hits_[n], which is how open_hit() finds what to announce through its signals. One search runs at
 * a time, with again_ recording that another is wanted.
 */
#include "app/search_box.hpp"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QVBoxLayout>

#include "app/style.hpp"
#include "tovu_client_sdk/search.hpp"

namespace tovu::app {
namespace {

constexpr int kShownHits = 30;
constexpr int kPauseMs = 150;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Paints each row from its rich form, so that the passage's matched words stand out; the
// selection and focus are drawn as for any row.
class RichRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem row = option;
        initStyleOption(&row, index);
        // With its text removed, the style draws just the row's background, selection and focus;
        // the rich text is then painted over them, and the plain text does not show through.
        row.text.clear();
        QStyle* style = row.widget ? row.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &row, painter, row.widget);
        QTextDocument document;
        lay_out(document, row, index);
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette = row.palette;
        // A text document does not know about selection, so the colour for a selected row is
        // passed in through the palette.
        context.palette.setColor(QPalette::Text, row.palette.color((row.state & QStyle::State_Selected)
                                                                       ? QPalette::HighlightedText
                                                                       : QPalette::Text));
        painter->save();
        // The document draws from its own origin, so the painter is moved to the row's corner and
        // the clip is given relative to it. Without the clip a passage taller than its row would
        // run into the next one.
        painter->translate(row.rect.topLeft());
        painter->setClipRect(row.rect.translated(-row.rect.topLeft()));
        document.documentLayout()->draw(painter, context);
        painter->restore();
    }

    // Uses the same layout as paint(), so that the height given to a row is the height its wrapped
    // text needs.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem row = option;
        initStyleOption(&row, index);
        QTextDocument document;
        lay_out(document, row, index);
        return {static_cast<int>(document.idealWidth()), static_cast<int>(document.size().height())};
    }

private:
    static void lay_out(QTextDocument& document, const QStyleOptionViewItem& row, const QModelIndex& index) {
        document.setDefaultFont(row.font);
        document.setHtml(index.data(SearchBox::kRichRole).toString());
        // Rows wrap at the list's width.
        const auto* view = qobject_cast<const QAbstractItemView*>(row.widget);
        // The viewport's width is preferred because the option's rectangle may not hold the row's
        // final width when a size is asked for. Both callers must wrap at the same width, or rows
        // would be cut off or leave gaps.
        const int width = view ? view->viewport()->width() : row.rect.width();
        if (width > 0) document.setTextWidth(width);
    }
};

}  // namespace

SearchBox::SearchBox(QWidget* parent, std::shared_ptr<SearchIndex> index) : QDialog(parent), index_(std::move(index)) {
    setObjectName("search_box");
    setWindowTitle("Search notes and conversations");
    setAccessibleName("Search notes and conversations");
    resize(640, 420);
    auto* layout = new QVBoxLayout(this);
    field_ = new QLineEdit;
    field_->setObjectName("search_field");
    field_->setAccessibleName("Words to find");
    field_->setPlaceholderText("Words to find in notes and conversations");
    style::set_field_colours(field_);
    layout->addWidget(field_);
    results_ = new QListWidget;
    results_->setObjectName("search_results");
    results_->setAccessibleName("Matches, best first");
    results_->setWordWrap(true);
    results_->setResizeMode(QListView::Adjust);
    // The view does not take ownership of a delegate, so the list is made its parent to have it
    // deleted with the list.
    results_->setItemDelegate(new RichRowDelegate(results_));
    layout->addWidget(results_, 1);
    status_ = new QLabel;
    status_->setObjectName("search_status");
    style::set_secondary(status_);
    layout->addWidget(status_);

    pause_.setSingleShot(true);
    pause_.setInterval(kPauseMs);
    connect(&pause_, &QTimer::timeout, this, [this] { search_now(); });
    // Starting a running timer begins its interval anew, so quick typing leads to one search, 150
    // ms after the last change.
    connect(field_, &QLineEdit::textChanged, this, [this] { pause_.start(); });
    connect(field_, &QLineEdit::returnPressed, this, [this] {
        // Return in the field opens the selected match, or the first when none is selected. With
        // no matches, open_hit() ignores row 0.
        open_hit(results_->currentRow() >= 0 ? results_->currentRow() : 0);
    });
    connect(results_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { open_hit(results_->row(item)); });
}

void SearchBox::open_box() {
    show();
    raise();
    activateWindow();
    field_->setFocus();
    field_->selectAll();
}

void SearchBox::search_now() {
    // A direct call makes a pending pause needless; left running, it would search for the same
    // text again.
    pause_.stop();
    if (job_.running()) {
        // However often this is reached during one search, a single search follows it, and that
        // one reads the field's text at its own start.
        again_ = true;
        return;
    }
    const std::string text = field_->text().toStdString();
    status_->setText("Searching...");
    job_.start(
        this,
        [index = index_, text](const CancelHandle&) {
            // As it is typed, the last word may still be growing.
            Json out = Json::array();
            for (const SearchHit& hit : index->search({.text = text, .limit = kShownHits, .prefix = true})) {
                out.push_back(SearchIndex::to_json(hit));
            }
            return out;
        },
        [this](const JobOutcome& outcome) {
            // The text has moved on, so this outcome is dropped, even if it is an error. The flag
            // is cleared first, and the new search starts only if the job no longer counts as
            // running here; otherwise the call would just set the flag again.
            if (again_) {
                again_ = false;
                search_now();
                return;
            }
            if (!outcome.error.empty()) {
                status_->setText(q(outcome.error));
                return;
            }
            show_hits(outcome.result);
        });
}

void SearchBox::show_hits(const Json& result) {
    // Both are emptied together and filled in step below, to keep row numbers valid as indexes
    // into hits_.
    hits_.clear();
    results_->clear();
    for (const Json& row : result) {
        SearchHit hit;
        hit.kind = row.value("kind", "");
        hit.snippet = row.value("snippet", "");
        if (hit.kind == "note") {
            hit.vault_root = row.value("vault", "");
            hit.rel_path = row.value("path", "");
            hit.title = row.value("title", "");
        } else {
            hit.conversation_id = row.value("conversation_id", "");
            hit.conversation_title = row.value("conversation_title", "");
            hit.message_id = row.value("message_id", "");
            hit.role = row.value("role", "");
        }
        const std::string head = hit.kind == "note" ? "Note: " + hit.rel_path
                                                    : "Conversation: " + hit.conversation_title + " (" + hit.role + ")";
        auto* item = new QListWidgetItem(q(head) + "\n    " + passage(hit.snippet, false));
        // The heading is escaped because paths and titles may hold characters such as < or &,
        // which would otherwise be read as HTML. The plain form above stays the item's text for
        // readers that do not use the delegate.
        item->setData(kRichRole, q(head).toHtmlEscaped() + "<br>&nbsp;&nbsp;&nbsp;&nbsp;" + passage(hit.snippet, true));
        item->setToolTip(q(hit.kind == "note" ? hit.vault_root + "/" + hit.rel_path : hit.conversation_id));
        results_->addItem(item);
        hits_.push_back(std::move(hit));
    }
    if (!hits_.empty()) results_->setCurrentRow(0);
    // An empty field shows no message, so that "Nothing found." appears only after a search for
    // actual words.
    status_->setText(field_->text().trimmed().isEmpty() ? ""
                     : hits_.empty()                    ? "Nothing found."
                                                        : QString::number(hits_.size()) + " matches, best first");
}

void SearchBox::open_hit(int row) {
    // Rejects -1 (no current row) and rows past the last hit, so callers need not check first.
    if (row < 0 || row >= static_cast<int>(hits_.size())) return;
    const SearchHit& hit = hits_[static_cast<std::size_t>(row)];
    if (hit.kind == "note") {
        emit note_chosen(q(hit.vault_root), q(hit.rel_path));
    } else {
        emit message_chosen(q(hit.conversation_id), q(marked_word(hit.snippet)));
    }
}

// For "the **red** fox" the marks are at 4 and 9, so the 3 characters from 6 on are returned:
// "red". An opening mark without a closing one gives "".
std::string SearchBox::marked_word(const std::string& snippet) {
    const std::size_t open = snippet.find("**");
    if (open == std::string::npos) return "";
    const std::size_t close = snippet.find("**", open + 2);
    return close == std::string::npos ? "" : snippet.substr(open + 2, close - open - 2);
}

// "a **b** c **d" becomes "a b c **d" with b in bold when rich: the marks at 2 and 5 form a pair,
// while the one at 10 has no partner and stays as text.
QString SearchBox::passage(const std::string& snippet, bool rich) {
    QString out;
    std::size_t at = 0;
    bool bold = false;
    // Marks go in pairs; one left without its pair is text.
    for (std::size_t mark = snippet.find("**"); mark != std::string::npos; mark = snippet.find("**", at)) {
        if (!bold && snippet.find("**", mark + 2) == std::string::npos) break;
        const QString piece = q(snippet.substr(at, mark - at));
        // Each piece is escaped by itself before the tags are added, so the bold tags work as
        // markup and the passage's own characters do not.
        out += rich ? piece.toHtmlEscaped() : piece;
        if (rich) out += bold ? "</b>" : "<b>";
        bold = !bold;
        at = mark + 2;
    }
    const QString rest = q(snippet.substr(at));
    out += rich ? rest.toHtmlEscaped() : rest;
    out.replace('\n', ' ');
    return out;
}

}  // namespace tovu::app
