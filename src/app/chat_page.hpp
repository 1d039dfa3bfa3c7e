#pragma once
// The "Chat" page: the meta line of the last answer, the conversation rendered from its plain-text
// transcript (answers as Markdown, requests set apart), the progress line with a busy indicator
// while a request runs, and the compose row whose Send becomes Stop meanwhile. The page only shows
// and collects; the window runs the chat flow.
#include <QElapsedTimer>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "app/chat_transcript.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QUrl;
class QProgressBar;
class QPushButton;
class QTextBrowser;
class QTextCursor;
class QTimer;

namespace tovu::app {

struct PageContext;

inline constexpr const char* kSendText = "Send";
inline constexpr const char* kStopText = "Stop";

class ChatPage : public QWidget {
    Q_OBJECT

public:
    explicit ChatPage(PageContext& context, QWidget* parent = nullptr);

    void append_chat(const std::string& text);
    void append_turn(TranscriptEntry entry);
    // The turns that come before those read so far, a page at a time; an empty page when the
    // first turn has been read.
    using EarlierTurns = std::function<std::vector<TranscriptEntry>()>;
    // Replaces the chat with a stored conversation: `entries` are its end, and `earlier` (when
    // given) reads what comes before them. Only the last turns are rendered at once; the earlier
    // ones are read and rendered as the reader scrolls up to them, so that a long conversation
    // opens as fast as a short one.
    void show_history(std::vector<TranscriptEntry> entries, EarlierTurns earlier = {});
    static constexpr std::size_t kTurnsRenderedAtOnce = 20;
    void clear_chat();
    // The chat's whole plain text, as artifacts take it: the turns not read yet are read first.
    std::string chat_text();
    const ChatTranscript& transcript() const { return transcript_; }
    void set_meta(const std::string& line);
    std::string input_text() const;
    void set_input_text(const std::string& text);
    // The request to send: the compose field's text, trimmed; the field is emptied and the text kept
    // for Edit. "" (and the field untouched) when it holds only blanks.
    std::string take_input();
    // Edit: the last request taken goes back into the compose field, before anything typed since.
    void restore_input();

    // Ctrl+F: the find row opens with its field focused. find_next selects the next match (the
    // previous one backwards), going round the end; false when there is none.
    void open_find();
    bool find_next(bool backwards = false, bool from_start = false);

    // While a request runs: Stop instead of Send, the progress line with its busy indicator.
    void set_running(bool running);
    bool running() const { return running_; }
    // The step the request waits on; the line adds the seconds spent on it.
    void set_progress(const std::string& step);
    // The last request got no answer: it is marked, the reason shown, Retry and Edit offered, and
    // `details` (the raw reply or error) available behind Details.
    void show_unanswered(const std::string& reason, const std::string& details = {});
    // The request was stopped: Edit puts it back.
    void show_stopped();
    void clear_unanswered();

signals:
    // Send or Stop was pressed (or Ctrl+Enter, Esc); the window tells which from running().
    void send_pressed();
    void stop_requested();
    void retry_requested();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Renders earlier turns until the view is filled or every turn is rendered.
    void fill_view();
    // Reads the page of turns before the first one read; false when there was none.
    bool read_earlier();
    bool more_to_render() const { return rendered_from_ > 0 || static_cast<bool>(earlier_); }
    // Renders again every turn from the first one rendered on.
    void render_shown();
    // Renders the turns before the first one rendered at the top, keeping the view where it was.
    void render_earlier();
    // `new_block`: the turn starts a block of its own after what the document holds.
    void render(QTextCursor& cursor, const TranscriptEntry& entry, bool new_block = true);
    // Marks the last request in the transcript and in the rendered chat, or takes the mark away.
    void mark_last_request(bool unanswered);
    void update_progress_text();
    void open_link(const QUrl& url);
    void copy_text(const std::string& text, const char* status);
    void show_details(const std::string& details);
    // The status row without the busy indicator: a message and the buttons that go with it.
    void show_outcome(const std::string& text, bool retry);

    ChatTranscript transcript_;
    EarlierTurns earlier_;  // empty once the conversation's first turn has been read
    // The text of every rendered code block, which its Copy link names by index.
    std::vector<std::string> code_blocks_;
    std::size_t rendered_from_ = 0;  // the first turn of the transcript the document holds
    bool rendering_ = false;
    bool running_ = false;
    std::string step_;
    QElapsedTimer step_clock_;
    QTimer* tick_ = nullptr;
    QLabel* meta_label_ = nullptr;
    QWidget* find_row_ = nullptr;
    QLineEdit* find_field_ = nullptr;
    QTextBrowser* chat_ = nullptr;
    QWidget* progress_row_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QLabel* progress_label_ = nullptr;
    QPlainTextEdit* input_ = nullptr;
    std::string last_taken_;
    std::string outcome_details_;
    PageContext& context_;
    QPushButton* retry_ = nullptr;
    QPushButton* edit_ = nullptr;
    QPushButton* details_ = nullptr;
    QPushButton* send_ = nullptr;
};

}  // namespace tovu::app
