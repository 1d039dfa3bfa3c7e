/*
 * Shows the sync status in a label and refreshes it on request through a background job. The
 * button calls _refresh_sync_status, which starts the job, and the job's outcome replaces the
 * waiting text.
 */
#include "app/sync_panel.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "app/device_map.hpp"
#include "app/page_context.hpp"
#include "app/style.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::app {

SyncPanel::SyncPanel(PageContext& context, QWidget* parent) : QWidget(parent), context_(context) {
    setObjectName("sync_panel");
    auto* layout = style::stacked_layout(this);
    style::add_padded(layout, new QLabel("Sync"), 10, 12, 4, 0, Qt::AlignLeft);
    sync_label_ = style::secondary_label("sync_label", 300);
    style::add_padded(layout, sync_label_, 10, 0, 0);
    style::add_padded(layout, guarded_button(context_.prompts, this, "refresh_sync_button", "Refresh sync status",
                                             ButtonTone::Accent, [this] { _refresh_sync_status(); }),
                      10, 4, 4);
}

void SyncPanel::_refresh_sync_status() {
    // A second press during a read is ignored, so one job runs at a time.
    if (job_.running()) return;
    sync_label_->setText("Reading the sync status...");
    // The work captures this copy and nothing of the panel, whose widgets belong to the GUI
    // thread.
    auto sync = context_.sdk.sync;
    job_.start(
        this, [sync](const CancelHandle&) { return Json(sync_status_text(*sync, 800)); },
        [this](const JobOutcome& outcome) {
            // The result is read as text only when there is no error.
            sync_label_->setText(QString::fromStdString(outcome.error.empty() ? outcome.result.get<std::string>() : outcome.error));
        });
}

}  // namespace tovu::app
