#pragma once
// Every message box, question and picker of the window goes through one Prompts object, so that
// tests can answer them from a script instead of meeting real modal windows.
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace tovu::app {

class Prompts {
public:
    virtual ~Prompts() = default;
    virtual void information(QWidget* parent, const std::string& title, const std::string& text) = 0;
    virtual void warning(QWidget* parent, const std::string& title, const std::string& text) = 0;
    virtual void error(QWidget* parent, const std::string& title, const std::string& text) = 0;
    // True for Yes. No is the default answer (Return and Esc give No), so that a question about
    // something destructive never passes by one keystroke; `details` ("" for none) is shown below
    // the question, e.g. the folder that would be deleted.
    virtual bool ask_yes_no(QWidget* parent, const std::string& title, const std::string& text,
                            const std::string& details) = 0;
    // A line of text the user types, starting from `initial`; nullopt when cancelled.
    virtual std::optional<std::string> ask_text(QWidget* parent, const std::string& title, const std::string& label,
                                                const std::string& initial) = 0;
    // The chosen folder; nullopt when the picker was cancelled.
    virtual std::optional<std::string> pick_directory(QWidget* parent) = 0;
    // The chosen file, with default_suffix (".md") appended when the typed name has none;
    // nullopt when cancelled.
    virtual std::optional<std::string> pick_save_file(QWidget* parent, const std::string& default_suffix) = 0;
};

// The real boxes and pickers of the toolkit.
std::unique_ptr<Prompts> make_qt_prompts();

}  // namespace tovu::app
