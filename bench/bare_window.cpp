// The start-up benchmark's baseline: a process that shows a bare main window of the client's size
// with a list of text and a status line, the least a window over conversations shows, and reports
// its first paint the way tovu-workspace --report-first-paint does.
#include <QApplication>
#include <QListView>
#include <QMainWindow>
#include <QStatusBar>
#include <QStringListModel>

#include "app/first_paint.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    QStringList titles;
    for (int i = 0; i < 40; ++i) titles << QStringLiteral("conversation %1 about the build").arg(i);
    QStringListModel model(titles);
    auto* list = new QListView;
    list->setModel(&model);
    window.setCentralWidget(list);
    window.statusBar()->showMessage("Ready");
    window.resize(1320, 780);
    tovu::app::report_first_paint_and_quit(window);
    window.show();
    return QApplication::exec();
}
