/*
 * Shows a conflict badge and a sync status text, each fed by its own path. The badge comes from
 * refresh_conflicts, which counts on the GUI thread: at construction, on every timer tick, when
 * the device map reports a change and at the start of a status read. The status text comes from a
 * background job whose callback writes it into the label.
 */
#include "app/sync_panel.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/device_map.hpp"
#include "app/page_context.hpp"
#include "app/style.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::app {

namespace {
// Another sync (the device map's, tovu's, a sibling module's) may open or close conflicts.
constexpr int kConflictWatchMs = 3000;
}  // namespace

// The empty text is also how refresh_conflicts knows to hide the badge, so zero must not become "0
// conflicts".
std::string conflict_badge_text(std::int64_t records) {
    if (records <= 0) return "";
    return std::to_string(records) + (records == 1 ? " conflict" : " conflicts");
}

SyncPanel::SyncPanel(PageContext& context, QWidget* parent) : QWidget(parent), context_(context) {
    setObjectName("sync_panel");
    auto* layout = style::stacked_layout(this);
    style::add_padded(layout, new QLabel("Sync"), 10, 12, 4, 0, Qt::AlignLeft);
    conflicts_ = new QPushButton;
    conflicts_->setObjectName("conflict_badge");
    conflicts_->setToolTip("Open the device map to settle them");
    style::set_button_tone(conflicts_, ButtonTone::Danger);
    // Hidden before the first count, so the badge stays away if that count throws.
    conflicts_->hide();
    connect(conflicts_, &QPushButton::clicked, this, [this] {
        run_guarded(context_.prompts, this, [this] {
            auto* map = open_device_map(window(), context_);
            // The number the signal carries is ignored: the store is counted again, so the badge
            // has one source.
            connect(map, &DeviceMapDialog::conflicts_changed, this, [this](int) { refresh_conflicts(); });
        });
    });
    style::add_padded(layout, conflicts_, 10, 0, 4, 0, Qt::AlignLeft);
    sync_label_ = style::secondary_label("sync_label", 300);
    style::add_padded(layout, sync_label_, 10, 0, 0);
    style::add_padded(layout, guarded_button(context_.prompts, this, "refresh_sync_button", "Refresh sync status",
                                             ButtonTone::Accent, [this] { _refresh_sync_status(); }),
                      10, 4, 4);
    watch_ = new QTimer(this);
    connect(watch_, &QTimer::timeout, this, [this] { refresh_conflicts(); });
    watch_->start(kConflictWatchMs);
    refresh_conflicts();
}

void SyncPanel::refresh_conflicts() {
    std::int64_t records = 0;
    try {
        records = context_.sdk.sync->open_conflict_records();
    } catch (const std::exception&) {
        return;  // the badge keeps what it showed; the status line tells about the store
    }
    const std::string text = conflict_badge_text(records);
    conflicts_->setText(QString::fromStdString(text));
    conflicts_->setAccessibleName(QString::fromStdString(text.empty() ? "No conflicts" : text));
    conflicts_->setVisible(!text.empty());
}

void SyncPanel::_refresh_sync_status() {
    // A press during a running read is dropped, not queued.
    if (job_.running()) return;
    sync_label_->setText("Reading the sync status...");
    refresh_conflicts();
    // Copied into the work, so that the worker reaches neither the panel nor context_.
    auto sync = context_.sdk.sync;
    job_.start(
        this, [sync](const CancelHandle&) { return Json(sync_status_text(*sync, 800)); },
        [this](const JobOutcome& outcome) {
            // An error takes the place of the status text in the same label.
            sync_label_->setText(QString::fromStdString(outcome.error.empty() ? outcome.result.get<std::string>() : outcome.error));
        });
}

}  // namespace tovu::app
