#include "app/device_map.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/prompts.hpp"
#include "app/style.hpp"
#include "clients/tovu_workspace/device_map_model.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/sync/sync_client.hpp"

namespace tovu::app {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

QPlainTextEdit* text_box(const char* name, const char* accessible_name, int lines, const char* foreground,
                         const char* background) {
    auto* box = new QPlainTextEdit;
    box->setObjectName(name);
    box->setAccessibleName(accessible_name);
    box->setWordWrapMode(QTextOption::WordWrap);
    box->setMinimumHeight(box->fontMetrics().lineSpacing() * lines + 8);
    style::set_field_colours(box, foreground, background);
    return box;
}

}  // namespace

std::string sync_status_text(SyncClient& sync, std::size_t limit) {
    return utf8_prefix(to_file_json(sync.get_sync_status()), limit);
}

DeviceMapDialog::DeviceMapDialog(QWidget* parent, DeviceMapOptions options, Prompts& prompts)
    : QDialog(parent, Qt::Window),
      user_id_(std::move(options.user_id)),
      device_id_(std::move(options.device_id)),
      store_(std::move(options.store)),
      sync_client_(std::move(options.sync_client)),
      server_url_(without_trailing_slashes(std::move(options.server_url))),
      prompts_(prompts) {
    setObjectName("device_map_dialog");
    setWindowTitle("Device Sync Map");
    resize(1000, 680);
    setStyleSheet(style::window_sheet());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* heading = new QLabel("Device Sync Map");
    QFont font(style::font_family(), 14);
    font.setBold(true);
    heading->setFont(font);
    style::add_padded(layout, heading, 0, 10, 10, 0, Qt::AlignHCenter);
    auto* local = new QLabel(q("Local device_id: " + device_id_));
    local->setObjectName("local_device_label");
    style::set_secondary(local);
    style::add_padded(layout, local, 0, 0, 0, 0, Qt::AlignHCenter);

    summary_ = new QLabel("");
    summary_->setObjectName("sync_summary");
    summary_->setAccessibleName("Sync summary");
    style::add_padded(layout, summary_, 12, 6, 0);

    status_box_ = text_box("status_box", "Sync status", 8, style::kHeading, style::kFieldBackground);
    style::add_padded(layout, status_box_, 12, 10, 10);

    table_ = new QTreeWidget;
    table_->setObjectName("device_table");
    table_->setAccessibleName("Devices");
    table_->setRootIsDecorated(false);
    QStringList headings;
    for (const auto& column : kDeviceColumns) headings << column.heading;
    table_->setColumnCount(static_cast<int>(headings.size()));
    table_->setHeaderLabels(headings);
    for (int i = 0; i < static_cast<int>(std::size(kDeviceColumns)); ++i) table_->setColumnWidth(i, kDeviceColumns[i].width);
    style::add_padded(layout, table_, 12, 8, 8, 1);

    details_box_ = text_box("details_box", "Device details", 10, "#cbd5e1", "#0b1220");
    style::add_padded(layout, details_box_, 12, 6, 6, 1);

    // Open conflicts: what each side holds, and a button to keep either as a new version.
    conflicts_ = new QTreeWidget;
    conflicts_->setObjectName("conflict_table");
    conflicts_->setAccessibleName("Open conflicts");
    conflicts_->setRootIsDecorated(false);
    conflicts_->setHeaderLabels({"record", "local version", "remote version", "local", "remote", "found"});
    conflicts_->setColumnWidth(0, 220);
    conflicts_->setMinimumHeight(conflicts_->fontMetrics().lineSpacing() * 6);
    style::add_padded(layout, conflicts_, 12, 6, 0);
    auto* keep_row = new QWidget;
    auto* keep_layout = new QHBoxLayout(keep_row);
    keep_layout->setContentsMargins(0, 0, 0, 0);
    keep_layout->setSpacing(4);
    keep_layout->addStretch(1);
    auto* keep_local = new QPushButton("Keep local");
    keep_local->setObjectName("keep_local_button");
    auto* keep_remote = new QPushButton("Keep remote");
    keep_remote->setObjectName("keep_remote_button");
    for (auto* button : {keep_local, keep_remote}) {
        style::set_button_tone(button, ButtonTone::Accent);
        keep_layout->addWidget(button);
    }
    style::add_padded(layout, keep_row, 12, 4, 0);

    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addStretch(1);
    auto add = [&](const char* name, const char* text) {
        auto* button = new QPushButton(text);
        button->setObjectName(name);
        style::set_button_tone(button, ButtonTone::Accent);
        row->addWidget(button);
        return button;
    };
    auto* close = add("close_button", "Close");
    progress_ = new QLabel("");
    progress_->setObjectName("sync_progress");
    style::set_secondary(progress_);
    row->insertWidget(0, progress_, 1);
    auto* sync = add("sync_now_button", "Sync now");
    sync_button_ = sync;
    auto* refresh = add("refresh_button", "Refresh");
    style::add_padded(layout, buttons, 12, 8, 8);

    auto guarded = [this](void (DeviceMapDialog::*handler)()) {
        return [this, handler] {
            try {
                (this->*handler)();
            } catch (const std::exception& e) {
                prompts_.error(this, "Device Sync Map", e.what());
            }
        };
    };
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    connect(sync, &QPushButton::clicked, this, [this] { _manual_sync(); });
    connect(refresh, &QPushButton::clicked, this, guarded(&DeviceMapDialog::_load));
    connect(table_, &QTreeWidget::itemSelectionChanged, this, guarded(&DeviceMapDialog::_on_select));
    for (auto [button, side] : {std::pair{keep_local, "local"}, std::pair{keep_remote, "remote"}}) {
        connect(button, &QPushButton::clicked, this, [this, side = std::string(side)] {
            try {
                _keep(side);
            } catch (const std::exception& e) {
                prompts_.error(this, "Device Sync Map", e.what());
            }
        });
    }

    show();
    guarded(&DeviceMapDialog::_load)();
}

void DeviceMapDialog::_load() {
    status_box_->clear();
    Json status = sync_client_->get_sync_status();
    status_box_->setPlainText(q(utf8_prefix(to_file_json(status), kDeviceMapStatusChars)));
    // "synced" would be untrue while events wait in the queue.
    std::int64_t pending = status.contains("pending") && status["pending"].is_number_integer() ? status["pending"].get<std::int64_t>() : 0;
    Json open = sync_client_->conflicts();
    summary_->setText(q(sync_summary_text(status, static_cast<std::int64_t>(open.size()))));
    conflicts_->clear();
    for (const auto& c : open) {
        const ConflictRowView view = conflict_row_view(c);
        auto* item = new QTreeWidgetItem(QStringList{
            q(view.record), QString::number(view.local_version), QString::number(view.remote_version),
            q(utf8_prefix(view.local_text, 200)), q(utf8_prefix(view.remote_text, 200)), q(view.found)});
        item->setData(0, Qt::UserRole, q(view.conflict_id));
        conflicts_->addTopLevelItem(item);
    }
    table_->clear();
    for (const auto& row : read_device_rows(*store_, device_id_)) {
        std::string shown_status = row.device_id == device_id_ && pending > 0 ? "pending (" + std::to_string(pending) + ")" : row.status;
        auto* item = new QTreeWidgetItem(QStringList{q(row.device_id), q(shown_status),
                                                     QString::number(row.projects_count), q(row.last_seen)});
        item->setData(0, Qt::UserRole, q(row.device_id));
        table_->addTopLevelItem(item);
    }
}

void DeviceMapDialog::_on_select() {
    auto selected = table_->selectedItems();
    if (selected.isEmpty()) return;
    std::string device = selected.front()->data(0, Qt::UserRole).toString().toStdString();
    details_box_->clear();
    details_box_->setPlainText(q(device_details_text(*store_, device)));
}

void DeviceMapDialog::_keep(const std::string& side) {
    auto selected = conflicts_->selectedItems();
    if (selected.isEmpty()) {
        prompts_.information(this, "Device Sync Map", "Select a conflict first.");
        return;
    }
    sync_client_->resolve(selected.front()->data(0, Qt::UserRole).toString().toStdString(), side);
    _load();
}

void DeviceMapDialog::_manual_sync() {
    if (job_.running()) {
        job_.stop();
        return;
    }
    sync_button_->setText("Stop");
    progress_->setText("Syncing...");
    auto sync = sync_client_;
    job_.start(
        this,
        [sync](const CancelHandle& cancel) {
            // The user asked for it now: rows in their back-off go too.
            sync->sync_now(cancel);
            return Json(nullptr);
        },
        [this](const JobOutcome& outcome) {
            sync_button_->setText("Sync now");
            progress_->setText(outcome.stopped ? "Sync stopped." : "");
            if (!outcome.error.empty() && !outcome.stopped) {
                prompts_.error(this, "Sync error", outcome.error);
                return;
            }
            try {
                _load();
            } catch (const std::exception& e) {
                prompts_.error(this, "Device Sync Map", e.what());
            }
        });
}

}  // namespace tovu::app
