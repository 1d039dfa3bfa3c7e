/*
 * Offers one button for each module and launches the chosen one on a background job. A press goes
 * through _open_module, which either stops the running job or turns the buttons to their launching
 * state and starts a new one; finish turns them back and reports the outcome. job_ is shared by
 * both buttons, so one launch runs at a time.
 */
#include "app/module_buttons.hpp"

#include <QPushButton>
#include <QVBoxLayout>

#include "app/page_context.hpp"
#include "app/prompts.hpp"
#include "app/style.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/modules.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::app {
namespace {

QString open_text(const char* name) { return QString("Open in %1").arg(name); }

}  // namespace

ModuleButtons::ModuleButtons(PageContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      modules_{{"tovu_kerrow", "Kerrow", nullptr}, {"tovu_brinel", "Brinel", nullptr}} {
    setObjectName("module_buttons");
    auto* layout = style::stacked_layout(this);
    // In the same order as modules_, since one index serves both.
    const char* names[] = {"open_kerrow_button", "open_brinel_button"};
    int top = 16;
    for (std::size_t i = 0; i < std::size(modules_); ++i) {
        std::string id = modules_[i].id;
        modules_[i].button = guarded_button(context_.prompts, this, names[i], "", ButtonTone::Accent,
                                            [this, id] { _open_module(id); });
        // The button was made with an empty text, which also became its accessible name, so both
        // are set here.
        modules_[i].button->setText(open_text(modules_[i].name));
        modules_[i].button->setAccessibleName(open_text(modules_[i].name));
        style::add_padded(layout, modules_[i].button, 10, top, 3);
        top = 3;
    }
}

void ModuleButtons::_open_module(const std::string& module_id) {
    // While a launch runs, a call stops it whatever id it names; set_launching has left only the
    // pressed button enabled.
    if (job_.running()) {
        job_.stop();
        return;
    }
    const Module* module = nullptr;
    for (const auto& candidate : modules_) {
        if (module_id == candidate.id) module = &candidate;
    }
    std::string project = context_.current_project();
    // Without a current project the payload is an empty object, with no "project_path" key.
    Json payload = project.empty() ? Json::object() : Json{{"project_path", project}};
    auto modules = context_.sdk.modules;
    set_launching(module_id);
    std::string name = module ? module->name : module_id;
    context_.show_status("Launching " + name + "...");
    job_.start(
        this,
        [modules, module_id, payload](const CancelHandle& cancel) { return modules->launch_module(module_id, payload, cancel); },
        [this, name](const JobOutcome& outcome) { finish(name, outcome); });
}

// An empty id means that nothing is launching: both buttons are enabled with their usual text.
// With "tovu_brinel", that button reads "Stop launch" and the Kerrow one is disabled, with the
// reason as its tooltip.
void ModuleButtons::set_launching(const std::string& module_id) {
    for (auto& module : modules_) {
        bool pressed = module_id == module.id;
        module.button->setText(module_id.empty() ? open_text(module.name) : pressed ? "Stop launch" : open_text(module.name));
        module.button->setEnabled(module_id.empty() || pressed);
        module.button->setToolTip(module_id.empty() || pressed ? "" : "Another module is being launched.");
    }
}

void ModuleButtons::finish(const std::string& name, const JobOutcome& outcome) {
    set_launching("");
    if (outcome.stopped) {
        context_.show_status("Launch of " + name + " stopped.");
    } else if (!outcome.error.empty()) {
        context_.show_status("");
        context_.prompts.error(window(), "Workspace", outcome.error);
    } else {
        const Json& result = outcome.result;
        // A call that ended without an error can still report failure in its reply. A reply that
        // is no object or has no "success" is judged as null would be.
        if (is_empty(result.is_object() && result.contains("success") ? result["success"] : Json(nullptr))) {
            Json error = result.is_object() && result.contains("error") ? result["error"] : Json(nullptr);
            context_.show_status("");
            context_.prompts.error(window(), "Workspace", is_empty(error) ? "Failed to launch module" : to_text(error));
        } else {
            context_.show_status(name + " launched.");
        }
    }
    // Emitted after every outcome: launched, failed or stopped.
    emit launch_finished();
}

}  // namespace tovu::app
