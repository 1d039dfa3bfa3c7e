// The "Vault" page: graph and timeline dumps of the global vault, the hot cache reset, and the
// cleanups that take a backup before they delete anything.
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <iostream>

#include "app/prompts.hpp"
#include "app/style.hpp"
#include "app/workspace_app.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/vault/cleanup.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

namespace tovu::app {
namespace {

constexpr const char* kVaultTitle = "Vault";

}  // namespace

QWidget* WorkspaceApp::build_vault_page() {
    auto* page = new QWidget;
    page->setObjectName("vault_page");
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    style::add_padded(layout, new QLabel("Global Vault"), 10, 8, 8, 0, Qt::AlignLeft);
    std::string vault_path = global_vault_path();
    _cleanup_mgr = sdk.vault->cleanup_manager();
    vault_info = new QLabel(QString::fromStdString(
        "Path: " + vault_path + "\nUse Graph / Timeline / Map to inspect; Cleanup cache regenerates hot.md."));
    vault_info->setObjectName("vault_info");
    vault_info->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    style::set_label_colour(vault_info, style::kSecondary);
    style::add_padded(layout, vault_info, 10, 0, 0, 0, Qt::AlignLeft);

    // Side by side from the left; the seven buttons are wider than the column together, so the
    // three that delete something start a second row rather than being cut off at the edge.
    auto* rows_widget = new QWidget;
    rows_widget->setObjectName("vault_buttons");
    auto* rows = new QVBoxLayout(rows_widget);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    struct ButtonSpec {
        const char* name;
        const char* text;
        const char* background;
        void (WorkspaceApp::*handler)();
    };
    const ButtonSpec buttons[] = {
        {"graph_button", "Knowledge Graph", "#0d7377", &WorkspaceApp::_vault_graph},
        {"timeline_button", "Timeline", "#0d7377", &WorkspaceApp::_vault_timeline},
        {"device_map_button", "Device map (local)", "#0d7377", &WorkspaceApp::_vault_device_map},
        {"cleanup_hot_button", "Cleanup hot cache", "#0d7377", &WorkspaceApp::_vault_cleanup},
        {"delete_local_button", "Delete project (local)", "#b91c1c", &WorkspaceApp::_delete_project_local},
        {"delete_all_button", "Delete project (all devices)", "#7f1d1d", &WorkspaceApp::_delete_project_all},
        {"factory_reset_button", "Factory reset (local)", "#7c3aed", &WorkspaceApp::_factory_reset},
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
        auto handler = entry.handler;
        auto* button = add_button(entry.name, entry.text, entry.background, [this, handler] { (this->*handler)(); });
        row->addSpacing(4);
        row->addWidget(button);
        row->addSpacing(4);
        if (i + 1 == kFirstRow || i + 1 == std::size(buttons)) row->addStretch(1);
    }
    style::add_padded(layout, rows_widget, 10, 6, 6);

    vault_dump = new QPlainTextEdit;
    vault_dump->setObjectName("vault_dump");
    vault_dump->setWordWrapMode(QTextOption::WordWrap);
    vault_dump->setMinimumHeight(vault_dump->fontMetrics().lineSpacing() * 18 + 8);
    style::add_padded(layout, vault_dump, 10, 8, 8, 1);
    return page;
}

std::string WorkspaceApp::global_vault_path() { return path_text(sdk.vault->global_vault_path()); }

void WorkspaceApp::_vault_graph() {
    Json graph = sdk.vault->wiki_graph(sdk.vault->global_vault_path());
    vault_dump->setPlainText(QString::fromStdString(to_file_json(graph)));
}

void WorkspaceApp::_vault_timeline() {
    Json events = sdk.vault->timeline_events(sdk.vault->global_vault_path());
    vault_dump->setPlainText(QString::fromStdString(to_file_json(events)));
}

void WorkspaceApp::_vault_cleanup() {
    sdk.vault->cleanup_hot_cache(sdk.vault->global_vault_path(), true);
    prompts_.information(this, kVaultTitle, "Hot cache reset.");
}

void WorkspaceApp::delete_project(const char* question, bool all_devices) {
    if (current_project().empty()) {
        prompts_.warning(this, kVaultTitle, "Select a project first.");
        return;
    }
    if (!prompts_.ask_yes_no(this, "Confirm", question)) return;
    Json result = all_devices ? _cleanup_mgr->delete_all_devices_project(current_project())
                              : _cleanup_mgr->delete_local_project(current_project());
    prompts_.information(this, kVaultTitle, "Done. Backup: " + text_or(result, "backup_path"));
}

void WorkspaceApp::_delete_project_local() {
    delete_project("Delete project vault on THIS device? Backup will be created.", false);
}

void WorkspaceApp::_delete_project_all() {
    delete_project("Delete project vault across ALL devices? Backup will be created.", true);
}

void WorkspaceApp::_factory_reset() {
    if (!prompts_.ask_yes_no(this, "Confirm",
                             "Factory reset TOVU on THIS device? This removes local shared db + global vault.")) {
        return;
    }
    Json result = _cleanup_mgr->factory_reset_local();
    // The window keeps running on a fresh database and global vault instead of on missing files.
    ChatFlow::_init_database(sdk, std::cout);
    try {
        sdk.vault->init_global();
    } catch (const std::exception&) {
        // As at start-up: without a global vault only the vault page stays empty.
    }
    // The current conversation's row went with the old database; the next send starts a new one
    // instead of storing messages under an id that no list can show any more.
    flow->current_conversation.clear();
    _refresh_lists();
    prompts_.information(this, kVaultTitle, "Reset complete. Backup: " + text_or(result, "backup_path"));
}

}  // namespace tovu::app
