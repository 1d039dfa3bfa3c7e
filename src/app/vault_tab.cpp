/*
 * Builds the vault page around a stack of three views and keeps its long vault reads off the GUI
 * thread. Showing the graph or timeline and saving either go through start_reading, which disables
 * the clashing buttons, runs the work on a worker and then fills a view or reports the saved file
 * on the GUI thread. The work itself touches no widget: it fills a shared holder or writes a file.
 * The factory reset has a job of its own but shares the Stop button and the progress label with
 * the reads, so a running read is told to stop before the reset starts.
 */
#include "app/vault_tab.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdio>
#include <iostream>
#include <memory>

#include "app/device_map.hpp"
#include "app/graph_window.hpp"
#include "app/note_browser.hpp"
#include "app/page_context.hpp"
#include "app/prompts.hpp"
#include "app/style.hpp"
#include "clients/tovu_workspace/chat_flow.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/vault/cleanup.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

namespace tovu::app {
namespace {

constexpr const char* kVaultTitle = "Vault";
constexpr const char* kReadingReason = "Not available while the vault is read: press Stop first.";

// A table cell that sorts by its number.
QTableWidgetItem* number_cell(std::uint32_t value) {
    auto* item = new QTableWidgetItem;
    // Stored as a number, not as text, because the table compares cells by this value: as text,
    // "10" would sort before "9".
    item->setData(Qt::DisplayRole, static_cast<unsigned>(value));
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

}  // namespace

VaultTab::VaultTab(PageContext& context, QWidget* parent) : QWidget(parent), context_(context) {
    setObjectName("vault_page");
    auto* layout = style::stacked_layout(this);

    style::add_padded(layout, new QLabel("Global Vault"), 10, 8, 8, 0, Qt::AlignLeft);
    std::string vault_path = path_text(context_.sdk.vault->global_vault_path());
    cleanup_mgr_ = context_.sdk.vault->cleanup_manager();
    vault_info_ = new QLabel(QString::fromStdString(
        "Path: " + vault_path + "\nUse Graph / Timeline / Map to inspect; Cleanup cache regenerates hot.md."));
    vault_info_->setObjectName("vault_info");
    vault_info_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    style::set_secondary(vault_info_);
    style::add_padded(layout, vault_info_, 10, 0, 0, 0, Qt::AlignLeft);

    // Side by side from the left; the buttons are wider than the column together, so the four
    // that change or delete something start a second row rather than being cut off at the edge.
    auto* rows_widget = new QWidget;
    rows_widget->setObjectName("vault_buttons");
    auto* rows = new QVBoxLayout(rows_widget);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    // The order of the entries is the order on screen, and kFirstRow counts on it: moving an entry
    // across that boundary moves its button to the other row.
    struct ButtonSpec {
        const char* name;
        const char* text;
        ButtonTone tone;
        void (VaultTab::*handler)();
    };
    const ButtonSpec buttons[] = {
        {"notes_button", "Notes", ButtonTone::Accent, &VaultTab::show_notes},
        {"graph_button", "Knowledge Graph", ButtonTone::Accent, &VaultTab::_vault_graph},
        {"timeline_button", "Timeline", ButtonTone::Accent, &VaultTab::_vault_timeline},
        {"graph_view_button", "Graph view", ButtonTone::Accent, &VaultTab::open_graph_view},
        {"device_map_button", "Device map (local)", ButtonTone::Accent, &VaultTab::_vault_device_map},
        {"cleanup_hot_button", "Cleanup hot cache", ButtonTone::Accent, &VaultTab::_vault_cleanup},
        {"delete_local_button", "Delete project (local)", ButtonTone::Danger, &VaultTab::_delete_project_local},
        {"delete_all_button", "Delete project (all devices)", ButtonTone::DangerAll, &VaultTab::_delete_project_all},
        {"factory_reset_button", "Factory reset (local)", ButtonTone::Reset, &VaultTab::_factory_reset},
    };
    // Entries 0 to 4 fill the first row and 5 to 8 the second. An inspecting button added to the
    // front group needs this raised by one, or the last of that group slips down among the
    // deletions.
    constexpr std::size_t kFirstRow = 5;
    QHBoxLayout* row = nullptr;
    for (std::size_t i = 0; i < std::size(buttons); ++i) {
        if (i == 0 || i == kFirstRow) {
            row = new QHBoxLayout;
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(0);
            rows->addLayout(row);
        }
        const auto& entry = buttons[i];
        // Copied out of the table, which is local to the constructor: the click handler outlives
        // it and must not refer to the entry.
        auto handler = entry.handler;
        auto* button = guarded_button(context_.prompts, this, entry.name, entry.text, entry.tone,
                                      [this, handler] { (this->*handler)(); });
        // Four pixels on both sides of each button make a gap of eight between neighbours.
        row->addSpacing(4);
        row->addWidget(button);
        row->addSpacing(4);
        // The stretch after the last button of a row (entries 4 and 8) takes up the spare width,
        // which keeps the buttons at the left at their own size.
        if (i + 1 == kFirstRow || i + 1 == std::size(buttons)) row->addStretch(1);
    }
    style::add_padded(layout, rows_widget, 10, 6, 6);

    shown_page_ = new QStackedWidget;
    shown_page_->setObjectName("vault_shown");
    // The current project is looked up on each call, not once here, so a project selected later is
    // offered too. Without a project the list holds the global vault alone.
    browser_ = new NoteBrowser(context_, [this] {
        std::vector<std::pair<std::string, fs::path>> vaults{{"Global vault", context_.sdk.vault->global_vault_path()}};
        const std::string project = context_.current_project();
        if (!project.empty()) vaults.emplace_back("Project vault: " + project, context_.sdk.vault->project_vault_path(project));
        return vaults;
    });
    graph_table_ = new QTableWidget(0, 4);
    graph_table_->setObjectName("graph_table");
    graph_table_->setAccessibleName("Knowledge graph: the notes and their links");
    graph_table_->setHorizontalHeaderLabels({"Note", "Links out", "Backlinks", "Unresolved"});
    graph_table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    graph_table_->verticalHeader()->hide();
    graph_table_->horizontalHeader()->setAccessibleName("Columns: note, links out, backlinks, unresolved");
    graph_table_->verticalHeader()->setAccessibleName("Rows");
    graph_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    graph_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    graph_table_->setSortingEnabled(true);
    timeline_list_ = new QTreeWidget;
    timeline_list_->setObjectName("timeline_list");
    timeline_list_->setAccessibleName("Timeline: the notes changed last, by day");
    timeline_list_->setHeaderLabels({"Note", "Changed"});
    timeline_list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    timeline_list_->header()->setAccessibleName("Columns: note, time changed");
    // The first widget added becomes the stack's current one. showEvent relies on that being the
    // browser when it decides whether to read the notes.
    shown_page_->addWidget(browser_);
    shown_page_->addWidget(graph_table_);
    shown_page_->addWidget(timeline_list_);
    // Room for 18 lines of text in the page's font: with a line spacing of 16 pixels the minimum
    // is 16 * 18 + 8 = 296.
    shown_page_->setMinimumHeight(fontMetrics().lineSpacing() * 18 + 8);
    style::add_padded(layout, shown_page_, 10, 8, 8, 1);
    // A row of either list opens its note in the browser.
    connect(graph_table_, &QTableWidget::cellActivated, this, [this](int row, int) {
        // The note is taken from the cell, not from the row number, because sorting moves rows
        // away from the order in which they were filled.
        if (auto* item = graph_table_->item(row, 0)) open_note(context_.sdk.vault->global_vault_path(), item->text().toStdString());
    });
    connect(timeline_list_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
        // Top-level items are the day headings; only their children name a note.
        if (item->parent()) open_note(context_.sdk.vault->global_vault_path(), item->text(0).toStdString());
    });

    auto* size_row = new QWidget;
    auto* size_layout = new QHBoxLayout(size_row);
    size_layout->setContentsMargins(0, 0, 0, 0);
    dump_size_ = new QLabel;
    dump_size_->setObjectName("vault_dump_size");
    style::set_secondary(dump_size_);
    size_layout->addWidget(dump_size_, 1);
    save_json_button_ = guarded_button(context_.prompts, this, "save_json_button", "Save as JSON...",
                                       ButtonTone::Accent, [this] { save_json(); });
    // Nothing is shown yet, so there is no document to save. The button comes on once
    // show_document has filled a view.
    save_json_button_->setEnabled(false);
    size_layout->addWidget(save_json_button_);
    stop_button_ = guarded_button(context_.prompts, this, "vault_stop_button", "Stop", ButtonTone::Danger,
                                  [this] { stop_reading(); });
    stop_button_->setToolTip("Stop reading the vault");
    stop_button_->hide();
    size_layout->addWidget(stop_button_);
    style::add_padded(layout, size_row, 10, 0, 8);

    // Another read, or a cleanup that rewrites a note under the read. The deletions and the
    // factory reset follow the window's own rule for a running request; the reset stops the read.
    for (const char* name : {"graph_button", "timeline_button", "cleanup_hot_button", "save_json_button"}) {
        if (auto* button = findChild<QPushButton*>(name)) clashing_.push_back(button);
    }
}

// Wraps the work with the page's busy state. The outcome callback first puts the buttons and the
// label back and only then calls `done`, so `done` may set a new label text or button state
// without having it overwritten. After a stop or an error `done` is not called, which leaves the
// view shown before as it was.
void VaultTab::start_reading(std::function<void(const VaultRead&)> work, std::function<void(const JobOutcome&)> done) {
    if (job_.running()) return;  // its buttons are disabled; nothing else starts a second read
    // The label doubles as the progress line during the read; this is the text it returns to.
    const QString before = dump_size_->text();
    set_clashing_enabled(clashing_, false, kReadingReason);
    stop_button_->show();
    job_.start(
        this, std::move(work), [this](const QString& progress) { dump_size_->setText(progress); },
        [this, before, done = std::move(done)](const JobOutcome& outcome) {
            set_clashing_enabled(clashing_, true, kReadingReason);
            // Enabling the clashing buttons also enabled the save button, so its state is decided
            // again: if the first graph read is stopped, shown_ is still None and there is nothing
            // to save.
            save_json_button_->setEnabled(shown_ != Document::None);
            stop_button_->hide();
            dump_size_->setText(before);
            if (outcome.stopped) {
                context_.show_status("Reading the vault stopped.");
                return;
            }
            // Errors as a button's own: the read was the button's work.
            run_guarded(context_.prompts, window(), [&] {
                // Turns the worker's error text back into an exception, so run_guarded deals with
                // it as with one thrown by `done`.
                if (!outcome.error.empty()) throw Error(outcome.error);
                done(outcome);
            });
        });
}

void VaultTab::stop_reading() {
    // One Stop button serves both jobs, so both are told to stop without asking which one runs.
    job_.stop();
    reset_job_.stop();
}

// Static, and given all it needs as arguments, because it runs on the worker and must not reach
// the page's members. An exception from the cancel check or from the sink ends the writing midway;
// the caller decides what becomes of the text written so far.
void VaultTab::write_document(const VaultManager& vault, Document document, const VaultRead& watch,
                              const std::function<void(std::string_view)>& sink) {
    const fs::path root = vault.global_vault_path();
    // The text of a large graph takes as long to write as its notes took to read: a stop is
    // honoured between its pieces too.
    JsonStreamWriter out([&](std::string_view piece) {
        // The watch may come without a cancel handle; the pieces are then passed on unchecked.
        if (watch.cancel) watch.cancel->throw_if_cancelled();
        sink(piece);
    });
    if (document == Document::Graph) {
        vault.write_wiki_graph(root, out, watch);
    } else {
        // Unlike the graph, the timeline is built whole and then written as one value. The
        // arguments match those in show_document, so the file and the list come from the same
        // query.
        out.value(vault.timeline_events(root, 50, watch));
    }
    out.flush();
}

// Works in two halves joined by a shared holder: the worker fills one member of it, then the
// callback on the GUI thread turns that member into rows. The two never use it at once, since the
// callback runs after the work has ended, so it needs no lock.
void VaultTab::show_document(Document document) {
    struct Read {
        LinkGraph graph;
        Json timeline;
    };
    // Shared, because both callbacks keep it and start_reading returns before either is finished
    // with it.
    auto read = std::make_shared<Read>();
    start_reading(
        [vault = context_.sdk.vault, document, read](const VaultRead& watch) {
            if (document == Document::Graph) {
                read->graph = vault->link_graph(vault->global_vault_path(), watch);
            } else {
                read->timeline = vault->timeline_events(vault->global_vault_path(), 50, watch);
            }
        },
        [this, document, read](const JobOutcome&) {
            if (document == Document::Graph) {
                const auto& nodes = read->graph.nodes();
                // Both tallies are indexed like nodes(), since a link holds the indices of its two
                // ends. If node 0 links to note 1 and to unresolved node 2, out[0] becomes 2 and
                // unresolved[0] becomes 1. Backlinks need no tally: the graph carries them on each
                // node.
                std::vector<std::uint32_t> out(nodes.size(), 0), unresolved(nodes.size(), 0);
                for (const auto& [from, to] : read->graph.links()) {
                    ++out[from];
                    unresolved[from] += nodes[to].kind == LinkGraph::Kind::Unresolved;
                }
                // Sorting must be off while the cells are set: otherwise the table could move a
                // row as soon as its sorted column is filled, and the remaining cells would land
                // in another note's row.
                graph_table_->setSortingEnabled(false);
                graph_table_->setUpdatesEnabled(false);
                graph_table_->clearContents();
                int rows = 0;
                // Counts the nodes that are notes; the loop below then takes that many from the
                // front. With 5 nodes of which 3 are notes it shows nodes 0 to 2, so it depends on
                // the notes standing before the other kinds in nodes().
                for (const auto& node : nodes) rows += node.note();
                graph_table_->setRowCount(rows);
                for (std::uint32_t n = 0; n < static_cast<std::uint32_t>(rows); ++n) {
                    const int row = static_cast<int>(n);
                    graph_table_->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(nodes[n].name)));
                    graph_table_->setItem(row, 1, number_cell(out[n]));
                    graph_table_->setItem(row, 2, number_cell(nodes[n].backlinks));
                    graph_table_->setItem(row, 3, number_cell(unresolved[n]));
                }
                graph_table_->setSortingEnabled(true);
                // Starts with the most linked-to notes on top. From here on a row number no longer
                // equals a node index.
                graph_table_->sortByColumn(2, Qt::DescendingOrder);
                graph_table_->setUpdatesEnabled(true);
                shown_page_->setCurrentWidget(graph_table_);
                dump_size_->setText(QString::number(rows) + " notes; Save as JSON... writes the link graph.");
            } else {
                // Clearing deletes the old day items as well, so `day` starts from null instead of
                // pointing at one of them.
                timeline_list_->clear();
                QTreeWidgetItem* day = nullptr;
                for (const Json& entry : read->timeline) {
                    // The text is cut by position. In YYYY-MM-DDThh:mm:ssZ, 20 characters long,
                    // the first 10 are the day and the 8 from position 11 are the time hh:mm:ss. A
                    // text of 19 characters or fewer is shown whole, which also keeps the second
                    // cut within the string.
                    const std::string when = text_or(entry, "mtime_iso");
                    const QString date = QString::fromStdString(when.substr(0, 10));
                    // A heading is begun whenever the day differs from that of the entry before,
                    // so the entries have to arrive grouped by day: a day that came up again later
                    // would get a second heading.
                    if (!day || day->text(0) != date) {
                        day = new QTreeWidgetItem(timeline_list_, {date});
                        // Works because the item already belongs to the tree; expanding one that
                        // is in no tree has no effect.
                        day->setExpanded(true);
                    }
                    new QTreeWidgetItem(day, {QString::fromStdString(text_or(entry, "path")),
                                              QString::fromStdString(when.size() > 19 ? when.substr(11, 8) : when)});
                }
                shown_page_->setCurrentWidget(timeline_list_);
                dump_size_->setText(QString::number(read->timeline.size()) + " notes changed last.");
            }
            // Set only once the view is filled, so save_json never picks a document whose read was
            // stopped or failed.
            shown_ = document;
            // Needed for the first document: start_reading set this button by the old shown_,
            // still None, just before this callback.
            save_json_button_->setEnabled(true);
        });
}

void VaultTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The browser is what the page opens with: its notes are read the first time it is seen.
    if (shown_page_->currentWidget() == browser_ && browser_->graph().nodes().empty() && !browser_->reading()) {
        browser_->reload();
    }
}

void VaultTab::show_notes() {
    shown_page_->setCurrentWidget(browser_);
    if (browser_->graph().nodes().empty() && !browser_->reading()) browser_->reload();
}

void VaultTab::open_note(const fs::path& vault_root, const std::string& rel_path) {
    // The browser is brought to the front first, so a note opened from the table, the timeline or
    // a graph window is seen wherever the request came from.
    shown_page_->setCurrentWidget(browser_);
    browser_->open_note(vault_root, rel_path);
}

void VaultTab::save_json() {
    if (shown_ == Document::None) return;
    auto path = context_.prompts.pick_save_file(window(), ".json");
    // No path means that no file was picked; nothing has been started yet.
    if (!path) return;
    // A stopped or failed save leaves the file as it was.
    start_reading(
        [vault = context_.sdk.vault, document = shown_, target = path_from_text(*path)](const VaultRead& watch) {
            replace_file_streamed(target, [&](const auto& write) { write_document(*vault, document, watch, write); });
        },
        [this, saved = *path](const JobOutcome&) { context_.prompts.information(window(), kVaultTitle, "Saved: " + saved); });
}

void VaultTab::_vault_graph() { show_document(Document::Graph); }

void VaultTab::_vault_timeline() { show_document(Document::Timeline); }

void VaultTab::open_graph_view() {
    // The window gets the read as a function instead of a finished graph, so it does not pass
    // through start_reading, and this page's buttons stay as they are. The function holds the
    // vault and not the page.
    auto* graph_window = new GraphWindow(window(), [vault = context_.sdk.vault](const VaultRead& watch) {
        return vault->link_graph(vault->global_vault_path(), watch);
    });
    // Each press makes a new window. Without this attribute a closed one would live on, hidden,
    // until its parent is destroyed.
    graph_window->setAttribute(Qt::WA_DeleteOnClose);
    connect(graph_window, &GraphWindow::open_note, this, [this](const QString& rel_path) {
        open_note(context_.sdk.vault->global_vault_path(), rel_path.toStdString());
    });
    graph_window->show();
}

void VaultTab::_vault_cleanup() {
    // Runs directly on the GUI thread. Its button is among the clashing ones, so it is disabled
    // while this page reads the vault.
    context_.sdk.vault->cleanup_hot_cache(context_.sdk.vault->global_vault_path(), true);
    context_.prompts.information(window(), kVaultTitle, "Hot cache reset.");
}

void VaultTab::delete_project(const char* question, bool all_devices) {
    // Fetched once and used for both the question and the deletion, so the folder removed is the
    // one the user confirmed, even if the selection changes while the question is open.
    std::string project = context_.current_project();
    if (project.empty()) {
        context_.prompts.warning(window(), kVaultTitle, "Select a project first.");
        return;
    }
    if (!context_.prompts.ask_yes_no(window(), "Confirm", question, "Project folder: " + project)) return;
    // If the cleanup throws, the "Done" message below is never reached.
    Json result = all_devices ? cleanup_mgr_->delete_all_devices_project(project)
                              : cleanup_mgr_->delete_local_project(project);
    context_.prompts.information(window(), kVaultTitle, "Done. Backup: " + text_or(result, "backup_path"));
}

void VaultTab::_delete_project_local() {
    delete_project("Delete project vault on THIS device? Backup will be created.", false);
}

void VaultTab::_delete_project_all() {
    delete_project("Delete project vault across ALL devices? Backup will be created.", true);
}

// Goes through fixed stages: confirm, stop any read, announce the start, run the backup and
// removal on the worker, then set up a new database and vault on the GUI thread. Refusing the
// question leaves before any signal is sent, so factory_reset_started stands for a confirmed
// reset.
void VaultTab::_factory_reset() {
    auto& sdk = context_.sdk;
    std::string project = context_.current_project();
    // Lists the actual paths, so the user sees what goes and where the backup lands. The selected
    // project is mentioned only to say that its folder stays.
    std::string details = "Removes the shared database " + path_text(sdk.store->db_path()) + " and the global vault " +
                          path_text(sdk.vault->global_vault_path()) + ", after a backup into " +
                          path_text(cleanup_mgr_->backup_root()) + ". The chat, the conversation list and the " +
                          "window's remembered state are cleared" +
                          (project.empty() ? std::string(".") : "; the project folder " + project + " stays on disk.");
    if (!context_.prompts.ask_yes_no(window(), "Confirm",
                                     "Factory reset TOVU on THIS device? This removes local shared db + global vault.",
                                     details)) {
        return;
    }
    // A dump still reading would only fail on the vault that goes.
    stop_reading();
    // Copying a large vault takes seconds: the reset runs on a worker, this page saying the stage
    // it is at. Stop discards the backup while it is taken; the removal, once begun, ends.
    emit factory_reset_started();
    const QString before = dump_size_->text();
    stop_button_->show();
    stop_button_->setToolTip("Stop the factory reset while it backs up; nothing is removed then");
    dump_size_->setText("Factory reset: starting...");
    QPointer<VaultTab> page(this);
    reset_job_.start(
        this,
        [cleanup = cleanup_mgr_, page](const CancelHandle& cancel) {
            // The stages are reported from the worker, but a label may be changed only on the GUI
            // thread, so each text is queued to it. The page pointer is tested again when the
            // queued call runs, as the page may have gone in between.
            return cleanup->factory_reset_local({.cancel = cancel, .step = [page](const std::string& step) {
                                                     QMetaObject::invokeMethod(
                                                         page, [page, step] {
                                                             if (page) page->dump_size_->setText(QString::fromStdString("Factory reset: " + step));
                                                         },
                                                         Qt::QueuedConnection);
                                                 }});
        },
        [this, before](const JobOutcome& outcome) {
            stop_button_->hide();
            stop_button_->setToolTip("Stop reading the vault");
            dump_size_->setText(before);
            if (outcome.stopped) {
                // A stopped or failed reset sends factory_reset_ended without factory_reset_done,
                // so a listener can lift what it blocked at the start without discarding what it
                // shows.
                emit factory_reset_ended();
                context_.show_status("Factory reset stopped: nothing was removed.");
                return;
            }
            if (!outcome.error.empty()) {
                // Sent before the message, so that listeners learn of the end without waiting for
                // the prompt to return.
                emit factory_reset_ended();
                context_.prompts.error(window(), kVaultTitle, "Factory reset failed: " + outcome.error);
                return;
            }
            // The window keeps running on a fresh database and global vault instead of on missing files.
            ChatFlow::_init_database(context_.sdk, std::cout);
            try {
                context_.sdk.vault->init_global();
            } catch (const std::exception&) {
                // As at start-up: without a global vault only the vault page stays empty.
            }
            // Comes after the database and vault have been set up, so a listener that reloads on
            // this signal reads the new store, and before factory_reset_ended, so it can refresh
            // first.
            emit factory_reset_done();
            emit factory_reset_ended();
            context_.prompts.information(window(), kVaultTitle,
                                         "Reset complete. Backup: " + text_or(outcome.result, "backup_path"));
        });
}

// The dialog returned is not watched here: a conflict settled in it reaches the sync panel's badge
// with that panel's next timed count.
void VaultTab::_vault_device_map() { open_device_map(window(), context_); }

}  // namespace tovu::app
