// tovu-workspace: the desktop client.
//
// Hidden options for scripted runs (the screenshot script): --send TEXT fills the compose field
// and presses Send after start-up (given again, each next text is sent when the one before ended); --tab N shows the notebook's page N (0: Chat, 1: Vault);
// --grab-during-wait FILE saves a picture of the window 1.5 s after that send, while it waits;
// --grab FILE saves one once the request has ended (at once without --send) and quits;
// --report-first-paint prints the steady clock's nanoseconds once the window is first painted and
// quits (the start-up benchmark).
#include <QApplication>
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/first_paint.hpp"
#include "app/font_warmup.hpp"
#include "app/prompts.hpp"
#include "app/workspace_app.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace {

// --help and --version answer without a display, before any window exists.
bool asks_for_text_only(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "--help-all" || arg == "--version" || arg == "-v") return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<tovu::app::FontWarmup> fonts;
    std::unique_ptr<QCoreApplication> text_only;
    std::unique_ptr<QApplication> gui;
    if (asks_for_text_only(argc, argv)) {
        text_only = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        fonts.emplace();
        gui = std::make_unique<QApplication>(argc, argv);
    }
    QCoreApplication& application = text_only ? *text_only : *gui;
    QCoreApplication::setApplicationName("tovu-workspace");
    QCoreApplication::setApplicationVersion(TOVU_VERSION);

    QCommandLineParser parser;
    QCommandLineOption send_option("send", "", "text");
    send_option.setFlags(QCommandLineOption::HiddenFromHelp);
    QCommandLineOption grab_option("grab", "", "file");
    grab_option.setFlags(QCommandLineOption::HiddenFromHelp);
    QCommandLineOption tab_option("tab", "", "page");
    tab_option.setFlags(QCommandLineOption::HiddenFromHelp);
    QCommandLineOption wait_grab_option("grab-during-wait", "", "file");
    wait_grab_option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(wait_grab_option);
    QCommandLineOption first_paint_option("report-first-paint");
    first_paint_option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(first_paint_option);
    parser.addOption(tab_option);
    parser.addOption(send_option);
    parser.addOption(grab_option);
    QCommandLineOption config_dir_option("config-dir", "The configuration folder itself, for this run.", "folder");
    parser.addOption(config_dir_option);
    parser.setApplicationDescription("TOVU Workspace: the desktop client. The configuration folder is, in this order: "
                                     "--config-dir, TOVU_CONFIG_DIR, APPDATA/TOVU, $XDG_DATA_HOME/TOVU, "
                                     "~/.local/share/TOVU.");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(application);
    if (parser.isSet(config_dir_option)) {
        tovu::set_config_dir_override(tovu::path_from_text(parser.value(config_dir_option).toStdString()));
    }

    auto prompts = tovu::app::make_qt_prompts();
    std::unique_ptr<tovu::app::WorkspaceApp> window;
    try {
        // An error of the facade's construction ends the start before any widget is built.
        window = std::make_unique<tovu::app::WorkspaceApp>(tovu::get_sdk(), *prompts);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        // Started from a menu, nobody reads standard error: the reason goes on screen too. Not on
        // the platforms without a screen, where a box would only wait for a click that never comes.
        const QString platform = QGuiApplication::platformName();
        if (gui && platform != "offscreen" && platform != "minimal") {
            QMessageBox box(QMessageBox::Critical, "TOVU Workspace", "TOVU Workspace could not start.", QMessageBox::Ok);
            box.setInformativeText(QString::fromStdString(e.what()));
            box.exec();
        }
        return 1;
    }
    if (parser.isSet(first_paint_option)) tovu::app::report_first_paint_and_quit(*window);
    window->show();

    auto grab_to = [&window](const QString& file) {
        QApplication::processEvents();
        if (!window->grab().save(file)) std::cerr << "could not write " << file.toStdString() << std::endl;
    };
    if (parser.isSet(send_option) || parser.isSet(grab_option) || parser.isSet(tab_option)) {
        auto texts = std::make_shared<QStringList>(parser.values(send_option));
        QString grab = parser.value(grab_option);
        QString wait_grab = parser.value(wait_grab_option);
        int tab = parser.value(tab_option).toInt();
        auto finish = [grab, grab_to] {
            if (grab.isEmpty()) return;
            grab_to(grab);
            QApplication::quit();
        };
        auto send_next = [&window, texts] {
            window->findChild<QPlainTextEdit*>("input")->setPlainText(texts->takeFirst());
            window->findChild<QPushButton*>("send_button")->click();
        };
        QObject::connect(window.get(), &tovu::app::WorkspaceApp::request_finished, window.get(), [finish, texts, send_next] {
            QTimer::singleShot(200, texts->isEmpty() ? std::function<void()>(finish) : std::function<void()>(send_next));
        });
        QTimer::singleShot(300, window.get(), [&window, texts, tab, wait_grab, grab_to, finish, send_next] {
            window->findChild<QTabWidget*>("notebook")->setCurrentIndex(tab);
            if (texts->isEmpty()) {
                finish();
                return;
            }
            send_next();
            if (!wait_grab.isEmpty()) QTimer::singleShot(1500, window.get(), [wait_grab, grab_to] { grab_to(wait_grab); });
        });
    }
    return application.exec();
}
