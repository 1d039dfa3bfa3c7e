/*
 * Draws a conversation into a text browser and runs the compose field, progress row and find row
 * around it. Turns are kept in transcript_, and the document holds only those from index
 * rendered_from_ on; older ones go in above them when the reader reaches the top, first from the
 * transcript, then from the earlier_ callback. The rendering_ flag keeps scroll signals caused by
 * rendering from starting another round. Requests leave the page as signals, and their state comes
 * back through set_running and the outcome methods. set_running(false) hides the progress row, so
 * an outcome must be shown after it.
 */
#include "app/chat_page.hpp"

#include <QAbstractTextDocumentLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QDir>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QUrl>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include "app/markdown_render.hpp"
#include "app/page_context.hpp"
#include "app/prompts.hpp"
#include "app/style.hpp"

namespace tovu::app {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

constexpr const char* kUserBackground = "#23303d";
constexpr const char* kUserPrefix = "#5eead4";
constexpr const char* kAssistantPrefix = "#7dd3fc";
constexpr const char* kUnansweredColour = "#f87171";
// Inserted and removed by this one constant: mark_last_request deletes as many characters as it
// has, 16 here with the dash counted as one, so a text drawn with another mark would be cut
// wrongly.
constexpr const char* kUnansweredMark = "  \u2014 not answered";
// Set on a request's block and on one that carries the mark, so that the mark can be changed in
// place (and never confused with a request's own text).
constexpr int kRequestBlock = QTextFormat::UserProperty;
constexpr int kMarkedBlock = QTextFormat::UserProperty + 1;

// The schemes of the chat's own links, each followed by a colon and a number. They must stay
// lower-case, because QUrl gives a scheme back in lower case and open_link compares it with these.
constexpr const char* kDetailsScheme = "tovu-details";
constexpr const char* kCopyCodeScheme = "tovu-copy-code";
constexpr const char* kCopyAnswerScheme = "tovu-copy-answer";

QTextCharFormat link_format(const QString& href, const char* tooltip) {
    QTextCharFormat link;
    link.setForeground(QColor(kLinkColour));
    link.setAnchor(true);
    link.setAnchorHref(href);
    link.setToolTip(tooltip);
    return link;
}

QTextCharFormat coloured(const char* colour, bool bold = false) {
    QTextCharFormat format;
    format.setForeground(QColor(colour));
    if (bold) format.setFontWeight(QFont::Bold);
    return format;
}

// The compose field: as many lines as the request needs, up to a limit the page sets, beyond
// which it scrolls. Files dropped onto it put their paths where they land.
class ComposeField final : public QPlainTextEdit {
public:
    ComposeField() {
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(document(), &QTextDocument::contentsChanged, this, [this] { fit(); });
        fit();
    }
    // Sets the upper limit in pixels. A limit lower than two lines has no effect, as fit() keeps
    // at least two.
    void set_max_height(int height) {
        max_height_ = height;
        fit();
    }

protected:
    // Has to accept URLs here as well, or a drop of files would be refused before
    // insertFromMimeData could turn it into paths.
    bool canInsertFromMimeData(const QMimeData* source) const override {
        return source->hasUrls() || QPlainTextEdit::canInsertFromMimeData(source);
    }
    void insertFromMimeData(const QMimeData* source) override {
        QStringList paths;
        if (source->hasUrls()) {
            for (const QUrl& url : source->urls()) {
                // Only local files become paths. When a drop has none, such as a web link, the
                // base class inserts it in its usual way.
                if (url.isLocalFile()) paths << QDir::toNativeSeparators(url.toLocalFile());
            }
        }
        if (paths.isEmpty()) {
            QPlainTextEdit::insertFromMimeData(source);
            return;
        }
        textCursor().insertText(paths.join(' '));
    }
    // A new width wraps the text differently, so the number of lines, and with it the height, has
    // to be worked out again.
    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        fit();
    }

private:
    // With 16-pixel lines, a document margin of 4 and no contents margins, two lines come to 2 *
    // 16 + 8 + 2 = 42 pixels.
    int height_for_lines(int lines) const {
        const QMargins margins = contentsMargins();
        return lines * fontMetrics().lineSpacing() + static_cast<int>(2 * document()->documentMargin()) +
               margins.top() + margins.bottom() + 2;
    }
    // Counts wrapped lines, not paragraphs, and takes a block that has no layout yet as one line.
    void fit() {
        int lines = 0;
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
            lines += block.layout() && block.layout()->lineCount() > 0 ? block.layout()->lineCount() : 1;
        }
        // The upper bound is raised to two lines where max_height_ is smaller, since std::clamp
        // needs its low bound not to exceed its high one.
        const int wanted = std::clamp(height_for_lines(std::max(lines, 2)), height_for_lines(2),
                                      std::max(height_for_lines(2), max_height_));
        // Setting the height sends a resize event, which calls fit() again; the comparison ends
        // that round once the height is right.
        if (wanted != height()) setFixedHeight(wanted);
    }
    // Zero until the page is first resized, which holds the field at two lines.
    int max_height_ = 0;
};

}  // namespace

ChatPage::ChatPage(PageContext& context, QWidget* parent) : QWidget(parent), context_(context) {
    setObjectName("chat_page");
    auto* layout = style::stacked_layout(this);

    style::add_padded(layout, new QLabel("Orvix Chat"), 10, 10, 4, 0, Qt::AlignLeft);
    meta_label_ = style::secondary_label("meta_label", 760);
    style::add_padded(layout, meta_label_, 10, 0, 0);

    // Find in the chat: Ctrl+F opens the row, Return or F3 goes to the next match, Shift+Return or
    // Shift+F3 to the one before, both round the end.
    find_row_ = new QWidget;
    find_row_->setObjectName("find_row");
    auto* find_layout = new QHBoxLayout(find_row_);
    find_layout->setContentsMargins(0, 0, 0, 0);
    find_layout->setSpacing(6);
    find_field_ = new QLineEdit;
    find_field_->setObjectName("find_field");
    find_field_->setAccessibleName("Find in the chat");
    find_field_->setPlaceholderText("Find in the chat");
    find_field_->setToolTip("Find in the chat (Ctrl+F): Return or F3 for the next match, Shift+Return or Shift+F3 for the previous");
    find_layout->addWidget(find_field_, 1);
    auto* close_find = guarded_button(context.prompts, this, "find_close_button", "Close", ButtonTone::Quiet,
                                      [this] { find_row_->setVisible(false); });
    close_find->setAccessibleName("Close the find row");
    find_layout->addWidget(close_find);
    find_row_->setVisible(false);
    style::add_padded(layout, find_row_, 10, 4, 4);
    // Each edit of the search text searches at once, from the start of the current match and not
    // from its end.
    connect(find_field_, &QLineEdit::textChanged, this, [this] { find_next(false, true); });
    for (auto [key, backwards] : {std::pair{QKeySequence(Qt::Key_Return), false}, {QKeySequence(Qt::Key_Enter), false},
                                  {QKeySequence(Qt::Key_F3), false}, {QKeySequence(Qt::SHIFT | Qt::Key_Return), true},
                                  {QKeySequence(Qt::SHIFT | Qt::Key_Enter), true}, {QKeySequence(Qt::SHIFT | Qt::Key_F3), true}}) {
        auto* shortcut = new QShortcut(key, find_field_);
        // Bound to the field itself, so that Return and F3 search only while the field has the
        // focus and Return still adds a line in the compose field.
        shortcut->setContext(Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, backwards = backwards] { find_next(backwards); });
    }

    chat_ = new QTextBrowser;
    chat_->setObjectName("chat");
    chat_->setAccessibleName("Conversation");
    // Links open outside; the chat's own (a tool step's details) are handled here.
    chat_->setOpenLinks(false);
    connect(chat_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { open_link(url); });
    chat_->setLineWrapMode(QTextEdit::WidgetWidth);
    // A word longer than the view (a path, a long code line) breaks where it must, so that the chat
    // never scrolls sideways.
    chat_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    chat_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    style::add_padded(layout, chat_, 10, 0, 4, 1);

    progress_row_ = new QWidget;
    progress_row_->setObjectName("progress_row");
    auto* progress = new QHBoxLayout(progress_row_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(8);
    busy_ = new QProgressBar;
    busy_->setObjectName("busy_indicator");
    busy_->setAccessibleName("Request running");
    // An empty range makes Qt draw a bar that moves without showing a share of work done.
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setFixedSize(90, 8);
    progress->addWidget(busy_);
    progress_label_ = style::secondary_label("progress_label", 16777215);
    // A reason why a request got no answer may take two lines; a step while it runs takes one.
    progress_label_->setWordWrap(true);
    progress->addWidget(progress_label_, 1);
    // The handler reads outcome_details_ when it is pressed, so it shows the details of the latest
    // outcome.
    details_ = guarded_button(context.prompts, this, "details_button", "Details", ButtonTone::Quiet,
                              [this] { show_details(outcome_details_); });
    details_->setAccessibleName("Show the raw reply");
    details_->setToolTip("The reply or error as it came");
    details_->setVisible(false);
    progress->addWidget(details_);
    progress_row_->setVisible(false);
    style::add_padded(layout, progress_row_, 10, 0, 6);

    auto* compose = new QFrame;
    compose->setObjectName("compose_frame");
    auto* row = new QHBoxLayout(compose);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    input_ = new ComposeField;
    input_->setObjectName("input");
    input_->setAccessibleName("Request");
    input_->setPlaceholderText("Ask the assistant (Return adds a line, Ctrl+Enter sends)");
    row->addWidget(input_, 1, Qt::AlignBottom);
    retry_ = guarded_button(context.prompts, this, "retry_button", "Retry", ButtonTone::Accent,
                            [this] { emit retry_requested(); });
    retry_->setAccessibleName("Retry the unanswered request");
    retry_->setToolTip("Ask again, without storing the request twice");
    retry_->setVisible(false);
    row->addSpacing(6);
    row->addWidget(retry_, 0, Qt::AlignBottom);
    edit_ = guarded_button(context.prompts, this, "edit_button", "Edit", ButtonTone::Quiet, [this] { restore_input(); });
    edit_->setAccessibleName("Put the last request back into the compose field");
    edit_->setToolTip("Put the last request back, to change it and send it again");
    edit_->setVisible(false);
    row->addSpacing(6);
    row->addWidget(edit_, 0, Qt::AlignBottom);
    // Emits send_pressed in both states, also while the button reads as Stop, so the receiver has
    // to tell sending from stopping by whether a request is running.
    send_ = guarded_button(context.prompts, this, "send_button", kSendText, ButtonTone::Accent,
                           [this] { emit send_pressed(); });
    send_->setAccessibleName("Send the request");
    row->addSpacing(6);
    row->addWidget(send_, 0, Qt::AlignBottom);
    row->addSpacing(6);
    style::add_padded(layout, compose, 10, 0, 10);

    // Return adds a line to the request; Ctrl+Enter is the keyboard's Send.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* send_key = new QShortcut(QKeySequence(Qt::CTRL | key), input_);
        send_key->setContext(Qt::WidgetShortcut);
        // Held back while a request runs: send_pressed is also what the button emits as Stop, so
        // the key that sends could otherwise be taken as a stop.
        connect(send_key, &QShortcut::activated, this, [this] {
            if (!running_) emit send_pressed();
        });
    }
    auto* stop_key = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    stop_key->setContext(Qt::WindowShortcut);
    connect(stop_key, &QShortcut::activated, this, [this] {
        if (running_) emit stop_requested();
    });

    // Earlier turns of a long conversation come in when the reader reaches the top, or at once
    // while what is rendered does not fill the view.
    QScrollBar* bar = chat_->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (value == bar->minimum()) render_earlier();
    });
    // With nothing to scroll, the value never changes and the reader cannot reach the top, so this
    // signal is what brings earlier turns in.
    connect(bar, &QScrollBar::rangeChanged, this, [this](int minimum, int maximum) {
        if (minimum == maximum) fill_view();
    });

    tick_ = new QTimer(this);
    // Four ticks a second keep the shown count of seconds at most about a quarter of a second
    // behind.
    tick_->setInterval(250);
    connect(tick_, &QTimer::timeout, this, [this] { update_progress_text(); });
}

void ChatPage::append_chat(const std::string& text) { append_turn({.turn = Turn::Note, .body = text}); }

// Stores the turn first and renders the stored element, because render() works out a turn's link
// number from its position inside the transcript.
void ChatPage::append_turn(TranscriptEntry entry) {
    transcript_.append(std::move(entry));
    const TranscriptEntry& added = transcript_.entries().back();
    QTextCursor cursor(chat_->document());
    cursor.movePosition(QTextCursor::End);
    // The end of the old text, kept so that the new turn's first block can be found after
    // rendering.
    int start = cursor.position();
    render(cursor, added);
    // A new answer shows from its own first line, however long it is; other lines keep the end
    // of the chat in view.
    if (added.turn == Turn::Assistant) {
        // render() began the turn with a block of its own after the one that held `start`.
        QTextBlock block = chat_->document()->findBlock(start);
        // In an empty document render() adds no block, so start is 0 and the block found is
        // already the answer's. Otherwise start lies at the end of the previous turn and the
        // answer begins in the next block.
        if (start > 0 && block.next().isValid()) block = block.next();
        double top = chat_->document()->documentLayout()->blockBoundingRect(block).top();
        chat_->verticalScrollBar()->setValue(static_cast<int>(top));
    } else {
        chat_->verticalScrollBar()->setValue(chat_->verticalScrollBar()->maximum());
    }
}

// Replaces the whole chat. Every entry goes into the transcript, but only the latest turns are
// drawn; anything older than the entries is left to the earlier callback. An empty list leaves a
// cleared chat and drops the callback.
void ChatPage::show_history(std::vector<TranscriptEntry> entries, EarlierTurns earlier) {
    clear_chat();
    if (entries.empty()) return;
    earlier_ = std::move(earlier);
    // The last turn comes in as a new one does, so that the view is placed the same way.
    TranscriptEntry last = std::move(entries.back());
    entries.pop_back();
    // Counts the last turn too, though it is appended separately. With 100 entries and a limit of
    // 40, rendered_from_ is 60: render_shown draws 60 to 98 and append_turn adds 99.
    const std::size_t count = entries.size() + 1;
    {
        QScopedValueRollback<bool> busy(rendering_, true);
        for (auto& entry : entries) transcript_.append(std::move(entry));
        rendered_from_ = count > kTurnsRenderedAtOnce ? count - kTurnsRenderedAtOnce : 0;
        render_shown();
        append_turn(std::move(last));
    }
    // Runs after the block above has reset rendering_, as fill_view does nothing while that flag
    // is set.
    fill_view();
}

void ChatPage::fill_view() {
    // A view not laid out yet has no height to measure against: the page checks again when it is
    // shown, before its first paint.
    if (!chat_->isVisible()) return;
    // The document's height rather than the scroll range: the range follows the layout, which may
    // finish later.
    while (more_to_render() && !rendering_ && chat_->document()->size().height() <= chat_->viewport()->height()) {
        // Each round either draws older turns or finds that the callback has none left and drops
        // it, so the loop comes to an end.
        render_earlier();
    }
}

// Fetches one page of older turns into the transcript without drawing it. Returns false when there
// is no callback or it gives an empty page, which is taken as the end: the callback is dropped and
// not asked again.
bool ChatPage::read_earlier() {
    if (!earlier_) return false;
    std::vector<TranscriptEntry> page = earlier_();
    if (page.empty()) {
        earlier_ = nullptr;
        return false;
    }
    // The new turns go in front, so the first drawn turn moves up by their number: with
    // rendered_from_ at 0 and a page of 30, it is now at index 30. The size must be read before
    // the page is moved away.
    rendered_from_ += page.size();
    transcript_.prepend(std::move(page));
    return true;
}

// Loads every earlier page first, so the text covers the whole conversation and not just what is
// drawn. The view stays as it is, and the pages loaded here are drawn later from the transcript.
std::string ChatPage::chat_text() {
    while (read_earlier()) {
    }
    return transcript_.text();
}

void ChatPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    fill_view();
}

void ChatPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The request grows up to a third of the page; beyond that it scrolls in its field.
    static_cast<ComposeField*>(input_)->set_max_height(height() / 3);
}

void ChatPage::open_find() {
    find_row_->setVisible(true);
    find_field_->setFocus();
    find_field_->selectAll();
}

// Selects the next match and returns whether there is one. An empty search text returns false and
// leaves the selection alone.
bool ChatPage::find_next(bool backwards, bool from_start) {
    const QString text = find_field_->text();
    if (text.isEmpty()) return false;
    QTextDocument::FindFlags flags;
    if (backwards) flags |= QTextDocument::FindBackward;
    QTextCursor cursor = chat_->textCursor();
    // Typing looks again from where the last match began, so that it grows in place.
    if (from_start) cursor.setPosition(cursor.selectionStart());
    // From a cursor with a selection, Qt searches on past it, so a repeated call moves to another
    // match. With from_start the selection was dropped above, so going from "ab" to "abc" can
    // match again at the same place.
    QTextCursor found = chat_->document()->find(text, cursor, flags);
    if (found.isNull()) {
        // Nothing further on: one more search from the opposite edge, which is the end when going
        // backwards. If that fails too, the text is nowhere in the drawn part of the chat.
        QTextCursor edge(chat_->document());
        edge.movePosition(backwards ? QTextCursor::End : QTextCursor::Start);
        found = chat_->document()->find(text, edge, flags);
    }
    find_field_->setProperty("tone", found.isNull() ? "missing" : "");
    if (found.isNull()) return false;
    chat_->setTextCursor(found);
    chat_->ensureCursorVisible();
    return true;
}

void ChatPage::open_link(const QUrl& url) {
    bool ok = false;
    // In a link such as tovu-details:12 the path is "12". A path that is no number leaves entry
    // null, and the chat's own links then do nothing.
    const long long number = url.path().toLongLong(&ok);
    const TranscriptEntry* entry = ok ? transcript_.numbered(number) : nullptr;
    if (url.scheme() == kDetailsScheme) {
        if (entry) show_details(entry->details);
    } else if (url.scheme() == kCopyCodeScheme) {
        // The number is an index into code_blocks_ and is checked against its size before use.
        if (ok && number >= 0 && static_cast<std::size_t>(number) < code_blocks_.size()) {
            copy_text(code_blocks_[static_cast<std::size_t>(number)], "Code copied.");
        }
    } else if (url.scheme() == kCopyAnswerScheme) {
        if (entry) copy_text(entry->body, "Answer copied.");
    } else {
        QDesktopServices::openUrl(url);
    }
}

void ChatPage::copy_text(const std::string& text, const char* status) {
    QGuiApplication::clipboard()->setText(q(text));
    if (context_.show_status) context_.show_status(status);
}

void ChatPage::show_details(const std::string& details) {
    if (!details.empty()) context_.prompts.information(this, "Details", details);
}

// Puts one batch of older turns above the drawn ones and keeps the reader's place. It draws turns
// already in the transcript first and asks the callback for more only when none are left.
void ChatPage::render_earlier() {
    // Scroll signals sent while the document is being rendered are no reader's scrolling.
    if (rendering_) return;
    QScopedValueRollback<bool> busy(rendering_, true);
    if (rendered_from_ == 0 && !read_earlier()) return;
    const std::size_t to = rendered_from_;
    // With a limit of 40 and 70 turns undrawn, this round draws 30 to 69 and the next one 0 to 29.
    const std::size_t from = to > kTurnsRenderedAtOnce ? to - kTurnsRenderedAtOnce : 0;
    QTextDocument* document = chat_->document();
    QScrollBar* bar = chat_->verticalScrollBar();
    const int value = bar->value();
    const double height = document->size().height();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    // The first block moves down whole, format and all; the turns go into the empty one left.
    const QTextBlock first = document->begin();
    cursor.insertBlock(first.blockFormat(), first.charFormat());
    cursor.movePosition(QTextCursor::Start);
    // The first turn takes the empty block made above, so it must not add another; each later one
    // starts its own.
    for (std::size_t i = from; i < to; ++i) render(cursor, transcript_.entries()[i], i != from);
    cursor.endEditBlock();
    rendered_from_ = from;
    // Text added above pushes the old lines down by the growth in height, and the scroll value
    // follows it. If the document grows from 800 to 2000 pixels at value 0, the value becomes 1200
    // and the same line stays on top.
    bar->setValue(value + static_cast<int>(document->size().height() - height));
}

// Writes one turn at the cursor and leaves the cursor behind it, so that turns can be drawn in a
// row. The entry must be an element of transcript_.entries() and not a copy, since its link number
// comes from its address in that array.
void ChatPage::render(QTextCursor& cursor, const TranscriptEntry& entry, bool new_block) {
    if (new_block && !chat_->document()->isEmpty()) cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    switch (entry.turn) {
        case Turn::User: {
            QTextBlockFormat block;
            block.setBackground(QColor(kUserBackground));
            block.setTopMargin(6);
            block.setBottomMargin(6);
            block.setProperty(kRequestBlock, true);
            // Records whether the mark is in the text, so that mark_last_request can tell without
            // reading the text.
            block.setProperty(kMarkedBlock, entry.unanswered);
            cursor.setBlockFormat(block);
            cursor.insertText(q(entry.prefix), coloured(kUserPrefix, true));
            cursor.insertText(q(entry.body), coloured(style::kHeading));
            if (entry.unanswered) cursor.insertText(kUnansweredMark, coloured(kUnansweredColour, true));
            break;
        }
        case Turn::Assistant:
        case Turn::Analysis: {
            cursor.setBlockFormat(QTextBlockFormat());
            cursor.insertText(q(entry.prefix), coloured(kAssistantPrefix, true));
            const long long index = transcript_.number_of(static_cast<std::size_t>(&entry - transcript_.entries().data()));
            cursor.insertText("  ", QTextCharFormat());
            cursor.insertText("Copy", link_format(QString("%1:%2").arg(kCopyAnswerScheme).arg(index), "Copy this answer"));
            cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
            // Called for a code block's copy link: it stores the code and returns a link with its
            // index. Older turns are drawn later but append here too, so the indices need not
            // follow the order on screen, and entries must stay while their links do.
            insert_markdown(cursor, entry.body, {.copy_link = [this](const std::string& code) {
                                                     code_blocks_.push_back(code);
                                                     return QString("%1:%2").arg(kCopyCodeScheme).arg(code_blocks_.size() - 1);
                                                 }});
            break;
        }
        case Turn::Note: {
            // Trailing newlines are cut, as each turn already starts in a block of its own and
            // they would show as empty lines.
            QString text = q(entry.prefix + entry.body + entry.suffix);
            while (text.endsWith('\n')) text.chop(1);
            cursor.setBlockFormat(QTextBlockFormat());
            cursor.insertText(text, coloured(style::kSecondary));
            if (!entry.details.empty()) {
                const long long index = transcript_.number_of(static_cast<std::size_t>(&entry - transcript_.entries().data()));
                cursor.insertText("  ", coloured(style::kSecondary));
                cursor.insertText("details", link_format(QString("%1:%2").arg(kDetailsScheme).arg(index),
                                                         "The action and its whole result"));
            }
            break;
        }
    }
}

// Draws the document anew from rendered_from_ to the end. code_blocks_ is emptied together with
// the text, so the links start again from index 0.
void ChatPage::render_shown() {
    // The rollback restores the value it found, so within show_history the flag stays set after
    // this method returns.
    QScopedValueRollback<bool> busy(rendering_, true);
    chat_->clear();
    code_blocks_.clear();
    QTextCursor cursor(chat_->document());
    const auto& entries = transcript_.entries();
    for (std::size_t i = rendered_from_; i < entries.size(); ++i) render(cursor, entries[i]);
}

void ChatPage::clear_chat() {
    // Emptying the view can move the scroll bar to its minimum, which would otherwise ask for
    // earlier turns in the middle of clearing.
    QScopedValueRollback<bool> busy(rendering_, true);
    transcript_.clear();
    earlier_ = nullptr;
    code_blocks_.clear();
    rendered_from_ = 0;
    chat_->clear();
}

void ChatPage::set_meta(const std::string& line) { meta_label_->setText(q(line)); }

std::string ChatPage::input_text() const { return input_->toPlainText().toStdString(); }

void ChatPage::set_input_text(const std::string& text) { input_->setPlainText(q(text)); }

// Empties the field and returns its trimmed text, keeping a copy for restore_input. Blank input
// returns "" and changes neither the field nor the copy.
std::string ChatPage::take_input() {
    const QString text = input_->toPlainText().trimmed();
    if (text.isEmpty()) return "";
    last_taken_ = text.toStdString();
    input_->clear();
    return last_taken_;
}

void ChatPage::restore_input() {
    if (last_taken_.empty()) return;
    const QString typed = input_->toPlainText();
    // Text typed since then is kept below the restored request: a taken "A" and a typed "B" give
    // "A", a line break and "B".
    input_->setPlainText(typed.trimmed().isEmpty() ? q(last_taken_) : q(last_taken_) + "\n" + typed);
    QTextCursor cursor = input_->textCursor();
    cursor.movePosition(QTextCursor::End);
    input_->setTextCursor(cursor);
    input_->setFocus();
    edit_->setVisible(false);
}

// Switches the page between sending and running. Starting hides the buttons left by the last
// outcome; ending clears the step and hides the progress row, which show_outcome brings back.
void ChatPage::set_running(bool running) {
    running_ = running;
    send_->setText(running ? kStopText : kSendText);
    send_->setAccessibleName(running ? "Stop the request" : "Send the request");
    send_->setToolTip(running ? "Stop the running request (Esc)" : "Send the request (Ctrl+Enter)");
    busy_->setVisible(running);
    if (running) {
        retry_->setVisible(false);
        edit_->setVisible(false);
        details_->setVisible(false);
        progress_row_->setVisible(true);
        tick_->start();
    } else {
        tick_->stop();
        step_.clear();
        progress_row_->setVisible(false);
    }
    update_progress_text();
}

void ChatPage::set_progress(const std::string& step) {
    step_ = step;
    // Restarted for each step, so the seconds shown are those of the step and not of the whole
    // request.
    step_clock_.start();
    update_progress_text();
}

void ChatPage::update_progress_text() {
    if (!running_) return;
    QString text = q(step_.empty() ? "Working..." : step_);
    // Whole seconds, rounded down: 1999 ms shows as 1 s.
    if (step_clock_.isValid()) text += QString(" %1 s").arg(step_clock_.elapsed() / 1000);
    progress_label_->setText(text);
}

// Sets or removes the mark on the latest request, in the transcript and in the drawn text. It ends
// early when mark_last_request of the transcript returns false.
void ChatPage::mark_last_request(bool unanswered) {
    if (!transcript_.mark_last_request(unanswered)) return;
    // In place: rendering every turn again would lay the whole chat out anew and move the view to
    // its top. A request not rendered yet gets its mark when it is.
    QScopedValueRollback<bool> busy(rendering_, true);
    const QString mark(kUnansweredMark);
    // Goes backwards from the end, so the first request block met belongs to the latest request.
    // For a request of several lines that is its last line, where the mark stands.
    for (QTextBlock block = chat_->document()->lastBlock(); block.isValid(); block = block.previous()) {
        if (!block.blockFormat().boolProperty(kRequestBlock)) continue;
        QTextBlockFormat format = block.blockFormat();
        // The block already shows the wanted state; going on would add a second mark or delete the
        // request's own text.
        if (format.boolProperty(kMarkedBlock) == unanswered) return;
        format.setProperty(kMarkedBlock, unanswered);
        QTextCursor cursor(block);
        cursor.setBlockFormat(format);
        cursor.movePosition(QTextCursor::EndOfBlock);
        if (unanswered) {
            cursor.insertText(mark, coloured(kUnansweredColour, true));
        } else {
            cursor.movePosition(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor, static_cast<int>(mark.size()));
            cursor.removeSelectedText();
        }
        return;
    }
}

// Brings the progress row back without the moving bar and uses its label for the outcome. Edit
// appears only if a request has been taken, and Details only if outcome_details_ is filled, so
// callers set that field first.
void ChatPage::show_outcome(const std::string& text, bool retry) {
    progress_row_->setVisible(true);
    busy_->setVisible(false);
    progress_label_->setText(q(text));
    progress_label_->setToolTip(q(text));
    retry_->setVisible(retry);
    edit_->setVisible(!last_taken_.empty());
    details_->setVisible(!outcome_details_.empty());
}

void ChatPage::show_unanswered(const std::string& reason, const std::string& details) {
    mark_last_request(true);
    outcome_details_ = details;
    show_outcome("Not answered: " + reason, true);
}

// Unlike an unanswered request, a stopped one gets no mark and no Retry here, and details of an
// earlier outcome are dropped.
void ChatPage::show_stopped() {
    outcome_details_.clear();
    show_outcome("Stopped.", false);
}

// Takes back what show_unanswered set: the mark, the buttons, the details and the tooltip. The
// label's text and the row's visibility are left to set_running and show_outcome.
void ChatPage::clear_unanswered() {
    mark_last_request(false);
    retry_->setVisible(false);
    edit_->setVisible(false);
    details_->setVisible(false);
    outcome_details_.clear();
    progress_label_->setToolTip({});
}

}  // namespace tovu::app
