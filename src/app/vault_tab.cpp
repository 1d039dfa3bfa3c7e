/*
 * Builds the vault page from a table of buttons and runs its long reads on a worker. Showing and
 * saving a document both go through start_reading, which disables the clashing buttons, starts the
 * job and, back on the GUI thread, restores the page before it hands a finished read to the
 * caller's callback. The worker side lives in write_document, which uses only its arguments and
 * streams the JSON into a sink: a capped buffer for the page, or the target file. shown_ remembers
 * the last document that reached the page and decides what a save writes.
 */
#include "app/vault_tab.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>
#include <iostream>
#include <memory>

#include "app/device_map.hpp"
#include "app/graph_window.hpp"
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

std::string size_text(std::size_t bytes) {
    char text[32];
    if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
    }
    return text;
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
    // Holding the handler as a member function pointer lets one loop create and wire buttons that
    // differ only in their data.
    struct ButtonSpec {
        const char* name;
        const char* text;
        ButtonTone tone;
        void (VaultTab::*handler)();
    };
    // The order here is the order on screen, and the position decides the row: an entry moved
    // across index kFirstRow changes rows. The names matter as well, since buttons are looked up
    // by them at the end of the constructor.
    const ButtonSpec buttons[] = {
        {"graph_button", "Knowledge Graph", ButtonTone::Accent, &VaultTab::_vault_graph},
        {"timeline_button", "Timeline", ButtonTone::Accent, &VaultTab::_vault_timeline},
        {"graph_view_button", "Graph view", ButtonTone::Accent, &VaultTab::open_graph_view},
        {"device_map_button", "Device map (local)", ButtonTone::Accent, &VaultTab::_vault_device_map},
        {"cleanup_hot_button", "Cleanup hot cache", ButtonTone::Accent, &VaultTab::_vault_cleanup},
        {"delete_local_button", "Delete project (local)", ButtonTone::Danger, &VaultTab::_delete_project_local},
        {"delete_all_button", "Delete project (all devices)", ButtonTone::DangerAll, &VaultTab::_delete_project_all},
        {"factory_reset_button", "Factory reset (local)", ButtonTone::Reset, &VaultTab::_factory_reset},
    };
    constexpr std::size_t kFirstRow = 4;
    QHBoxLayout* row = nullptr;
    for (std::size_t i = 0; i < std::size(buttons); ++i) {
        if (i == 0 || i == kFirstRow) {
            row = new QHBoxLayout;
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(0);
            rows->addLayout(row);
        }
        const auto& entry = buttons[i];
        // Copied out of the entry because the table is local to the constructor: the lambda runs
        // long after the table is gone and must hold the pointer itself, not a reference into it.
        auto handler = entry.handler;
        auto* button = guarded_button(context_.prompts, this, entry.name, entry.text, entry.tone,
                                      [this, handler] { (this->*handler)(); });
        row->addSpacing(4);
        row->addWidget(button);
        row->addSpacing(4);
        // Closes a row, at index 3 and index 7 here, with a stretch that takes the spare width, so
        // that the buttons stay at the left.
        if (i + 1 == kFirstRow || i + 1 == std::size(buttons)) row->addStretch(1);
    }
    style::add_padded(layout, rows_widget, 10, 6, 6);

    vault_dump_ = new QPlainTextEdit;
    vault_dump_->setObjectName("vault_dump");
    vault_dump_->setAccessibleName("Vault dump");
    vault_dump_->setWordWrapMode(QTextOption::WordWrap);
    vault_dump_->setMinimumHeight(vault_dump_->fontMetrics().lineSpacing() * 18 + 8);
    style::add_padded(layout, vault_dump_, 10, 8, 8, 1);

    auto* size_row = new QWidget;
    auto* size_layout = new QHBoxLayout(size_row);
    size_layout->setContentsMargins(0, 0, 0, 0);
    dump_size_ = new QLabel;
    dump_size_->setObjectName("vault_dump_size");
    style::set_secondary(dump_size_);
    size_layout->addWidget(dump_size_, 1);
    save_json_button_ = guarded_button(context_.prompts, this, "save_json_button", "Save as JSON...",
                                       ButtonTone::Accent, [this] { save_json(); });
    // Nothing is shown yet, so there is nothing to save; the first successful show_document
    // enables it.
    save_json_button_->setEnabled(false);
    size_layout->addWidget(save_json_button_);
    stop_button_ = guarded_button(context_.prompts, this, "vault_stop_button", "Stop", ButtonTone::Danger,
                                  [this] { stop_reading(); });
    stop_button_->setToolTip("Stop reading the vault");
    // Visible only between the start of a read and its end; start_reading does both switches.
    stop_button_->hide();
    size_layout->addWidget(stop_button_);
    style::add_padded(layout, size_row, 10, 0, 8);

    // Another read, or a cleanup that rewrites a note under the read. The deletions and the
    // factory reset follow the window's own rule for a running request; the reset stops the read.
    for (const char* name : {"graph_button", "timeline_button", "cleanup_hot_button", "save_json_button"}) {
        // The lookup finds only widgets already placed under this page, so it has to follow the
        // building of both button rows and the size row. A name that is not found is skipped
        // silently, so a renamed button would stay enabled during a read.
        if (auto* button = findChild<QPushButton*>(name)) clashing_.push_back(button);
    }
}

// Frames a read for show_document and save_json. The work runs on the worker and must not touch
// widgets; done runs on the GUI thread and only after a read that was neither stopped nor failed.
void VaultTab::start_reading(std::function<void(const VaultRead&)> work, std::function<void(const JobOutcome&)> done) {
    if (job_.running()) return;  // its buttons are disabled; nothing else starts a second read
    // The size label doubles as the progress line during a read. Its text is kept so that a stop,
    // a failure or a save leaves the label describing the document still on the page.
    const QString before = dump_size_->text();
    set_clashing_enabled(clashing_, false, kReadingReason);
    stop_button_->show();
    job_.start(
        this, std::move(work), [this](const QString& progress) { dump_size_->setText(progress); },
        [this, before, done = std::move(done)](const JobOutcome& outcome) {
            set_clashing_enabled(clashing_, true, kReadingReason);
            // The save button is one of the clashing ones, so the line above has just enabled it.
            // It has to go back to disabled when no document was ever shown, for instance after a
            // stopped first read.
            save_json_button_->setEnabled(shown_ != Document::None);
            stop_button_->hide();
            dump_size_->setText(before);
            if (outcome.stopped) {
                context_.show_status("Reading the vault stopped.");
                return;
            }
            // Errors as a button's own: the read was the button's work.
            run_guarded(context_.prompts, window(), [&] {
                // The job reports a failure as text. Thrown again here, it takes the same path as
                // an exception from a button's handler, and done is skipped.
                if (!outcome.error.empty()) throw Error(outcome.error);
                // Last on purpose: done may set the size label and the shown document, and the
                // restoring above would overwrite that if it came later.
                done(outcome);
            });
        });
}

// Only asks the read to end. The buttons and the size label come back when the job reports its
// outcome to the callback in start_reading.
void VaultTab::stop_reading() { job_.stop(); }

// Shared by the page and the save, so both get their text from the same writer. It is static and
// takes all it needs as arguments, which keeps the page's members out of the worker's reach.
void VaultTab::write_document(const VaultManager& vault, Document document, const VaultRead& watch,
                              const std::function<void(std::string_view)>& sink) {
    const fs::path root = vault.global_vault_path();
    // The text of a large graph takes as long to write as its notes took to read: a stop is
    // honoured between its pieces too.
    JsonStreamWriter out([&](std::string_view piece) {
        // The watch may carry no cancellation, hence the check before use. Throwing from here
        // leaves the writer in the middle of the document, so a sink must cope with text that ends
        // early.
        if (watch.cancel) watch.cancel->throw_if_cancelled();
        sink(piece);
    });
    // Whatever is not Graph is written as the timeline. Callers therefore must not pass None:
    // save_json returns early on it, and the two button handlers name their document.
    if (document == Document::Graph) {
        vault.write_wiki_graph(root, out, watch);
    } else {
        out.value(vault.timeline_events(root, 50, watch));
    }
    out.flush();
}

void VaultTab::show_document(Document document) {
    struct Head {
        std::string text;
        std::size_t total = 0;
    };
    // Filled on the worker and read in the end callback on the GUI thread, after the read is over,
    // so the two never use it at once. It is shared because this method returns while the read
    // still runs and both callbacks need the same object.
    auto head = std::make_shared<Head>();
    start_reading(
        [vault = context_.sdk.vault, document, head](const VaultRead& watch) {
            // One byte beyond what is shown tells whether the cut splits a character.
            write_document(*vault, document, watch, [&](std::string_view piece) {
                // Counts every piece, kept or not, so the label can give the whole size although
                // the rest of the text is dropped.
                head->total += piece.size();
                // The buffer stops at kShownBytes + 1 bytes. With 1048570 bytes held, a piece of
                // 100 adds 1048577 - 1048570 = 7 of them; from then on pieces are only counted.
                if (head->text.size() <= kShownBytes) {
                    head->text.append(piece.substr(0, kShownBytes + 1 - head->text.size()));
                }
            });
        },
        [this, document, head](const JobOutcome&) {
            std::string& text = head->text;
            // A document of exactly kShownBytes is shown whole; one byte more makes it a cut one.
            const bool cut = head->total > kShownBytes;
            if (cut) {
                // text[end] is the first byte to be dropped. While it is a UTF-8 continuation byte
                // (10xxxxxx), the cut lies inside a character and moves back to its lead byte. A
                // three-byte character at 1048574 to 1048576 moves the end from 1048576 to
                // 1048574, so the whole character goes. The index is valid because a cut text
                // holds kShownBytes + 1 bytes.
                std::size_t end = kShownBytes;
                while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
                text.resize(end);
            }
            vault_dump_->setPlainText(QString::fromStdString(text));
            dump_size_->setText(QString::fromStdString(cut ? "Showing the first " + size_text(kShownBytes) + " of " +
                                                                 size_text(head->total) +
                                                                 "; Save as JSON... writes it all."
                                                           : size_text(head->total)));
            // Set only once the text is on the page, so that after a stopped or failed read a save
            // still writes the document the user sees.
            shown_ = document;
            save_json_button_->setEnabled(true);
        });
}

// Reads the vault again instead of saving the page's text, which may be cut. The file therefore
// holds the notes as they are at the time of saving, which may differ from the dump on the page.
void VaultTab::save_json() {
    // The method is public and can be called without the button, whose disabled state otherwise
    // covers this case.
    if (shown_ == Document::None) return;
    auto path = context_.prompts.pick_save_file(window(), ".json");
    if (!path) return;
    // A stopped or failed save leaves the file as it was.
    start_reading(
        [vault = context_.sdk.vault, document = shown_, target = path_from_text(*path)](const VaultRead& watch) {
            // The write function handed over by the file helper serves directly as the sink, so
            // the document goes to the file piece by piece.
            replace_file_streamed(target, [&](const auto& write) { write_document(*vault, document, watch, write); });
        },
        [this, saved = *path](const JobOutcome&) { context_.prompts.information(window(), kVaultTitle, "Saved: " + saved); });
}

void VaultTab::_vault_graph() { show_document(Document::Graph); }

void VaultTab::_vault_timeline() { show_document(Document::Timeline); }

void VaultTab::open_graph_view() {
    // The window gets a function that loads the graph, not the graph itself. The function holds
    // its own copy of the vault pointer and nothing of this page.
    auto* graph_window = new GraphWindow(window(), [vault = context_.sdk.vault](const VaultRead& watch) {
        return vault->link_graph(vault->global_vault_path(), watch);
    });
    graph_window->setAttribute(Qt::WA_DeleteOnClose);
    graph_window->show();
}

// Runs directly on the GUI thread. The message appears only when the reset returned without an
// exception.
void VaultTab::_vault_cleanup() {
    context_.sdk.vault->cleanup_hot_cache(context_.sdk.vault->global_vault_path(), true);
    context_.prompts.information(window(), kVaultTitle, "Hot cache reset.");
}

// The project is read once, so the folder named in the question is the one deleted, even if the
// current project changes meanwhile. Without a project nothing is asked, and without a yes nothing
// is touched.
void VaultTab::delete_project(const char* question, bool all_devices) {
    std::string project = context_.current_project();
    if (project.empty()) {
        context_.prompts.warning(window(), kVaultTitle, "Select a project first.");
        return;
    }
    if (!context_.prompts.ask_yes_no(window(), "Confirm", question, "Project folder: " + project)) return;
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

// The order matters: confirm, stop the read, reset, set up the database and the vault again, and
// only then tell the window, whose slot reads the new database at once.
void VaultTab::_factory_reset() {
    auto& sdk = context_.sdk;
    std::string project = context_.current_project();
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
    Json result = cleanup_mgr_->factory_reset_local();
    // The window keeps running on a fresh database and global vault instead of on missing files.
    ChatFlow::_init_database(context_.sdk, std::cout);
    // Caught here so that a vault that cannot be set up does not keep the signal below from going
    // out; the database is already new and the window must drop the old rows.
    try {
        context_.sdk.vault->init_global();
    } catch (const std::exception&) {
        // As at start-up: without a global vault only the vault page stays empty.
    }
    // Sent before the message, so the window's lists and chat are already refreshed when the user
    // reads that the reset is complete.
    emit factory_reset_done();
    context_.prompts.information(window(), kVaultTitle, "Reset complete. Backup: " + text_or(result, "backup_path"));
}

// The device id and the server address are looked up at each press, so a newly opened dialog
// starts with the current ones.
void VaultTab::_vault_device_map() {
    auto& sdk = context_.sdk;
    std::string device_id = sdk.store->get_or_create_device_id();
    auto* dialog = new DeviceMapDialog(window(),
                                       {.user_id = "local",
                                        .device_id = device_id,
                                        .store = sdk.store,
                                        .sync_client = sdk.sync,
                                        .server_url = sdk.get_server_url()},
                                       context_.prompts);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
}

}  // namespace tovu::app
