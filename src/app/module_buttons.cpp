#include "app/module_buttons.hpp"

#include <QVBoxLayout>

#include "app/busy_cursor.hpp"
#include "app/page_context.hpp"
#include "app/prompts.hpp"
#include "app/style.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/modules.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::app {

ModuleButtons::ModuleButtons(PageContext& context, QWidget* parent) : QWidget(parent), context_(context) {
    setObjectName("module_buttons");
    auto* layout = style::stacked_layout(this);
    auto& prompts = context_.prompts;
    style::add_padded(layout, guarded_button(prompts, this, "open_kerrow_button", "Open in Kerrow", style::kButton,
                                             [this] { _open_module("tovu_kerrow"); }),
                      10, 16, 3);
    style::add_padded(layout, guarded_button(prompts, this, "open_brinel_button", "Open in Brinel", style::kButton,
                                             [this] { _open_module("tovu_brinel"); }),
                      10, 3, 3);
}

void ModuleButtons::_open_module(const std::string& module_id) {
    std::string project = context_.current_project();
    Json payload = project.empty() ? Json::object() : Json{{"project_path", project}};
    Json result;
    {
        BusyCursor busy;
        result = context_.sdk.modules->launch_module(module_id, payload);
    }
    if (is_empty(result.is_object() && result.contains("success") ? result["success"] : Json(nullptr))) {
        Json error = result.is_object() && result.contains("error") ? result["error"] : Json(nullptr);
        context_.prompts.error(window(), "Workspace", is_empty(error) ? "Failed to launch module" : to_text(error));
    }
}

}  // namespace tovu::app
