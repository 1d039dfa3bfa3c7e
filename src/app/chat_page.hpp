#pragma once
// The "Chat" page: the meta line of the last answer, the conversation, and the compose row.
// The page only shows and collects text; the window runs the chat flow behind "Send".
#include <QWidget>

#include <string>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tovu::app {

struct PageContext;

class ChatPage : public QWidget {
    Q_OBJECT

public:
    explicit ChatPage(PageContext& context, QWidget* parent = nullptr);

    void append_chat(const std::string& text);
    void clear_chat();
    // The chat area's whole text, as artifacts take it.
    std::string chat_text() const;
    void set_meta(const std::string& line);
    std::string input_text() const;
    void clear_input();

signals:
    void send_requested();

private:
    QLabel* meta_label_ = nullptr;
    QPlainTextEdit* chat_ = nullptr;
    QLineEdit* input_ = nullptr;
    QPushButton* send_ = nullptr;
};

}  // namespace tovu::app
