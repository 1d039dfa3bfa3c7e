#include "app/chat_page.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/page_context.hpp"
#include "app/style.hpp"

namespace tovu::app {

ChatPage::ChatPage(PageContext& context, QWidget* parent) : QWidget(parent) {
    setObjectName("chat_page");
    auto* layout = style::stacked_layout(this);

    style::add_padded(layout, new QLabel("Orvix Chat"), 10, 10, 4, 0, Qt::AlignLeft);
    meta_label_ = style::secondary_label("meta_label", 760);
    style::add_padded(layout, meta_label_, 10, 0, 0);

    chat_ = new QPlainTextEdit;
    chat_->setObjectName("chat");
    chat_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    chat_->setWordWrapMode(QTextOption::WordWrap);
    style::add_padded(layout, chat_, 10, 0, 8, 1);

    auto* compose = new QFrame;
    compose->setObjectName("compose_frame");
    auto* row = new QHBoxLayout(compose);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    input_ = new QLineEdit;
    input_->setObjectName("input");
    row->addWidget(input_, 1);
    send_ = guarded_button(context.prompts, this, "send_button", "Send", style::kButton, [this] { emit send_requested(); });
    row->addSpacing(6);
    row->addWidget(send_);
    row->addSpacing(6);
    style::add_padded(layout, compose, 10, 0, 10);
}

void ChatPage::append_chat(const std::string& text) {
    chat_->moveCursor(QTextCursor::End);
    chat_->insertPlainText(QString::fromStdString(text));
    chat_->moveCursor(QTextCursor::End);
}

void ChatPage::clear_chat() { chat_->clear(); }

std::string ChatPage::chat_text() const { return chat_->toPlainText().toStdString(); }

void ChatPage::set_meta(const std::string& line) { meta_label_->setText(QString::fromStdString(line)); }

std::string ChatPage::input_text() const { return input_->text().toStdString(); }

void ChatPage::clear_input() { input_->clear(); }

}  // namespace tovu::app
