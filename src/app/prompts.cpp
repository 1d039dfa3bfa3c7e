/*
 * Answers the window's prompts with Qt's modal boxes and pickers, each call returning only once
 * the user has closed its dialog. Texts pass between UTF-8 strings and QString at this boundary,
 * and a cancelled input or picker becomes nullopt. Callers get the class only through
 * make_qt_prompts(), as the Prompts interface.
 */
#include "app/prompts.hpp"

#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace tovu::app {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

class QtPrompts final : public Prompts {
public:
    void information(QWidget* parent, const std::string& title, const std::string& text) override {
        QMessageBox::information(parent, q(title), q(text));
    }
    void warning(QWidget* parent, const std::string& title, const std::string& text) override {
        QMessageBox::warning(parent, q(title), q(text));
    }
    void error(QWidget* parent, const std::string& title, const std::string& text) override {
        QMessageBox::critical(parent, q(title), q(text));
    }
    bool ask_yes_no(QWidget* parent, const std::string& title, const std::string& text,
                    const std::string& details) override {
        // The box is built by hand rather than through QMessageBox::question, since it needs the
        // informative text and an escape button. Closing the box by its frame counts as the escape
        // button, so it answers No as well.
        QMessageBox box(QMessageBox::Question, q(title), q(text), QMessageBox::Yes | QMessageBox::No, parent);
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        if (!details.empty()) box.setInformativeText(q(details));
        return box.exec() == QMessageBox::Yes;
    }
    std::optional<std::string> ask_text(QWidget* parent, const std::string& title, const std::string& label,
                                        const std::string& initial) override {
        bool ok = false;
        QString text = QInputDialog::getText(parent, q(title), q(label), QLineEdit::Normal, q(initial), &ok);
        // The flag, not the text, tells a cancel from an answer: an empty line confirmed with OK
        // comes back as an empty string, not as nullopt.
        if (!ok) return std::nullopt;
        return text.toStdString();
    }
    std::optional<std::string> pick_directory(QWidget* parent) override {
        QString dir = QFileDialog::getExistingDirectory(parent);
        if (dir.isEmpty()) return std::nullopt;
        return dir.toStdString();
    }
    std::optional<std::string> pick_save_file(QWidget* parent, const std::string& default_suffix) override {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        QString suffix = q(default_suffix);
        // The dialog puts in the dot itself, so ".md" is handed over as "md"; a suffix given
        // without a dot is used as it is.
        if (suffix.startsWith('.')) suffix.remove(0, 1);
        dialog.setDefaultSuffix(suffix);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return dialog.selectedFiles().front().toStdString();
    }
};

}  // namespace

std::unique_ptr<Prompts> make_qt_prompts() { return std::make_unique<QtPrompts>(); }

}  // namespace tovu::app
