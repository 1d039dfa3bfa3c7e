/*
 * Helpers for the pages: they run handlers so that exceptions end in an error box, switch groups
 * of widgets on and off, and build buttons wired that way.
 */
#include "app/page_context.hpp"

#include "app/prompts.hpp"
#include "app/style.hpp"

namespace tovu::app {

void run_guarded(Prompts& prompts, QWidget* parent, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        prompts.error(parent, "Workspace", e.what());
    }
}

void set_clashing_enabled(const std::vector<QWidget*>& widgets, bool enabled, const char* reason) {
    for (QWidget* widget : widgets) {
        widget->setEnabled(enabled);
        widget->setToolTip(enabled ? "" : reason);
    }
}

QPushButton* guarded_button(Prompts& prompts, QWidget* owner, const char* name, const char* text,
                            ButtonTone tone, std::function<void()> handler) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setAccessibleName(text);
    style::set_button_tone(button, tone);
    // With owner as context the connection ends when owner is destroyed; prompts is held by
    // reference and must outlive it. The window is looked up at each click, as owner may be placed
    // in it later.
    QObject::connect(button, &QPushButton::clicked, owner,
                     [&prompts, owner, handler = std::move(handler)] { run_guarded(prompts, owner->window(), handler); });
    return button;
}

}  // namespace tovu::app
