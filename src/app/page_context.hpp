#pragma once
// What every page of the main window shares with it: the facade, the prompts through which it asks
// and tells the user, and the window's current project (read at the moment a handler needs it,
// since "Add Project" may change it at any time).
#include <QPushButton>

#include <functional>
#include <string>
#include <vector>

#include "app/style.hpp"

namespace tovu {
class TOVUClientSDK;
}

namespace tovu::app {

class Prompts;

struct PageContext {
    TOVUClientSDK& sdk;
    Prompts& prompts;
    std::function<std::string()> current_project;
    // A short outcome in the window's status line ("Kerrow opened.").
    std::function<void(const std::string&)> show_status;
};

// Runs a handler; an error that escapes it is shown in an error box titled "Workspace", so that
// no failure of a button ends the program or passes unseen.
void run_guarded(Prompts& prompts, QWidget* parent, const std::function<void()>& handler);

// While work runs that they would clash with, the widgets are disabled with `reason` as their
// tooltip; afterwards they are enabled again without one.
void set_clashing_enabled(const std::vector<QWidget*>& widgets, bool enabled, const char* reason);

// A button of the given tone whose handler runs guarded.
QPushButton* guarded_button(Prompts& prompts, QWidget* owner, const char* name, const char* text,
                            ButtonTone tone, std::function<void()> handler);

}  // namespace tovu::app
