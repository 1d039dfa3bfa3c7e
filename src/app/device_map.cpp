/*
 * Builds and runs the dialog that shows how this device stands with the others: sync status,
 * devices, projects and open conflicts, with ways to link a folder, settle a conflict and sync by
 * hand. The constructor lays out the widgets, shows the dialog and ends in _load, which rereads
 * everything; linking, settling and a finished sync come back to _load too. Rows of the conflict
 * table match listed_ by index, so the two have to change together, and selected_conflict leads
 * from one to the other. Both sides of a conflict are drawn as one marked text.
 */
#include "app/device_map.hpp"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/page_context.hpp"
#include "app/prompts.hpp"
#include "app/style.hpp"
#include "clients/tovu_workspace/device_map_model.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/sync/sync_client.hpp"
#include "tovu_client_sdk/sync/three_way_merge.hpp"

namespace tovu::app {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Drops every slash at the end, so "host/api//" becomes "host/api"; an empty text stays empty and
// a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The minimum height is worked out from the font, so the box keeps room for `lines` lines whatever
// the font size: 6 lines at a spacing of 15 pixels give 6 * 15 + 8 = 98. The box has no parent
// until a layout takes it.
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

// What a side is: its device's first characters, its version and when it was made.
std::string side_heading(const char* which, const std::string& device, std::int64_t version, const std::string& time) {
    // Device "a1b2c3d4e5" at version 3 with no time gives "Local (a1b2c3d4, v3)"; the time and its
    // comma are left out together.
    return std::string(which) + " (" + (device.empty() ? std::string("unknown device") : utf8_prefix(device, 8)) + ", v" +
           std::to_string(version) + (time.empty() ? "" : ", " + time) + ")";
}

const char* const kSettleTitle = "Settle conflict";

// A side's text in one row of the list: its first 120 characters with line feeds shown as such.
std::string one_line(const std::string& text) {
    static const std::string mark = " \u23CE ";
    // The text is cut before the marks go in, so a row with line feeds comes out longer than the
    // cut. "a\nb" becomes "a", the mark and "b", and the search goes on after the mark just
    // inserted.
    std::string line = utf8_prefix(text, 120);
    for (std::size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + mark.size())) {
        line.replace(at, 1, mark);
    }
    return line;
}

}  // namespace

// The dialog shows and loads itself in its constructor, so the caller has no need to show it.
DeviceMapDialog* open_device_map(QWidget* window, PageContext& context) {
    auto& sdk = context.sdk;
    auto* dialog = new DeviceMapDialog(window,
                                       {.user_id = "local",
                                        .device_id = sdk.store->get_or_create_device_id(),
                                        .store = sdk.store,
                                        .sync_client = sdk.sync,
                                        .server_url = sdk.get_server_url(),
                                        .link_project = [&sdk](const std::string& id, const std::string& path) {
                                            return sdk.link_project(id, path);
                                        }},
                                       context.prompts);
    // Qt deletes the dialog once it is closed, so the returned pointer must not be used after
    // that.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

// Local is the old side of the diff and remote the new one: a line found only in local is marked
// "-", one found only in remote "+". For local "a\nb\n" and remote "a\nc\n" the lines are "  a",
// "- b" and "+ c". Unmarked lines start with two spaces so that the text of all three kinds lines
// up.
std::string conflict_diff_html(const std::string& local, const std::string& remote) {
    std::string html = "<pre style=\"white-space: pre-wrap; margin: 0\">";
    for (const auto& line : diff_lines(local, remote)) {
        std::string text = line.text;
        // A line may carry its own line feed, and one is added below for each line; keeping both
        // would put a blank line after it inside the pre block.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // Escaped before the span is put around it, so that "<b>" in a note is shown as typed and
        // does not become markup.
        const std::string escaped = QString::fromStdString(text).toHtmlEscaped().toStdString();
        switch (line.kind) {
            case DiffLine::Kind::same: html += "  " + escaped + "\n"; break;
            case DiffLine::Kind::removed:
                html += "<span style=\"background-color: #4c1d24; color: #fecaca\">- " + escaped + "</span>\n";
                break;
            case DiffLine::Kind::added:
                html += "<span style=\"background-color: #14351f; color: #bbf7d0\">+ " + escaped + "</span>\n";
                break;
        }
    }
    return html + "</pre>";
}

// A status longer than `limit` is cut, so the result is for reading and may no longer parse as
// JSON.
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
      prompts_(prompts),
      link_project_(std::move(options.link_project)) {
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

    status_box_ = text_box("status_box", "Sync status", 6, style::kHeading, style::kFieldBackground);
    style::add_padded(layout, status_box_, 12, 10, 10);

    table_ = new QTreeWidget;
    table_->setObjectName("device_table");
    table_->setAccessibleName("Devices");
    table_->setRootIsDecorated(false);
    QStringList headings;
    for (const auto& column : kDeviceColumns) headings << column.heading;
    table_->setColumnCount(static_cast<int>(headings.size()));
    table_->setHeaderLabels(headings);
    // Headings, column count and widths all come from kDeviceColumns, but _load fills a row by
    // position: device, status, project count, last seen. A change in the order of the columns has
    // to be made there as well.
    for (int i = 0; i < static_cast<int>(std::size(kDeviceColumns)); ++i) table_->setColumnWidth(i, kDeviceColumns[i].width);
    // A few devices fit; the room below goes to the conflicts, which a person reads and settles.
    table_->setMaximumHeight(table_->fontMetrics().lineSpacing() * 7);
    style::add_padded(layout, table_, 12, 8, 8);

    details_box_ = text_box("details_box", "Device details", 4, "#cbd5e1", "#0b1220");
    details_box_->setMaximumHeight(details_box_->fontMetrics().lineSpacing() * 6 + 8);
    style::add_padded(layout, details_box_, 12, 6, 6);

    // Projects: those registered on another device wait for a folder here before their notes do.
    projects_ = new QTreeWidget;
    projects_->setObjectName("project_table");
    projects_->setAccessibleName("Projects");
    projects_->setRootIsDecorated(false);
    projects_->setHeaderLabels({"project", "folder on this device"});
    projects_->setColumnWidth(0, 220);
    projects_->setMaximumHeight(projects_->fontMetrics().lineSpacing() * 6);
    style::add_padded(layout, projects_, 12, 6, 0);
    auto* link_row = new QWidget;
    auto* link_layout = new QHBoxLayout(link_row);
    link_layout->setContentsMargins(0, 0, 0, 0);
    link_layout->addStretch(1);
    link_button_ = new QPushButton("Link folder...");
    link_button_->setObjectName("link_folder_button");
    link_button_->setToolTip("Choose where the selected project lives on this device");
    // Off until the selection handler below finds a project that can be linked; _load turns it off
    // again because it empties the table.
    link_button_->setEnabled(false);
    style::set_button_tone(link_button_, ButtonTone::Accent);
    link_layout->addWidget(link_button_);
    style::add_padded(layout, link_row, 12, 4, 0);

    // Open conflicts, one row per record, and beside them both sides with what differs marked.
    auto* split = new QSplitter(Qt::Horizontal);
    split->setObjectName("conflict_split");
    conflicts_ = new QTreeWidget;
    conflicts_->setObjectName("conflict_table");
    conflicts_->setAccessibleName("Open conflicts");
    conflicts_->setRootIsDecorated(false);
    conflicts_->setHeaderLabels({"record", "local version", "remote version", "local", "remote", "found"});
    conflicts_->setColumnWidth(0, 180);
    conflicts_->setMinimumHeight(conflicts_->fontMetrics().lineSpacing() * 8);
    diff_ = new QTextEdit;
    diff_->setObjectName("conflict_diff");
    diff_->setAccessibleName("Both sides of the conflict");
    diff_->setReadOnly(true);
    style::set_field_colours(diff_, "#e6f1ff", "#121519");
    split->addWidget(conflicts_);
    split->addWidget(diff_);
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 3);
    split->setMinimumHeight(conflicts_->fontMetrics().lineSpacing() * 16);
    style::add_padded(layout, split, 12, 6, 0, 3);
    auto* keep_row = new QWidget;
    auto* keep_layout = new QHBoxLayout(keep_row);
    keep_layout->setContentsMargins(0, 0, 0, 0);
    keep_layout->setSpacing(4);
    keep_layout->addStretch(1);
    // Builds one button of the row and returns it, so that the connections further down can name
    // it; the stretch added before keeps the buttons at the right.
    auto choice = [&](const char* name, const char* text, const char* tip) {
        auto* button = new QPushButton(text);
        button->setObjectName(name);
        button->setToolTip(tip);
        style::set_button_tone(button, ButtonTone::Accent);
        keep_layout->addWidget(button);
        return button;
    };
    auto* keep_local = choice("keep_local_button", "Keep local", "Keep this device's text as the new version everywhere");
    auto* keep_remote = choice("keep_remote_button", "Keep remote", "Keep the other device's text as the new version everywhere");
    auto* keep_both = choice("keep_both_button", "Keep both", "Keep this device's text, and the other as a note beside it");
    auto* edit = choice("edit_merge_button", "Edit...", "Edit a merge of both sides and save it as the new version");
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
    // Index 0 puts the label ahead of the stretch and of Close, which the row already holds, so
    // the progress text stands at the left and the buttons stay at the right.
    row->insertWidget(0, progress_, 1);
    auto* sync = add("sync_now_button", "Sync now");
    // Kept as a member because _manual_sync turns this button into Stop while a sync runs.
    sync_button_ = sync;
    auto* refresh = add("refresh_button", "Refresh");
    style::add_padded(layout, buttons, 12, 8, 8);

    // Turns a handler without arguments into a slot that reports an exception as an error prompt.
    // Qt does not support exceptions that leave a slot, so a handler that may throw has to be
    // connected through this or catch them itself. The returned function holds `this` and the
    // handler by value and so can outlive the constructor.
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
    connect(conflicts_, &QTreeWidget::itemSelectionChanged, this, guarded(&DeviceMapDialog::_show_conflict));
    connect(edit, &QPushButton::clicked, this, guarded(&DeviceMapDialog::_edit));
    connect(link_button_, &QPushButton::clicked, this, guarded(&DeviceMapDialog::_link_folder));
    connect(projects_, &QTreeWidget::itemSelectionChanged, this, [this] {
        auto selected = projects_->selectedItems();
        // Three things are needed: a link function was given, a project is selected, and that
        // project has no folder here yet. The last comes from the flag _load stores in column 1
        // and not from the text shown there.
        link_button_->setEnabled(link_project_ && !selected.isEmpty() && !selected.front()->data(1, Qt::UserRole).toBool());
    });
    // The three buttons differ only in the side they pass on. _keep takes an argument, which
    // `guarded` has no place for, so the same catch is written out here.
    for (auto [button, side] : {std::pair{keep_local, "local"}, std::pair{keep_remote, "remote"}, std::pair{keep_both, "both"}}) {
        connect(button, &QPushButton::clicked, this, [this, side = std::string(side)] {
            try {
                _keep(side);
            } catch (const std::exception& e) {
                prompts_.error(this, "Device Sync Map", e.what());
            }
        });
    }

    style::pass_tab_on(this);
    // Shown before the first load, so that an error prompt from _load has a visible window behind
    // it. As the load is guarded, a failing store or sync client leaves a dialog with gaps, and
    // Refresh can try again.
    show();
    guarded(&DeviceMapDialog::_load)();
}

// Rereads projects, status, conflicts and devices in that order. An exception ends it where it
// stands: parts already read are new and the later ones keep what they showed before.
void DeviceMapDialog::_load() {
    projects_->clear();
    link_button_->setEnabled(false);
    store_->each_project([this](const ProjectListing& project) {
        auto* item = new QTreeWidgetItem(
            QStringList{q(project.name), q(project.path ? *project.path : std::string("not on this device"))});
        item->setData(0, Qt::UserRole, q(project.id));
        item->setData(1, Qt::UserRole, project.on_this_device);
        item->setToolTip(0, q(project.id));
        projects_->addTopLevelItem(item);
    });
    // Emptied before the call, so that a failing status request leaves an empty box and not an old
    // status that looks current.
    status_box_->clear();
    Json status = sync_client_->get_sync_status();
    status_box_->setPlainText(q(utf8_prefix(to_file_json(status), kDeviceMapStatusChars)));
    // "synced" would be untrue while events wait in the queue.
    std::int64_t pending = status.contains("pending") && status["pending"].is_number_integer() ? status["pending"].get<std::int64_t>() : 0;
    // Read before the table is cleared: if this throws, the old rows and the old listed_ stay in
    // step.
    Json open = sync_client_->conflicts();
    summary_->setText(q(sync_summary_text(status, static_cast<std::int64_t>(open.size()))));
    conflicts_->clear();
    diff_->clear();
    diff_->setAccessibleDescription("");
    // Rows are added in the order of `open`, which becomes listed_ below. selected_conflict relies
    // on row n being entry n, so skipping or sorting rows here would make it return the wrong
    // conflict.
    for (const auto& c : open) {
        const ConflictRowView view = conflict_row_view(c);
        auto* item = new QTreeWidgetItem(QStringList{
            q(view.record), QString::number(view.local_version), QString::number(view.remote_version),
            q(one_line(view.local_text)), q(one_line(view.remote_text)), q(view.found)});
        item->setData(0, Qt::UserRole, q(view.conflict_id));
        conflicts_->addTopLevelItem(item);
    }
    // Moved only after the loop, which still reads `open`; from here on the count has to come from
    // listed_.
    listed_ = std::move(open);
    // Sent on every load that gets this far, even when the count is the same as before.
    emit conflicts_changed(static_cast<int>(listed_.size()));
    table_->clear();
    for (const auto& row : read_device_rows(*store_, device_id_)) {
        // With 3 events waiting, this device's row reads "pending (3)"; at 0 it shows its stored
        // status, as the other devices do.
        std::string shown_status = row.device_id == device_id_ && pending > 0 ? "pending (" + std::to_string(pending) + ")" : row.status;
        auto* item = new QTreeWidgetItem(QStringList{q(row.device_id), q(shown_status),
                                                     QString::number(row.projects_count), q(row.last_seen)});
        item->setData(0, Qt::UserRole, q(row.device_id));
        table_->addTopLevelItem(item);
    }
}

void DeviceMapDialog::_on_select() {
    auto selected = table_->selectedItems();
    // With nothing selected the box keeps the details shown last.
    if (selected.isEmpty()) return;
    std::string device = selected.front()->data(0, Qt::UserRole).toString().toStdString();
    // Emptied first, so that a failure while reading does not leave another device's details under
    // the new selection.
    details_box_->clear();
    details_box_->setPlainText(q(device_details_text(*store_, device)));
}

void DeviceMapDialog::_link_folder() {
    auto selected = projects_->selectedItems();
    // The same conditions that enable the button, checked again here so that the method holds by
    // itself however it is called.
    if (selected.isEmpty() || !link_project_ || selected.front()->data(1, Qt::UserRole).toBool()) return;
    // Id and name are copied out of the row because _load deletes the rows, and the message after
    // it still needs the name.
    const std::string id = selected.front()->data(0, Qt::UserRole).toString().toStdString();
    const std::string name = selected.front()->text(0).toStdString();
    const std::optional<std::string> folder = prompts_.pick_directory(this);
    // No folder, or an empty one, ends here with nothing linked.
    if (!folder || folder->empty()) return;
    const Json linked = link_project_(id, *folder);
    _load();
    // Comes after _load, so the table behind the message already shows the new folder. The path is
    // the one the link function reports, or the chosen folder when it reports none.
    prompts_.information(this, "Link folder",
                         name + " now lives in " + linked.value("path", *folder) +
                             " on this device; its notes arrive with the next sync.");
}

// Finds the conflict by the row's place in the table; nullptr when nothing is selected or the row
// lies outside listed_. The pointer leads into listed_, so it is good only until the next _load
// replaces that.
const Json* DeviceMapDialog::selected_conflict() {
    auto selected = conflicts_->selectedItems();
    if (selected.isEmpty()) return nullptr;
    const int row = conflicts_->indexOfTopLevelItem(selected.front());
    if (row < 0 || row >= static_cast<int>(listed_.size())) return nullptr;
    return &listed_[static_cast<std::size_t>(row)];
}

void DeviceMapDialog::_show_conflict() {
    const Json* conflict = selected_conflict();
    // Without a selection the last diff stays; _load is what empties it.
    if (!conflict) return;
    const ConflictRowView view = conflict_row_view(*conflict);
    const std::string local = side_heading("Local", view.local_device, view.local_version, view.local_time);
    const std::string remote = side_heading("Remote", view.remote_device, view.remote_version, view.remote_time);
    // The heading doubles as the legend: its two colours and signs are those conflict_diff_html
    // gives the lines of each side.
    diff_->setHtml(q("<p><b>" + QString::fromStdString(view.record).toHtmlEscaped().toStdString() + "</b><br>" +
                     "<span style=\"color: #fecaca\">- " + local + "</span><br><span style=\"color: #bbf7d0\">+ " +
                     remote + "</span></p>" + conflict_diff_html(view.local_text, view.remote_text)));
    // A screen reader gets both texts whole, not the marked lines.
    diff_->setAccessibleDescription(q(local + ":\n" + view.local_text + "\n\n" + remote + ":\n" + view.remote_text));
}

// `side` is "local", "remote" or "both". It picks the question and is handed on to resolve as it
// is; nothing changes until the question is answered with yes.
void DeviceMapDialog::_keep(const std::string& side) {
    const Json* conflict = selected_conflict();
    if (!conflict) {
        prompts_.information(this, "Device Sync Map", "Select a conflict first.");
        return;
    }
    const ConflictRowView view = conflict_row_view(*conflict);
    // Keeping both saves the other side as a note, so the record has to be one; two spellings of
    // that entity type are accepted.
    if (side == "both" && view.entity_type != "vault_page" && view.entity_type != "vault_pages") {
        prompts_.information(this, "Device Sync Map", "Keep both works on notes only.");
        return;
    }
    // The conflict's own record name is used when it has one, otherwise the name the table shows.
    const std::string name = conflict->value("record", view.record);
    std::string question;
    if (side == "local") {
        question = "Keep this device's text of " + name + "? Every device gets it as the new version.";
    } else if (side == "remote") {
        question = "Keep the other device's text of " + name + "? Every device gets it as the new version.";
    } else {
        question = "Keep this device's text of " + name + " and save the other side as a note beside it?";
    }
    if (!prompts_.ask_yes_no(this, kSettleTitle, question, view.record)) return;
    sync_client_->resolve(view.conflict_id, side);
    // Reloads so that the table, the summary and listed_ follow the settled conflict. If resolve
    // throws, this is skipped and the list stays as it was.
    _load();
}

// Opens an editor on a merge of both sides. Nothing is stored until Save is pressed and confirmed;
// Cancel just closes the editor.
void DeviceMapDialog::_edit() {
    const Json* conflict = selected_conflict();
    if (!conflict) {
        prompts_.information(this, "Device Sync Map", "Select a conflict first.");
        return;
    }
    const ConflictRowView view = conflict_row_view(*conflict);
    if (view.entity_type != "vault_page" && view.entity_type != "vault_pages") {
        prompts_.information(this, "Device Sync Map", "Edit works on notes only.");
        return;
    }
    const std::string name = conflict->value("record", view.record);
    // Fetched before any widget is made, so a failure here leaves no half-built editor behind.
    const Json start = sync_client_->merge_start(view.conflict_id);

    auto* editor = new QDialog(this);
    editor->setObjectName("merge_editor");
    editor->setWindowTitle(q("Merge " + name));
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->resize(760, 560);
    editor->setStyleSheet(style::window_sheet());
    auto* box = new QVBoxLayout(editor);
    // The number of places both sides changed: above 0 the hint explains the markers, at 0 the
    // text is already merged and editing is optional.
    const std::int64_t marked = start.value("conflicts", std::int64_t{0});
    auto* hint = new QLabel(q(marked > 0 ? "Lines both sides changed stand between <<<<<<< and >>>>>>>: "
                                           "choose, edit, and remove the markers."
                                         : "Both sides merged; edit the text if you like."));
    hint->setWordWrap(true);
    style::set_secondary(hint);
    box->addWidget(hint);
    auto* text = new QPlainTextEdit(q(start.value("text", std::string())));
    text->setObjectName("merge_text");
    text->setAccessibleName("Merged text");
    style::set_field_colours(text, style::kHeading, style::kFieldBackground);
    box->addWidget(text, 1);
    auto* buttons = new QDialogButtonBox;
    auto* save = buttons->addButton("Save as new version", QDialogButtonBox::AcceptRole);
    save->setObjectName("merge_save_button");
    auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    cancel->setObjectName("merge_cancel_button");
    box->addWidget(buttons);
    connect(cancel, &QPushButton::clicked, editor, &QDialog::reject);
    // Id and name are copied for the save slot, which runs long after this method has returned and
    // `conflict` may have gone with a reload.
    const std::string conflict_id = view.conflict_id;
    connect(save, &QPushButton::clicked, editor, [this, editor, text, conflict_id, name] {
        try {
            const std::string edited = text->toPlainText().toStdString();
            // Looks for the opening marker with its space, as in "<<<<<<< local". A find only adds
            // a warning to the question; the text can still be saved with it.
            const bool marked = edited.find("<<<<<<< ") != std::string::npos;
            const std::string question = std::string(marked ? "The text still holds conflict markers. " : "") +
                                         "Save the edited text as the new version of " + name + " for every device?";
            if (!prompts_.ask_yes_no(editor, kSettleTitle, question, name)) return;
            // Saved before the editor closes: when resolve throws, the editor stays open with the
            // edited text and the error is shown over it.
            sync_client_->resolve(conflict_id, "edited", edited);
            editor->accept();
            _load();
        } catch (const std::exception& e) {
            prompts_.error(editor, "Device Sync Map", e.what());
        }
    });
    // Returns at once with the editor modal to this dialog; the rest happens in the slots
    // connected above.
    editor->open();
}

void DeviceMapDialog::_manual_sync() {
    // The button serves both ends: pressed during a sync it asks the job to stop and returns. Its
    // text changes back when the outcome arrives, not here.
    if (job_.running()) {
        job_.stop();
        return;
    }
    sync_button_->setText("Stop");
    progress_->setText("Syncing...");
    // The job gets its own copy of the client handle, so the work itself reads no member of the
    // dialog.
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
            // A stop counts before an error: a stopped sync shows no error prompt and goes on to
            // reload, since it may have done part of its work. A failed one reports and leaves the
            // tables as they are.
            if (!outcome.error.empty() && !outcome.stopped) {
                prompts_.error(this, "Sync error", outcome.error);
                return;
            }
            // Runs from the job's callback and not through `guarded`, so it needs a catch of its
            // own.
            try {
                _load();
            } catch (const std::exception& e) {
                prompts_.error(this, "Device Sync Map", e.what());
            }
        });
}

}  // namespace tovu::app
